"""Model clients: the properties every model client reports, and the `ModelInterface` exports,
which take a holder of any model kind (LLM, text embedder, speech recognition, speech synthesis,
voice-activity detection) through the kind the ledger recorded it under (runtime/model_ops.h).
Each model kind's own rows come from `schema.model_client_rows`."""

from schema import MODEL_H, OPS, Arg, Export, Kind, delete_row, new_row, text_field

_PROPERTIES_H = ("library/core/model_interface.h",)

KINDS = [
    Kind("ModelInterface", "std::shared_ptr<velkara::ModelInterface>",
         _PROPERTIES_H + MODEL_H, doc="holder of a model client of any kind"),
    Kind("ModelProperties", "velkara::ModelProperties", _PROPERTIES_H,
         doc="what a model client reports"),
]

EXPORTS = [
    *text_field("ModelProperties", "velkara::ModelProperties", "model_id", "model id"),
    new_row("ModelProperties", "velkara::ModelProperties",
            "A new record: no device types, an empty model id."),
    delete_row("ModelProperties", "velkara::ModelProperties"),
    Export("velkara_ModelInterface_model_properties", "new:ModelProperties",
           (Arg("self", "model:ModelInterface"),),
           "new velkara::ModelProperties({self}->model_properties())",
           "A new copy of the properties the client reports; takes a holder of any model kind "
           "the host owns (not a view into a box or an optional).", headers=MODEL_H),
    Export("velkara_ModelInterface_delete", "void", (Arg("self", "delete:ModelInterface"),),
           OPS + "DeleteModel(\"velkara_ModelInterface_delete\", {self})",
           "Frees the host's own holder of any model kind; NULL does nothing.", headers=MODEL_H),
]

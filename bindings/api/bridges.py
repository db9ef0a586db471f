"""The callback bridges: custom nodes, edge conditions, custom data values and the host text
filter, with their callback records and the host filter's box family.

Callback records are plain records of a host pointer and a C function pointer, copied into what
they configure, so the host may free them at once. Non-threaded bridges pass values through the
calling thread's slots, one set per call; threaded ones through a process-wide table by call id
(runtime/callback_scope.h, runtime/call_table.h)."""

from schema import Arg, Export, Family, Kind

_OPS = "velkara::bindings::"
_S = "velkara::graphs::swig_helpers::"
_F = "velkara::swig_helper::"
_NODE_H = ("bindings/runtime/custom_node.h",)
_EDGE_H = ("bindings/runtime/edge_condition.h",)
_DATA_H = ("bindings/runtime/custom_data.h",)
_FILTER_H = ("bindings/runtime/host_filter.h",)
_FILTER = _F + "CustomStringStreamReadThruWrapper"

_THREADS = (" It runs on the thread that runs the node (an executor worker, or the caller of "
            "velkara_CustomNodeWrapper_Process), must return normally (never longjmp out of it) "
            "and may call any export; the host pointer's target must outlive every node made "
            "with it.")
CALLBACKS = [
    ("velkara_custom_node_callback", "void (*velkara_custom_node_callback)(void* custom_node)",
     "A custom node: reads its inputs with velkara_CustomNodeProcessExecutor_GetLastInputs and "
     "sets its output with velkara_CustomNodeProcessExecutor_SetLastOutput, both on this thread "
     "before returning." + _THREADS),
    ("velkara_custom_node_threaded_callback",
     "void (*velkara_custom_node_threaded_callback)(void* custom_node, int32_t id)",
     "A threaded custom node: call id's inputs and output are reached by id "
     "(velkara_CustomNodeThreadedProcessExecutor_GetInputs and _SetOutput) from any thread before "
     "it returns." + _THREADS),
    ("velkara_edge_condition_callback", "void (*velkara_edge_condition_callback)(void* user)",
     "An edge condition: reads the tested value with velkara_EdgeConditionExecutor_GetLastInput "
     "and answers with velkara_EdgeConditionExecutor_SetNextOutput on this thread, an executor "
     "worker. It must return normally and may call any export but executor Stop and Destroy "
     "(refused there); a holder it keeps shares the value."),
    ("velkara_edge_condition_threaded_callback",
     "void (*velkara_edge_condition_threaded_callback)(int32_t id)",
     "A threaded edge condition: evaluation id's value and answer are reached by id from any "
     "thread before it returns."),
    ("velkara_custom_data_callback", "void (*velkara_custom_data_callback)(void* custom_data)",
     "A custom data value's to-string callback (stores the text with "
     "velkara_CustomDataToStringExecutor_SetNextOutput on this thread, whichever asks for the "
     "text) or destructor callback (once, on the thread that drops the last share). It must "
     "return normally; the host data must outlive the value."),
    ("velkara_text_filter_callback",
     "void (*velkara_text_filter_callback)(void* user, const char* chunk, uint64_t length, "
     "char* output, uint64_t capacity)",
     "A host text filter: writes the chunk to deliver, NUL-terminated, into output (capacity "
     "bytes, max(64, 4 * length + 1)), on the reader's thread; at most capacity bytes are read."),
]

KINDS = [
    Kind("CustomNodeProcessExecutor", _S + "CustomNodeProcessExecutor", _NODE_H,
         doc="custom node callback record"),
    Kind("CustomNodeThreadedProcessExecutor", _S + "CustomNodeThreadedProcessExecutor", _NODE_H,
         doc="threaded custom node callback record"),
    Kind("CustomNodeWrapper", "std::shared_ptr<" + _S + "CustomNodeWrapper>", _NODE_H,
         family="Node", doc="holder of a custom node (also a node holder)", bases=("Node",)),
    Kind("EdgeConditionExecutor", _S + "EdgeConditionExecutor", _EDGE_H,
         doc="edge condition callback record"),
    Kind("EdgeConditionThreadedExecutor", _S + "EdgeConditionThreadedExecutor", _EDGE_H,
         doc="threaded edge condition callback record"),
    Kind("CustomDataToStringExecutor", _S + "CustomDataToStringExecutor", _DATA_H,
         doc="custom data to-string callback record"),
    Kind("CustomDataDestructorExecutor", _S + "CustomDataDestructorExecutor", _DATA_H,
         doc="custom data destructor callback record"),
    Kind("CustomDataWrapper", "std::shared_ptr<" + _S + "CustomDataWrapper>", _DATA_H,
         family="BaseData", doc="holder of a data value of kind CustomDataWrapper",
         bases=("BaseData",)),
    Kind("CustomStringStreamReadThruExecutor", _F + "CustomStringStreamReadThruExecutor",
         _FILTER_H, doc="host text filter callback record"),
    Kind("CustomStringStreamReadThruWrapper", "std::shared_ptr<" + _FILTER + ">", _FILTER_H,
         family="InputStream_string", doc="holder of a host text filter (also a text stream)",
         bases=("InputStream_string",)),
]

FAMILIES = [
    Family("StatusOr_CustomStringStreamReadThruWrapper", "box",
           ("interface", "CustomStringStreamReadThruWrapper"), (
               "velkara_StatusOr_CustomStringStreamReadThruWrapper_new",
               "velkara_StatusOr_CustomStringStreamReadThruWrapper_new_rcstd_shared_ptr_Sl_velkara_"
               "swig_helper_CustomStringStreamReadThruWrapper_Sg_",
               "velkara_StatusOr_CustomStringStreamReadThruWrapper_new_rcabsl_Status",
               "velkara_StatusOr_CustomStringStreamReadThruWrapper_ok",
               "velkara_StatusOr_CustomStringStreamReadThruWrapper_status",
               "velkara_StatusOr_CustomStringStreamReadThruWrapper_value",
               "velkara_StatusOr_CustomStringStreamReadThruWrapper_value_ref",
               "velkara_StatusOr_CustomStringStreamReadThruWrapper_delete",
           )),
]


def _e(name, ret, args, cpp, doc, headers, refusals=()):
    return Export(name, ret, args, cpp, doc, refusals,
                  headers + ("bindings/runtime/data_ops.h", "bindings/runtime/stream_ops.h"))


def _record(word, fields, headers, doc, callback):
    """The record's _new over its fields (host pointers and the callback, passed unchecked) and its
    _delete."""
    name = "velkara_" + word + "_new" + ("_pv" * len(fields) if word.startswith("Edge") else "")
    cpp = (_F if word.startswith("CustomString") else _S) + word
    return [
        _e(name, "new:" + word,
           tuple(Arg(f, "fn:" + callback if f == "callback" else "raw") for f in fields),
           "new " + cpp + "{" + ", ".join("{" + f + "}" for f in fields) + "}", doc, headers),
        _e(f"velkara_{word}_delete", "void", (Arg("self", "delete:" + word),),
           _OPS + f"Delete<{cpp}>(\"velkara_{word}_delete\", {{self}}, {{kind:{word}}})",
           "Frees the record; what was made from it keeps its own copy; NULL does nothing.",
           headers),
    ]


def _copy(word):
    return _e(f"velkara_{word}_copy", "new:" + word, (Arg("self", "handle:" + word),),
              "new " + _S + word + "(*{self})", "A new record with the same fields.", _EDGE_H)


_NODE_RESULT = Arg("output", "handle:StatusOr_SharedPtr_BaseData")
_VALUES = "velkara::bindings::NewDataList("
_DATA = Arg("self", "handle:BaseData")
_CUSTOM = _OPS + "DataAs<" + _S + "CustomDataWrapper>({self})"
_NULL_NAME = (("std::logic_error", "basic_string: construction from null is not valid"),)

EXPORTS = (
    # Custom nodes.
    _record("CustomNodeProcessExecutor", ("custom_node", "callback"), _NODE_H,
            "A new record: callback(custom_node) runs the node on its thread.",
            "velkara_custom_node_callback") + [
        _e("velkara_CustomNodeProcessExecutor_GetLastInputs", "new:vector_SharedPtr_BaseData", (),
           _VALUES + _S + "CustomNodeProcessExecutor::GetLastInputs())",
           "A new vector sharing the inputs of the node call running on this thread (empty "
           "outside one).", _NODE_H),
        _e("velkara_CustomNodeProcessExecutor_SetLastOutput", "void", (_NODE_RESULT,),
           _S + "CustomNodeProcessExecutor::SetLastOutput(*{output})",
           "Copies the box as the output of the node call running on this thread.", _NODE_H),
    ] + _record("CustomNodeThreadedProcessExecutor", ("custom_node", "callback"), _NODE_H,
                "A new record: callback(custom_node, call id) runs the node; the host answers "
                "by id from any thread before it returns.", "velkara_custom_node_threaded_callback") + [
        _e("velkara_CustomNodeThreadedProcessExecutor_GetInputs", "new:vector_SharedPtr_BaseData",
           (Arg("id", "int32"),),
           _S + "CustomNodeThreadedProcessExecutor::NewInputs({id})",
           "A new vector sharing the inputs of call id; empty (ERROR) for a call not in flight.",
           _NODE_H),
        _e("velkara_CustomNodeThreadedProcessExecutor_SetOutput", "void",
           (Arg("id", "int32"), _NODE_RESULT),
           _S + "CustomNodeThreadedProcessExecutor::SetOutput({id}, *{output})",
           "Copies the box as the output of call id; dropped (ERROR) for a call not in flight.",
           _NODE_H),
        _e("velkara_CustomNodeWrapper_new_rcstd_string_rcvelkara_graphs_swig_helpers_"
           "CustomNodeProcessExecutor", "new:CustomNodeWrapper",
           (Arg("id", "text"), Arg("executor", "handle:CustomNodeProcessExecutor")),
           "new std::shared_ptr<" + _S + "CustomNodeWrapper>(std::make_shared<" + _S +
           "CustomNodeWrapper>(" + _OPS + "TextArg({id}), *{executor}))",
           "A new holder of a custom node with that id (NULL: \"\") and a copy of the record.",
           _NODE_H),
        _e("velkara_CustomNodeWrapper_new_rcstd_string_rcvelkara_graphs_swig_helpers_"
           "CustomNodeThreadedProcessExecutor", "new:CustomNodeWrapper",
           (Arg("id", "text"), Arg("executor", "handle:CustomNodeThreadedProcessExecutor")),
           "new std::shared_ptr<" + _S + "CustomNodeWrapper>(std::make_shared<" + _S +
           "CustomNodeWrapper>(" + _OPS + "TextArg({id}), *{executor}))",
           "A new holder of a threaded custom node with that id (NULL: \"\").", _NODE_H),
        _e("velkara_CustomNodeWrapper_id", "text", (Arg("self", "handle:CustomNodeWrapper"),),
           _OPS + "NewText(" + _OPS + "Held({self}).id())", "A copy of the node id.", _NODE_H),
        _e("velkara_CustomNodeWrapper_Process", "new:StatusOr_SharedPtr_BaseData",
           (Arg("self", "handle:CustomNodeWrapper"),
            Arg("inputs", "handle:vector_SharedPtr_BaseData")),
           _OPS + "ProcessNode(" + _OPS + "Held({self}), *{inputs})",
           "Runs the node on this thread: a new box of its result (UNKNOWN with an empty message, "
           "and ERROR, when something escapes the node).", _NODE_H),
        _e("velkara_CustomNodeWrapper_delete", "void", (Arg("self", "delete:CustomNodeWrapper"),),
           _OPS + "Delete<std::shared_ptr<velkara::graphs::Node>>(\"velkara_CustomNodeWrapper_"
           "delete\", {self}, {kind:CustomNodeWrapper})",
           "Gives up the holder's share of the node and frees it; frees a node holder of any kind; "
           "NULL does nothing.", _NODE_H),
    ]
    # Edge conditions.
    + _record("EdgeConditionExecutor", ("callback", "user"), _EDGE_H,
              "A new record: callback(user) answers on its thread (the callback comes first).",
              "velkara_edge_condition_callback")
    + [
        _copy("EdgeConditionExecutor"),
        _e("velkara_EdgeConditionExecutor_GetLastInput", "new:BaseData", (),
           "new std::shared_ptr<velkara::graphs::BaseData>(" + _S +
           "EdgeConditionExecutor::GetLastInput())",
           "A new holder sharing the value under test on this thread (holding none outside an "
           "evaluation); it keeps the value alive.", _EDGE_H),
        _e("velkara_EdgeConditionExecutor_SetNextOutput", "void", (Arg("answer", "bool"),),
           _S + "EdgeConditionExecutor::SetNextOutput({answer})",
           "Stores the answer of the evaluation running on this thread.", _EDGE_H),
    ]
    + _record("EdgeConditionThreadedExecutor", ("callback",), _EDGE_H,
              "A new record: callback(evaluation id) answers by id from any thread before it "
              "returns.", "velkara_edge_condition_threaded_callback")
    + [
        _copy("EdgeConditionThreadedExecutor"),
        _e("velkara_EdgeConditionThreadedExecutor_GetInput", "new:BaseData", (Arg("id", "int32"),),
           "new std::shared_ptr<velkara::graphs::BaseData>(" + _S +
           "EdgeConditionThreadedExecutor::GetInput({id}))",
           "A new holder sharing the value of evaluation id; holding none (ERROR) for an "
           "evaluation not in flight.", _EDGE_H),
        _e("velkara_EdgeConditionThreadedExecutor_SetOutput", "void",
           (Arg("id", "int32"), Arg("answer", "bool")),
           _S + "EdgeConditionThreadedExecutor::SetOutput({id}, {answer})",
           "Stores the answer of evaluation id; dropped (ERROR) for one not in flight.", _EDGE_H),
    ]
    # Custom data.
    + _record("CustomDataToStringExecutor", ("custom_data", "callback"), _DATA_H,
              "A new record: callback(custom_data) gives the value's text on its thread.",
              "velkara_custom_data_callback")
    + [
        _e("velkara_CustomDataToStringExecutor_SetNextOutput", "void", (Arg("text", "text"),),
           _S + "CustomDataToStringExecutor::SetNextOutput(" + _OPS + "TextArg({text}))",
           "Stores a copy of the text (NULL: \"\") as the result of the to-string call running on "
           "this thread.", _DATA_H),
    ]
    + _record("CustomDataDestructorExecutor", ("custom_data", "callback"), _DATA_H,
              "A new record: callback(custom_data) runs once when the value's last share goes.",
              "velkara_custom_data_callback")
    + [
        _e("velkara_CustomDataWrapper_new", "new:CustomDataWrapper",
           (Arg("type_name", "text"), Arg("value", "uint64"),
            Arg("to_string", "handle:CustomDataToStringExecutor"),
            Arg("destructor", "handle:CustomDataDestructorExecutor")),
           _OPS + "MakeData<" + _S + "CustomDataWrapper>({type_name}, {value}, *{to_string}, "
           "*{destructor})",
           "A new holder of a data value of the host's own kind, with copies of both records; the "
           "type name must not be NULL.", _DATA_H, _NULL_NAME),
        _e("velkara_CustomDataWrapper_type_id", "static_text", (_DATA,), _CUSTOM + ".type_id()",
           "The host's type name, owned by the value (the same address on every call).", _DATA_H),
        _e("velkara_CustomDataWrapper_value", "uint64", (_DATA,), _CUSTOM + ".value()",
           "The stored 64-bit value.", _DATA_H),
        _e("velkara_CustomDataWrapper_ToString", "text", (_DATA,),
           _OPS + "NewText(" + _CUSTOM + ".ToString())",
           "The value's text, from the host's to-string callback.", _DATA_H),
        _e("velkara_CustomDataWrapper_delete", "void", (Arg("self", "delete:CustomDataWrapper"),),
           _OPS + "Delete<std::shared_ptr<velkara::graphs::BaseData>>(\"velkara_CustomDataWrapper_"
           "delete\", {self}, {kind:CustomDataWrapper})",
           "Gives up the holder's share (the last runs the destructor callback) and frees it; "
           "NULL does nothing.", _DATA_H),
        _e("velkara_BaseDataAs_CustomDataWrapper", "new:CustomDataWrapper",
           (Arg("data", "holder?:BaseData"),),
           _OPS + "DownCast<" + _S + "CustomDataWrapper>({data})",
           "A new holder of the same value as custom data, owning nothing; NULL for another kind, "
           "NULL or a holder holding no value.", _DATA_H),
    ]
    # The host text filter.
    + _record("CustomStringStreamReadThruExecutor", ("user", "callback"), _FILTER_H,
              "A new record: callback(user, chunk, length, output, capacity) writes each chunk "
              "to deliver, NUL-terminated, into output (capacity max(64, 4 * length + 1)).",
              "velkara_text_filter_callback")
    + [
        _e("velkara_CustomStringStreamReadThruWrapper_Create",
           "new:StatusOr_CustomStringStreamReadThruWrapper",
           (Arg("stream", "holder?:InputStream_string"),
            Arg("executor", "handle?:CustomStringStreamReadThruExecutor")),
           _FILTER + "::Create({stream}, {executor})",
           "A new box of a filter over the stream (which it shares) with a copy of the record; "
           "INVALID_ARGUMENT \"Input stream is invalid\" for a NULL or empty stream, \"Callback "
           "pointer in CustomStringStreamReadThruExecutor is not set\" for a NULL record.",
           _FILTER_H),
        _e("velkara_CustomStringStreamReadThruWrapper_HasNext", "bool",
           (Arg("self", "handle:CustomStringStreamReadThruWrapper"),),
           _OPS + "Held({self}).HasNext()",
           "True while the inner stream has another chunk (may block).", _FILTER_H),
        _e("velkara_CustomStringStreamReadThruWrapper_Read", "new:StatusOr_string",
           (Arg("self", "handle:CustomStringStreamReadThruWrapper"),),
           "new absl::StatusOr<std::string>(" + _OPS + "Held({self}).Read())",
           "A new box of the next chunk as the callback wrote it, or of the failure.", _FILTER_H),
        _e("velkara_CustomStringStreamReadThruWrapper_delete", "void",
           (Arg("self", "delete:CustomStringStreamReadThruWrapper"),),
           _OPS + "Delete<std::shared_ptr<velkara::InputStream<std::string>>>(\"velkara_"
           "CustomStringStreamReadThruWrapper_delete\", {self}, "
           "{kind:CustomStringStreamReadThruWrapper})",
           "Gives up the holder's share of the filter and frees it; NULL does nothing.",
           _FILTER_H),
    ]
)

"""LLMs, text embedders and devices: the generation settings, the device registry and its devices,
the local and remote configuration records, the two factories (the export called fixes the
configuration's alternative) and the operations of the LLM and embedder clients.

The registry from `DeviceRegistry_GetInstance` and the devices inside vectors and records are
views: their `_delete` leaves them alone and logs ERROR, as for every address the host does not
own."""

from schema import (MODEL_H, OPS, Arg, Export, Kind, Nested, Text, Value, delete_row,
                    model_client_rows, new_row, object_rows, record_rows, text_getter,
                    value_getter)

_LLM_H = ("library/llm/llm_interface.h", "library/llm/llm_factory.h")
_EMBEDDER_H = ("library/embeddings/text_embedder/text_embedder_factory.h",)
_DEVICE_H = ("library/core/hardware/device.h", "library/core/hardware/device_registry.h")
_OPS_H = ("bindings/runtime/llm_ops.h",) + MODEL_H

KINDS = [
    Kind("Duration", "absl::Duration", ("absl/time/time.h",), doc="length of time"),
    Kind("DeviceInfo", "velkara::DeviceInfo", _DEVICE_H, doc="a device's name and memory"),
    Kind("DeviceRegistry", "velkara::DeviceRegistry", _DEVICE_H,
         doc="the process's list of devices"),
    Kind("LocalLLMConfig", "velkara::LocalLLMConfig", _LLM_H, doc="local LLM settings"),
    Kind("RemoteLLMConfig", "velkara::RemoteLLMConfig", _LLM_H, doc="remote LLM settings"),
    Kind("LLMFactory", "velkara::LLMFactory", _LLM_H, doc="LLM factory"),
    Kind("LocalTextEmbedderConfig", "velkara::LocalTextEmbedderConfig", _EMBEDDER_H,
         doc="local text embedder settings"),
    Kind("RemoteTextEmbedderConfig", "velkara::RemoteTextEmbedderConfig", _EMBEDDER_H,
         doc="remote text embedder settings"),
    Kind("TextEmbedderFactory", "velkara::TextEmbedderFactory", _EMBEDDER_H,
         doc="text embedder factory"),
]


_TGC = Arg("config", "handle:TextGenerationConfig")
_LLM = Arg("self", "handle:LLMInterface")
_EMBEDDER = Arg("self", "handle:TextEmbedderInterface")


def _factory(name, box, args, call, doc):
    return Export(name, "new:" + box, args, OPS + f"ShareResult({call})", doc, headers=_OPS_H)


EXPORTS = [
    *record_rows("TextGenerationConfig", "A new record: every number 0, no stop sequences.",
             Value("max_new_tokens", "int32", "int32_t", "most tokens generated"),
             Value("max_prompt_length", "int32", "int32_t", "longest prompt in tokens"),
             Value("temperature", "float", "float", "sampling temperature"),
             Value("top_p", "float", "float", "nucleus sampling mass"),
             Value("repetition_penalty", "float", "float", "repetition penalty"),
             Value("frequency_penalty", "float", "float", "frequency penalty"),
             Value("presence_penalty", "float", "float", "presence penalty"),
             Nested("stop_sequences", "vector_string", "stop sequences")),
    new_row("Duration", "absl::Duration", "A new zero length of time."),
    delete_row("Duration", "absl::Duration"),
    # Devices.
    text_getter("DeviceInfo", "name", "device's name"),
    value_getter("DeviceInfo", "free_memory_bytes", "uint64", "free memory in bytes"),
    value_getter("DeviceInfo", "total_memory_bytes", "uint64", "total memory in bytes"),
    *object_rows("DeviceInfo", "A new record: empty name, zero memory."),
    Export("velkara_Device_type", "int32", (Arg("self", "handle:Device"),),
           "static_cast<int32_t>({self}->type)", "The device type: 0 CPU, 1 CUDA, 2 Metal."),
    Export("velkara_Device_index", "uint8", (Arg("self", "handle:Device"),),
           "static_cast<uint8_t>({self}->index)",
           "The device's number among its type; 255 when it has none, as the CPU."),
    Export("velkara_Device_info", "new:DeviceInfo", (Arg("self", "handle:Device"),),
           "new velkara::DeviceInfo({self}->info)", "A new copy of the device's name and memory."),
    delete_row("Device", "velkara::Device"),
    Export("velkara_DeviceRegistry_GetInstance", "borrowed:DeviceRegistry", (),
           "&velkara::DeviceRegistry::GetInstance()",
           "The process's registry (borrowed); it lives until the process ends."),
    Export("velkara_DeviceRegistry_GetAvailableDevices", "new:vector_Device",
           (Arg("self", "handle:DeviceRegistry"),), OPS + "AvailableDevices(*{self})",
           "A new vector of the usable devices: the CPU first. A failure of the registry gives "
           "an empty vector and logs ERROR with the failure.", headers=_OPS_H),
    delete_row("DeviceRegistry", "velkara::DeviceRegistry"),
    # LLMs.
    *record_rows("LocalLLMConfig",
             "A new record: empty model path, the CPU device, all-zero default settings.",
             Text("model_path", "model directory (holding config.json)"),
             Nested("device", "Device", "device"),
             Nested("default_config", "TextGenerationConfig", "default generation settings")),
    *record_rows("RemoteLLMConfig", "A new record: empty texts, all-zero default settings.",
             Text("provider", "service provider"), Text("model_name", "model name"),
             Text("api_key", "API key"),
             Nested("default_config", "TextGenerationConfig", "default generation settings")),
    *record_rows("LLMRoutingConfig",
             "A new record: the local alternative with its defaults, priority 0, zero cooldown, "
             "min_errors 0.",
             Nested("llm_config", "LLMCreationConfig", "LLM configuration with its alternative"),
             Value("priority", "int32", "int32_t", "priority (higher is tried first)"),
             Nested("error_cooldown", "Duration", "error cooldown"),
             Value("min_errors", "int32", "int32_t", "failures before the cooldown applies")),
    *object_rows("LLMFactory", "A new LLM factory."),
    _factory("velkara_LLMFactory_CreateLLM_rcvelkara_LocalLLMConfig", "StatusOr_LLMInterface",
             (Arg("factory", "handle:LLMFactory"), Arg("config", "handle:LocalLLMConfig")),
             "{factory}->CreateLLM(velkara::LLMCreationConfig(std::in_place_index<0>, *{config}))",
             "A new box: a holder of a local LLM over a copy of the record, or why not."),
    _factory("velkara_LLMFactory_CreateLLM_rcvelkara_RemoteLLMConfig", "StatusOr_LLMInterface",
             (Arg("factory", "handle:LLMFactory"), Arg("config", "handle:RemoteLLMConfig")),
             "{factory}->CreateLLM(velkara::LLMCreationConfig(std::in_place_index<1>, *{config}))",
             "A new box: a holder of a remote LLM over a copy of the record, or why not "
             "(\"Model name is not specified!\", then \"API key is not specified!\")."),
    _factory("velkara_LLMFactory_CreateLLMRouting", "StatusOr_LLMInterface",
             (Arg("factory", "handle:LLMFactory"), Arg("configs", "handle:vector_LLMRoutingConfig")),
             "{factory}->CreateLLMRouting(*{configs})",
             "A new box: a holder of an LLM routed over the members in order, or the first "
             "refusal."),
    Export("velkara_LLMInterface_GenerateText_rcstd_string_rcvelkara_TextGenerationConfig",
           "new:StatusOr_InputStream_string", (_LLM, Arg("prompt", "text"), _TGC),
           OPS + "ShareResult(" + OPS + "Held({self}).GenerateText(" + OPS + "TextArg({prompt}), "
           "velkara::LLMInterface::OptionalConfig(std::cref(*{config}))))",
           "A new box: the stream of generated text once generation has started (NULL prompt: "
           "empty), or why it did not start.", headers=_OPS_H),
    Export("velkara_LLMInterface_GenerateText_rcstd_vector_Sl_std_map_Sl_std_string_Sc_std_"
           "string_Sg__Sg__rcvelkara_TextGenerationConfig",
           "new:StatusOr_InputStream_string",
           (_LLM, Arg("messages", "handle:vector_map_string_string"), _TGC),
           OPS + "ShareResult(" + OPS + "Held({self}).GenerateText(*{messages}, "
           "velkara::LLMInterface::OptionalConfig(std::cref(*{config}))))",
           "A new box: the stream of the reply to the chat messages (\"role\", \"content\"), or "
           "why it did not start.", headers=_OPS_H),
    *model_client_rows("LLMInterface", "LLM"),
    # Text embedders.
    *record_rows("LocalTextEmbedderConfig", "A new record: empty model path, the CPU device.",
             Text("model_path", "model file"), Nested("device", "Device", "device")),
    *record_rows("RemoteTextEmbedderConfig", "A new record: empty texts.",
             Text("provider", "service provider"), Text("model_name", "model name"),
             Text("api_key", "API key")),
    *object_rows("TextEmbedderFactory", "A new text embedder factory."),
    _factory("velkara_TextEmbedderFactory_CreateTextEmbedder_rcvelkara_LocalTextEmbedderConfig",
             "StatusOr_TextEmbedderInterface",
             (Arg("factory", "handle:TextEmbedderFactory"),
              Arg("config", "handle:LocalTextEmbedderConfig")),
             "{factory}->CreateTextEmbedder(velkara::TextEmbedderCreationConfig("
             "std::in_place_index<0>, *{config}))",
             "A new box: a holder of a local embedder over a copy of the record, or why not."),
    _factory("velkara_TextEmbedderFactory_CreateTextEmbedder_rcvelkara_RemoteTextEmbedderConfig",
             "StatusOr_TextEmbedderInterface",
             (Arg("factory", "handle:TextEmbedderFactory"),
              Arg("config", "handle:RemoteTextEmbedderConfig")),
             "{factory}->CreateTextEmbedder(velkara::TextEmbedderCreationConfig("
             "std::in_place_index<1>, *{config}))",
             "A new box: a holder of a remote embedder over a copy of the record, or why not."),
    Export("velkara_TextEmbedderInterface_Embed", "new:StatusOr_vector_float",
           (_EMBEDDER, Arg("text", "text")),
           "new absl::StatusOr<std::vector<float>>(" + OPS + "Held({self}).Embed(" + OPS +
           "TextArg({text})))", "A new box: the text's embedding (NULL text: empty), or why not.",
           headers=_OPS_H),
    Export("velkara_TextEmbedderInterface_EmbedBatch", "new:StatusOr_vector_vector_float",
           (_EMBEDDER, Arg("texts", "handle:vector_string")),
           "new absl::StatusOr<std::vector<std::vector<float>>>(" + OPS +
           "Held({self}).EmbedBatch(*{texts}))",
           "A new box: one embedding per text, in order, or why not.", headers=_OPS_H),
    *model_client_rows("TextEmbedderInterface", "text embedder"),
]

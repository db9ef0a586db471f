"""The records that configure the built-in nodes: the general execution record, one execution
record per node kind with settings, the creation records of the LLM, memory and goal-advancement
nodes, and their parts (prompt templates, chat messages, goals and goal conditions).

Every export is a thin accessor: no check here, the node creation decides what it accepts. The
execution records, the memory and goal-advancement creation records, prompt templates and chat
messages are reached through holders; the two LLM creation records (a choice of one LLM or a
routed list), goals and conditions are plain records. A node copies what it needs of a record when
it is created: later edits of the record never reach it.

Every execution record begins with `report_to_client` and an error-handling block that has no
accessor, so nodes made here run without retries and without a fallback."""

from schema import (HELD_H, OPS, Arg, Export, Kind, Nested, Text, Value, delete_row,
                    held_record_rows, new_row, record_rows)

_G = "velkara::graphs::"
_NODES = "graphs/builtin/nodes/"


def _kind(word, header, doc):
    return Kind(word, f"std::shared_ptr<{_G}{word}>", (_NODES + header,), doc="holder of a " + doc)


KINDS = [
    _kind("LLMChatNodeExecutionConfig", "llm_chat_node.h", "chat node execution record"),
    _kind("LLMCompletionNodeExecutionConfig", "llm_completion_node.h",
          "completion node execution record"),
    _kind("GoalAdvancementNodeExecutionConfig", "goal_advancement_node.h",
          "goal-advancement node execution record"),
    _kind("GoalAdvancementNodeCreationConfig", "goal_advancement_node.h",
          "goal-advancement node creation record"),
    _kind("IntentNodeExecutionConfig", "intent_node.h", "intent node execution record"),
    _kind("MemoryRetrieveNodeExecutionConfig", "memory_retrieve_node.h",
          "memory-retrieve node execution record"),
    _kind("MemoryRetrieveNodeCreationConfig", "memory_retrieve_node.h",
          "memory-retrieve node creation record"),
    _kind("MemoryUpdateNodeCreationConfig", "memory_update_node.h",
          "memory-update node creation record"),
    _kind("RandomCannedTextNodeExecutionConfig", "random_canned_text_node.h",
          "canned-text node execution record"),
    _kind("SafetyCheckerNodeExecutionConfig", "safety_checker_node.h",
          "safety node execution record"),
    _kind("STTNodeExecutionConfig", "stt_node.h", "speech recognition node execution record"),
    _kind("TTSNodeExecutionConfig", "tts_node.h", "speech synthesis node execution record"),
    _kind("ChatMessagesBuilderNodeExecutionConfig", "chat_messages_builder_node.h",
          "chat-messages builder node execution record"),
    _kind("PromptBuilderNodeExecutionConfig", "prompt_builder_node.h",
          "prompt builder node execution record"),
    Kind("LLMChatNodeCreationConfig", _G + "LLMChatNodeCreationConfig",
         (_NODES + "llm_chat_node.h",), doc="chat node LLM choice (one LLM or a routed list)"),
    Kind("LLMCompletionNodeCreationConfig", _G + "LLMCompletionNodeCreationConfig",
         (_NODES + "llm_completion_node.h",),
         doc="completion node LLM choice (one LLM or a routed list)"),
    # Only ever lent out by `MemoryUpdateNodeCreationConfig_memory_update_config_get`.
    Kind("MemoryUpdateConfig", "std::shared_ptr<velkara::MemoryUpdateConfig>",
         ("library/primitives/memory/memory_snapshot.h",),
         doc="holder of memory-update settings, lent out by its record (never freed)"),
]

_REPORT = Value("report_to_client", "bool", "bool",
                "switch that also delivers the node's result to the caller's result stream")
_GENERATION = Nested("text_generation_config", "TextGenerationConfig",
                     "text generation settings passed with every generation")
_LLM_CONFIG = Nested("llm_config", "LLMCreationConfig", "LLM configuration with its alternative")
_EMBEDDER_CONFIG = Nested("embedder_config", "TextEmbedderCreationConfig",
                          "text embedder configuration with its alternative")
_MEMORY_DEFAULTS = "the local LLM and the local embedder alternatives with their defaults"


def _execution(word, doc, *fields):
    return held_record_rows(word, _G + word, "A new holder of a new record: report_to_client "
                            "false, no error handling, " + doc + ".", _REPORT, *fields)


def _choice(word):
    """The two-way choice of an LLM creation record: one LLM (0) or a routed list (1)."""
    cpp = _G + word
    self = Arg("self", "handle:" + word)

    def row(op, ret, args, expr, doc):
        return Export(f"velkara_{word}_{op}", ret, (self, *args), expr, doc, headers=HELD_H)

    return [
        new_row(word, cpp, "A new record holding one LLM: the local alternative with its "
                "defaults (empty model path, the CPU device, zero generation settings)."),
        row("has_llm_config", "bool", (), "{self}->index() == 0",
            "True when the record holds one LLM's configuration."),
        row("has_routing_configs", "bool", (), "{self}->index() == 1",
            "True when the record holds a routed list."),
        row("get_llm_config", "new:optional_LLMCreationConfig", (),
            OPS + "Alternative<0>(*{self})",
            "A new optional: a copy of the LLM configuration, empty when the record holds a "
            "routed list."),
        row("set_llm_config", "void", (Arg("value", "handle:LLMCreationConfig"),),
            OPS + "SetAlternative<0>(*{self}, *{value})",
            "The record now holds a copy of the LLM configuration, whatever it held."),
        row("get_routing_configs", "new:optional_vector_LLMRoutingConfig", (),
            OPS + "Alternative<1>(*{self})",
            "A new optional: a copy of the routed list, empty when the record holds one LLM."),
        row("set_routing_configs", "void", (Arg("value", "handle:vector_LLMRoutingConfig"),),
            OPS + "SetAlternative<1>(*{self}, *{value})",
            "The record now holds a copy of the routed list, whatever it held."),
        delete_row(word, cpp),
    ]


def _memory_update_settings(word, cpp, held):
    """The memory-update settings: copied in from a holder, lent out as the holder kept in the
    record's own allocation (the host never frees it)."""
    return [
        Export(f"velkara_{word}_memory_update_config_set", "void",
               (Arg("self", f"handle?:{word}"), Arg("value", "handle:MemoryUpdateConfig")),
               OPS + f"SetField({OPS}HeldRecord({{self}}), &{cpp}::memory_update_config, " + OPS +
               "Held({value}))",
               "Stores a copy of the memory-update settings (each part's presence and value); a "
               "NULL record does nothing.", headers=HELD_H + ("bindings/runtime/data_ops.h",)),
        Export(f"velkara_{word}_memory_update_config_get", "borrowed:MemoryUpdateConfig",
               (Arg("self", f"handle:{word}"),), OPS + "MemoryUpdateSettings({self})",
               "A holder of the memory-update settings inside the record (borrowed: made once "
               "with the record and freed with it; never free it).", headers=HELD_H),
    ]


def _recognition_settings(word, cpp, held):
    """The recognition settings have no fields: the setter has nothing to copy, whatever it is
    given."""
    getter = Nested("speech_recognition_config", "SpeechRecognitionConfig",
                    "recognition settings")(word, cpp, held)[1]
    return [Export(f"velkara_{word}_speech_recognition_config_set", "void",
                   (Arg("self", f"handle?:{word}"), Arg("value", "handle?:SpeechRecognitionConfig")),
                   "(void){self}, (void){value}",
                   "Does nothing: the recognition settings have no fields (any argument may be "
                   "NULL).", headers=getter.headers),
            getter]


def _message_content(word, cpp, held):
    """The content of a chat message (the message holder must hold one)."""
    def row(op, ret, args, expr, doc):
        return Export(f"velkara_{word}_{op}", ret, (Arg("self", f"handle:{word}"), *args),
                      OPS + expr.replace("{message}", OPS + "Held({self})"), doc, headers=HELD_H)

    return [
        row("has_string_content", "bool", (), "HasStringContent({message})",
            "True when the content is a literal text."),
        row("has_template_content", "bool", (), "HasTemplateContent({message})",
            "True when the content is a template."),
        row("get_string_content", "new:optional_string", (), "StringContent({message})",
            "A new optional: a copy of the literal text, empty when the content is a template."),
        row("get_template_content", "new:Optional_PromptTemplate", (), "TemplateContent({message})",
            "A new optional: a copy of the template, empty when the content is a literal text."),
        row("set_string_content", "void", (Arg("text", "text"),),
            "SetStringContent({message}, {text})",
            "The content becomes a copy of the literal text (NULL: empty), whatever it was."),
        row("set_template_content", "void", (Arg("prompt", "holder?:PromptTemplate"),),
            "SetTemplateContent({message}, {prompt})",
            "The content becomes a copy of the template, whatever it was; a NULL holder or one "
            "that holds no template leaves the message unchanged."),
    ]


EXPORTS = [
    *held_record_rows("NodeExecutionConfig", _G + "NodeExecutionConfig",
                      "A new holder of a new record: report_to_client false, no error handling.",
                      _REPORT),
    # The chat node keeps `stream` in its copy but takes its output form from its helper's flag.
    *_execution("LLMChatNodeExecutionConfig", "zero generation settings, stream false",
                _GENERATION, Value("stream", "bool", "bool", "stream switch")),
    *_execution("LLMCompletionNodeExecutionConfig", "zero generation settings, stream false",
                _GENERATION,
                Value("stream", "bool", "bool",
                      "output form: true a stream of text pieces, false one text")),
    *_choice("LLMChatNodeCreationConfig"),
    *_choice("LLMCompletionNodeCreationConfig"),
    *held_record_rows("GoalAdvancementNodeCreationConfig", _G + "GoalAdvancementNodeCreationConfig",
                      "A new holder of a new record: no goals.",
                      Nested("goals", "vector_Goal", "goals")),
    *_execution("GoalAdvancementNodeExecutionConfig", "no generation settings",
                Nested("text_generation_config", "optional_TextGenerationConfig",
                       "optional generation settings (setting takes over presence and value)")),
    *_execution("IntentNodeExecutionConfig", "top_n_intents 1, no embedding or LLM settings",
                Nested("matcher_config", "IntentMatcherConfig", "matcher settings")),
    *held_record_rows("MemoryUpdateNodeCreationConfig", _G + "MemoryUpdateNodeCreationConfig",
                      "A new holder of a new record: " + _MEMORY_DEFAULTS +
                      ", no memory-update settings.",
                      _LLM_CONFIG, _EMBEDDER_CONFIG, _memory_update_settings,
                      new=OPS + "NewMemoryUpdateRecord()"),
    *held_record_rows("MemoryRetrieveNodeCreationConfig", _G + "MemoryRetrieveNodeCreationConfig",
                      "A new holder of a new record: " + _MEMORY_DEFAULTS + ".",
                      _LLM_CONFIG, _EMBEDDER_CONFIG),
    *_execution("MemoryRetrieveNodeExecutionConfig",
                "threshold 0.5, top_k 10, no rolling summary",
                Nested("retrieval_config", "RetrievalConfig", "retrieval settings"),
                Value("return_rolling_summary", "bool", "bool", "rolling summary switch")),
    *_execution("RandomCannedTextNodeExecutionConfig", "no phrases",
                Nested("canned_phrases", "vector_string", "phrases chosen from")),
    *_execution("SafetyCheckerNodeExecutionConfig", "no safety settings",
                Nested("safety_config", "optional_SafetyConfig",
                       "optional safety settings (setting takes over presence and value)")),
    *_execution("STTNodeExecutionConfig", "empty recognition settings", _recognition_settings),
    *_execution("TTSNodeExecutionConfig",
                "empty speaker id, no language code, the default synthesis alternative",
                Nested("voice", "Voice", "voice"),
                Nested("synthesis_config", "SpeechSynthesisConfig",
                       "synthesis settings (setting keeps the source's alternative)")),
    *_execution("ChatMessagesBuilderNodeExecutionConfig", "no messages",
                Nested("messages", "Vector_Message",
                       "messages (each copied with its role and content)")),
    *_execution("PromptBuilderNodeExecutionConfig", "empty template",
                Text("prompt_template", "Jinja template text")),
    *held_record_rows("PromptTemplate", _G + "PromptTemplate",
                      "A new holder of a new record: empty template.",
                      Text("prompt_template", "Jinja template text")),
    # A chat message: a role and either a literal text (0) or a template (1).
    *held_record_rows("Message", _G + "Message",
                      "A new holder of a new message: empty role, the empty literal text.",
                      Text("role", "chat role, used unchanged"), _message_content),
    *record_rows("Goal", "A new goal: empty name, no motivation, not repeatable, no conditions.",
                 Text("name", "goal's name"),
                 Nested("motivation", "optional_string", "optional motivation"),
                 Value("repeatable", "bool", "bool", "repeatable switch"),
                 Nested("activation_condition", "optional_Condition",
                        "optional activation condition (setting takes over presence and value)"),
                 Nested("completion_condition", "optional_Condition",
                        "optional completion condition (setting takes over presence and value)"),
                 cpp=_G + "Goal"),
    *record_rows("Condition", "A new condition: no intents, no detection, no required goals.",
                 Nested("intents", "vector_string", "intents that meet it"),
                 Nested("detect", "optional_string", "optional detection question"),
                 Nested("required_goals", "vector_string", "goals that must be complete first"),
                 cpp=_G + "Condition"),
]

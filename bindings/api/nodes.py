"""Built-in nodes: the creation helpers of the fifteen node kinds, their helper records, the id,
processing and delete exports of every node class and typed base, and `Node` itself.

Every node holder has one form (a shared reference whose address is the node's `Node` part), so
the id and processing exports take a holder of any node and every node `_delete` frees any of
them. Creation and direct processing behave as runtime/node_ops.h says: one template each."""

from schema import OPS, Arg, Export, Kind, delete_row

_G = "velkara::graphs::"
_H = ("bindings/runtime/node_ops.h", "bindings/runtime/graph_ops.h")
_NODES = "graphs/builtin/nodes/"
_TEXT = _G + "Text"

_SELF = Arg("self", "handle:Node")
_ID = Arg("id", "text")
# Typed bases: their type words (each an alias of the base's type in runtime/typed_bases.h).
_TYPED_BASES = (
    "TypedNode_Text_Text",
    "TypedNode_Text_Audio",
    "TypedNode_BaseData_Text",
    "TypedNode_TTSOutputStream_Text_DataStream_String_Text",
    "TypedNode_GoalAdvancement_EventHistory_Json_Text_Text_Text_Text_MatchedIntents_Text_Text",
    "TypedNode_KnowledgeRecords_Text",
    "TypedNode_Text_Variant_Text_DataStream_String",
    "TypedNode_DataStream_String_Variant_Text_DataStream_String",
    "TypedNode_BaseData_ChatMessages",
    "TypedNode_MatchedIntents",
    "TypedNode_KnowledgeRecords_Text_Text",
    "TypedNode_MemoryState_EventHistory_MemoryState_Text_Text_Text_Text",
    "TypedNode_KnowledgeRecords_EventHistory_MemoryState_Text_Text",
    "TypedNode_SafetyResult",
    "TypedNode_ChatMessages_Json",
    "TypedNode_Text_Json",
)

# Node classes (their kinds come with kinds.py) and the header of each.
_CLASSES = (
    ("LLMChatNode", "llm_chat_node.h"),
    ("LLMCompletionNode", "llm_completion_node.h"),
    ("ChatMessagesBuilderNode", "chat_messages_builder_node.h"),
    ("PromptBuilderNode", "prompt_builder_node.h"),
    ("RandomCannedTextNode", "random_canned_text_node.h"),
    ("TextAggregatorNode", "text_aggregator_node.h"),
    ("TextChunkingNode", "text_chunking_node.h"),
    ("STTNode", "stt_node.h"),
    ("TTSNode", "tts_node.h"),
    ("KnowledgeNode", "knowledge_node.h"),
    ("IntentNode", "intent_node.h"),
    ("SafetyCheckerNode", "safety_checker_node.h"),
    ("MemoryUpdateNode", "memory_update_node.h"),
    ("MemoryRetrieveNode", "memory_retrieve_node.h"),
    ("GoalAdvancementNode", "goal_advancement_node.h"),
)

_HELPERS = ("LLMChatNodeHelper", "LLMCompletionNodeHelper", "ChatMessagesBuilderNodeHelper",
            "PromptBuilderNodeHelper", "RandomCannedTextNodeHelper", "TextAggregatorNodeHelper",
            "TextChunkingNodeHelper", "STTNodeHelper", "TTSNodeHelper", "KnowledgeNodeHelper",
            "IntentNodeHelper", "SafetyCheckerNodeHelper", "MemoryNodeHelper",
            "GoalAdvancementNodeHelper")

KINDS = [
    *(Kind(word, f"std::shared_ptr<{OPS}typed_bases::{word}>",
           ("bindings/runtime/typed_bases.h",), family="Node",
           doc="holder of a node of this typed base", bases=("Node",))
      for word in _TYPED_BASES),
    *(Kind(word, OPS + "NodeHelperRecord", _H, doc="node helper record (no fields)")
      for word in _HELPERS),
]


def _e(name, ret, args, cpp, doc, headers=()):
    return Export(name, ret, args, cpp, doc, headers=_H + headers)


def _id_row(word):
    return _e(f"velkara_{word}_id", "text", (_SELF,), OPS + "NewText(" + OPS +
              "HeldNode({self})->id())", "A copy of the id of the node (a holder of any node).")


def _node_delete(word, headers=()):
    return delete_row(word, "std::shared_ptr<" + _G + "Node>", _H + headers,
                      "Gives up the holder's share of the node and frees it; frees a node holder "
                      "of any kind; NULL does nothing.")


# ---- Creation helpers.



def _create(name, node, form, args, primitive, settings, call, doc, share=None):
    """A creation helper: `primitive` is the primitive argument's name (or None), `settings` the
    C++ of the optional settings, `call` the kind's creation over `id`, `primitive`, `settings`.
    `share` replaces the primitive by another value taken before the settings."""
    result = ("new:StatusOr_SharedPtr_" + node) if form == "kBox" else "new:" + node
    share = share or (OPS + "NodePrimitive({" + primitive + "})" if primitive else
                      OPS + "NoPrimitive{}")
    cpp = (OPS + f"CreateNode<{_G}{node}, {OPS}{form}>({{id}}, {share}, {settings}, "
           f"[&](const std::string& id, [[maybe_unused]] auto primitive, const auto& settings) "
           f"{{ return {_G}{node}::Create({call}); }})")
    suffix = (" A box: the node, or the creation's failure unchanged." if form == "kBox" else
              " NULL and one ERROR line (with the status text) when the node cannot be created.")
    return _e(name, result, (_ID,) + args, cpp, doc + suffix,
              (_NODES + node_header(node),))


def node_header(node):
    return dict(_CLASSES)[node]


def _plain(record, *fields):
    """Settings built from plain arguments: the record's defaults, then each (field, C++ value)."""
    sets = "".join(f" record.{field} = {value};" for field, value in fields)
    return OPS + f"Built([&] {{ {_G}{record} record;{sets} return record; }}())"


_LLM = Arg("llm", "handle:LLMInterface")
_NO_RECORD = OPS + "Built(std::optional<" + _G + "NodeExecutionConfig>())"
_PRIMITIVE_DOC = " The primitive holder must hold one (NULL or empty: NULL and one ERROR)."

_HELPER_ROWS = [
    _create("velkara_LLMChatNodeHelper_CreateLLMChatNode_rcstd_string_std_shared_ptr_Sl_velkara_"
            "LLMInterface_SS_const_Sg__velkara_TextGenerationConfig_b", "LLMChatNode", "kHolder",
            (_LLM, Arg("config", "handle:TextGenerationConfig"), Arg("stream", "bool")), "llm",
            _plain("LLMChatNodeExecutionConfig", ("text_generation_config", "*{config}")),
            "id, std::move(primitive), {stream}, settings",
            "A new LLM chat node sharing the LLM, with a copy of the generation settings; stream "
            "true: each result is a text stream of the LLM's pieces, false: one Text." +
            _PRIMITIVE_DOC),
    _create("velkara_RandomCannedTextNodeHelper_CreateRandomCannedTextNode", "RandomCannedTextNode",
            "kHolder", (Arg("phrases", "handle:vector_string"),), None,
            _plain("RandomCannedTextNodeExecutionConfig", ("canned_phrases", "*{phrases}")),
            "id, settings", "A new node answering one of a copy of the phrases, chosen at random "
            "(at least one phrase)."),
    _create("velkara_TextAggregatorNodeHelper_CreateTextAggregatorNode", "TextAggregatorNode",
            "kHolder", (), None, _NO_RECORD, "id, settings",
            "A new node joining a text stream into one Text (a Text passes unchanged)."),
    _create("velkara_TextChunkingNodeHelper_CreateTextChunkingNode", "TextChunkingNode",
            "kHolder", (), None, _NO_RECORD, "id, settings",
            "A new node cutting a text or text stream into a stream of sentence chunks."),
    _create("velkara_STTNodeHelper_CreateSTTNode_rcstd_string_std_shared_ptr_Sl_velkara_"
            "STTInterface_SS_const_Sg_", "STTNode", "kHolder",
            (Arg("stt", "handle:STTInterface"),), "stt", _plain("STTNodeExecutionConfig"),
            "id, std::move(primitive), settings",
            "A new speech recognition node sharing the recogniser, with default settings." +
            _PRIMITIVE_DOC),
    _create("velkara_TTSNodeHelper_CreateTTSNode_rcstd_string_std_shared_ptr_Sl_velkara_"
            "TTSInterface_SS_const_Sg__velkara_Voice_velkara_SpeechSynthesisConfig", "TTSNode",
            "kHolder", (Arg("tts", "handle:TTSInterface"), Arg("voice", "handle:Voice"),
                        Arg("synthesis", "handle:SpeechSynthesisConfig")), "tts",
            _plain("TTSNodeExecutionConfig", ("voice", "*{voice}"),
                   ("synthesis_config", "*{synthesis}")),
            "id, std::move(primitive), settings",
            "A new speech synthesis node sharing the synthesiser, with copies of the voice and "
            "the synthesis settings." + _PRIMITIVE_DOC),
    _create("velkara_KnowledgeNodeHelper_CreateKnowledgeNode", "KnowledgeNode", "kHolder",
            (Arg("knowledge", "handle:KnowledgeInterface"), Arg("ids", "handle:vector_string")),
            "knowledge", _plain("KnowledgeExecutionConfig", ("knowledge_ids", "*{ids}")),
            "id, std::move(primitive), settings",
            "A new knowledge node sharing the knowledge client, retrieving from a copy of the "
            "knowledge ids." + _PRIMITIVE_DOC),
    _create("velkara_SafetyCheckerNodeHelper_CreateSafetyCheckerNode_rcstd_string_std_shared_ptr_"
            "Sl_velkara_SafetyCheckerInterface_SS_const_Sg__std_optional_Sl_velkara_SafetyConfig_"
            "Sg_", "SafetyCheckerNode", "kHolder",
            (Arg("checker", "handle:SafetyCheckerInterface"),
             Arg("config", "handle:optional_SafetyConfig")), "checker",
            _plain("SafetyCheckerNodeExecutionConfig", ("safety_config", "*{config}")),
            "id, std::move(primitive), settings",
            "A new safety node sharing the checker, with a copy of the optional settings (absent: "
            "every topic of the checker)." + _PRIMITIVE_DOC),
    _create("velkara_SafetyCheckerNodeHelper_CreateSafetyCheckerNode_rcstd_string_std_shared_ptr_"
            "Sl_velkara_SafetyCheckerInterface_SS_const_Sg_", "SafetyCheckerNode", "kHolder",
            (Arg("checker", "handle:SafetyCheckerInterface"),), "checker",
            _plain("SafetyCheckerNodeExecutionConfig"), "id, std::move(primitive), settings",
            "A new safety node sharing the checker, without settings." + _PRIMITIVE_DOC),
    _create("velkara_MemoryNodeHelper_CreateMemoryUpdateNode", "MemoryUpdateNode", "kHolder",
            (Arg("memory", "handle:MemoryInterface"),), "memory", _NO_RECORD,
            "id, std::move(primitive), settings",
            "A new memory update node sharing the memory client." + _PRIMITIVE_DOC),
    _create("velkara_MemoryNodeHelper_CreateMemoryRetrieveNode", "MemoryRetrieveNode", "kHolder",
            (Arg("memory", "handle:MemoryInterface"),), "memory", _NO_RECORD,
            "id, std::move(primitive), settings",
            "A new memory retrieval node sharing the memory client." + _PRIMITIVE_DOC),
    _create("velkara_GoalAdvancementNodeHelper_CreateGoalAdvancementNode_rcstd_string_std_vector_"
            "Sl_velkara_graphs_Goal_Sg__std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg_",
            "GoalAdvancementNode", "kHolder", (Arg("goals", "handle:vector_Goal"), _LLM), "llm",
            _plain("GoalAdvancementNodeExecutionConfig"),
            "id, std::move(primitive), " + _G + "GoalAdvancementNodeCreationConfig{*{goals}}, "
            "settings",
            "A new goal node over a copy of the goals (note the order: goals, then the LLM), "
            "sharing the LLM, with the state machine's own sampling settings." + _PRIMITIVE_DOC),
    _create("velkara_GoalAdvancementNodeHelper_CreateGoalAdvancementNode_rcstd_string_std_vector_"
            "Sl_velkara_graphs_Goal_Sg__std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg__std_"
            "optional_Sl_velkara_TextGenerationConfig_Sg_", "GoalAdvancementNode", "kHolder",
            (Arg("goals", "handle:vector_Goal"), _LLM,
             Arg("config", "handle:optional_TextGenerationConfig")), "llm",
            _plain("GoalAdvancementNodeExecutionConfig", ("text_generation_config", "*{config}")),
            "id, std::move(primitive), " + _G + "GoalAdvancementNodeCreationConfig{*{goals}}, "
            "settings",
            "As the helper without settings, with a copy of the optional sampling settings "
            "(absent: the state machine's own)." + _PRIMITIVE_DOC),
]

# The helpers that take the host's execution record: a record holder that is NULL or holds no
# record makes them return NULL without creating anything.
_RECORD_DOC = " NULL for a NULL or empty record holder (nothing created)."


def _held(name, node, form, args, primitive, call, doc, after=(), share=None):
    """A helper taking `args`, then the holder of the node kind's execution record, then `after`."""
    record = Arg("config", "holder?:" + node + "ExecutionConfig")
    return _create(name, node, form, args + (record,) + after, primitive,
                   OPS + "RecordOf({config})", call,
                   doc + (_PRIMITIVE_DOC if primitive else "") + _RECORD_DOC, share)


def _primitive_and_record(name, node, primitive, kind, what):
    return _held(name, node, "kHolder", (Arg(primitive, "handle:" + kind),), primitive,
                 "id, std::move(primitive), settings",
                 f"A new {what} sharing the {primitive} client, with a copy of the record.")


_RECORD_HELPER_ROWS = [
    _held("velkara_LLMChatNodeHelper_CreateLLMChatNode_rcstd_string_std_shared_ptr_Sl_velkara_"
          "LLMInterface_SS_const_Sg__rcvelkara_graphs_LLMChatNodeExecutionConfig_b",
          "LLMChatNode", "kHolder", (_LLM,), "llm", "id, std::move(primitive), {stream}, settings",
          "A new LLM chat node sharing the LLM, with a copy of the record; stream true: each "
          "result is a text stream of the LLM's pieces, false: one Text (the record's stream is "
          "kept but decides nothing).", after=(Arg("stream", "bool"),)),
    _held("velkara_LLMCompletionNodeHelper_CreateLLMCompletionNode", "LLMCompletionNode", "kBox",
          (Arg("creation", "handle:LLMCompletionNodeCreationConfig"),), None,
          "id, primitive, settings",
          "A new LLM completion node building its own LLM from a copy of the creation record, "
          "with a copy of the execution record.",
          # The creation record is read first, so that a NULL one is refused even without an
          # execution record.
          share=_G + "LLMCompletionNodeCreationConfig(*{creation})"),
    _held("velkara_ChatMessagesBuilderNodeHelper_CreateChatMessagesBuilderNode",
          "ChatMessagesBuilderNode", "kBox", (), None, "id, settings",
          "A new chat-messages builder over a copy of the record's messages (InvalidArgument "
          "\"At least one message must be provided.\" without one; every template compiled "
          "now)."),
    _held("velkara_PromptBuilderNodeHelper_CreatePromptBuilderNode", "PromptBuilderNode", "kBox",
          (), None, "id, settings",
          "A new prompt builder over a copy of the record's template (InvalidArgument \"Prompt "
          "template must not be empty.\" for an empty one; compiled now)."),
    _primitive_and_record(
        "velkara_STTNodeHelper_CreateSTTNode_rcstd_string_std_shared_ptr_Sl_velkara_STTInterface_"
        "SS_const_Sg__rcvelkara_graphs_STTNodeExecutionConfig", "STTNode", "stt", "STTInterface",
        "speech recognition node"),
    _primitive_and_record(
        "velkara_TTSNodeHelper_CreateTTSNode_rcstd_string_std_shared_ptr_Sl_velkara_TTSInterface_"
        "SS_const_Sg__rcvelkara_graphs_TTSNodeExecutionConfig", "TTSNode", "tts", "TTSInterface",
        "speech synthesis node"),
    _primitive_and_record("velkara_IntentNodeHelper_CreateIntentNode", "IntentNode", "matcher",
                          "IntentMatcherInterface", "intent node"),
]

# ---- Direct processing.

_DATA = "holder?:BaseData"


def _process(node, args, out, inputs, doc):
    """A class's processing export: the inputs go through the typed base's checks."""
    box = "StatusOr_SharedPtr_" + ("BaseData" if out == "BaseData" else out)
    name = f"velkara_{node}_Process"
    cpp = (OPS + f"ProcessAs<{_G}{node}, {_G}{out}>(\"{name}\", {{self}}, {inputs})")
    return _e(name, "new:" + box, (_SELF,) + args, cpp, doc + _PROCESS_DOC,
              (_NODES + node_header(node),))


_PROCESS_DOC = (" Runs on this thread, without retries, fallback or spans. A missing (NULL or "
                "empty) or wrongly kinded value gives InvalidArgument \"Input type mismatch or "
                "missing required input for node: \" and the id; a holder of a node of another "
                "class, or anything escaping the node, UNKNOWN with an empty message and one "
                "ERROR line.")


def _inputs(*names):
    return "{" + ", ".join(OPS + "Input({" + n + "})" for n in names) + "}"


_GOAL_INPUTS = ("history", "belief_state", "utterance", "agent_name", "agent_description",
                "agent_motivation", "player_name", "intents_or_response", "response")

_PROCESS_ROWS = [
    _e("velkara_Node_Process", "new:StatusOr_SharedPtr_BaseData",
       (_SELF, Arg("inputs", "handle:vector_SharedPtr_BaseData")),
       OPS + "ProcessAs<" + _G + "Node>(\"velkara_Node_Process\", {self}, *{inputs})",
       "Runs the node on the inputs on this thread as an executor worker calls it (the typed "
       "base checks the inputs first: \"Too many inputs for node: \" + id + \". Expected at most "
       "\" + count, or \"Input type mismatch or missing required input for node: \" + id), "
       "without retries, fallback or spans: a new box of its result. Anything escaping the node "
       "gives UNKNOWN with an empty message and one ERROR line."),
    _e("velkara_RandomCannedTextNode_Process", "new:StatusOr_SharedPtr_BaseData",
       (_SELF, Arg("inputs", "handle:vector_SharedPtr_BaseData")),
       OPS + "ProcessAs<" + _G + "RandomCannedTextNode>(\"velkara_RandomCannedTextNode_Process\", "
       "{self}, *{inputs})",
       "Runs the node on this thread (the inputs are ignored): a new box of one of its phrases "
       "as a Text. A holder of a node of another class, or anything escaping the node, gives "
       "UNKNOWN with an empty message and one ERROR line.",
       (_NODES + "random_canned_text_node.h",)),
    _process("LLMChatNode", (Arg("messages", _DATA),), "BaseData", _inputs("messages"),
             "The LLM's answer to the ChatMessages value: a new box of a text stream or one "
             "Text, as the node was created."),
    _e("velkara_LLMCompletionNode_Process", "new:StatusOr_SharedPtr_BaseData",
       (_SELF, Arg("prompt", _DATA)),
       OPS + "ProcessOrAnswerMissing<" + _G + "LLMCompletionNode, " + _TEXT +
       ">(\"velkara_LLMCompletionNode_Process\", {self}, {prompt})",
       "The LLM's completion of the Text prompt: a new box of a text stream or one Text, as the "
       "execution record's stream said. NULL or an empty holder gives InvalidArgument \"Null "
       "input for LLMCompletionNode\"; a value of another kind InvalidArgument \"Input type "
       "mismatch or missing required input for node: \" and the id; a holder of a node of "
       "another class, or anything escaping the node, UNKNOWN with an empty message and one "
       "ERROR line.", (_NODES + "llm_completion_node.h",)),
    _process("ChatMessagesBuilderNode", (Arg("variables", _DATA),), "ChatMessages",
             _inputs("variables"), "The messages built with the Json variables: a new box."),
    _process("PromptBuilderNode", (Arg("variables", _DATA),), "Text", _inputs("variables"),
             "The prompt rendered with the Json variables: a new box."),
    _process("STTNode", (Arg("audio", _DATA),), "Text", _inputs("audio"),
             "The whole transcript of the Audio value: a new box."),
    _process("KnowledgeNode", (Arg("utterance", _DATA), Arg("speaker", _DATA)),
             "KnowledgeRecords", _inputs("utterance", "speaker"),
             "The knowledge retrieved for the Text utterance said by the Text speaker name: a new "
             "box."),
    _process("IntentNode", (Arg("text", _DATA),), "MatchedIntents", _inputs("text"),
             "The intents the Text expresses: a new box."),
    _process("SafetyCheckerNode", (Arg("text", _DATA),), "SafetyResult", _inputs("text"),
             "The safety verdict on the Text: a new box."),
    _process("GoalAdvancementNode", tuple(Arg(n, _DATA) for n in _GOAL_INPUTS), "BaseData",
             _inputs(*_GOAL_INPUTS),
             "The goal advancement for the turn: EventHistory, Json belief state, five Texts "
             "(player utterance, agent name, agent description, agent motivation, player name), a "
             "MatchedIntents or Text value, and an optional Text (NULL or an empty holder: "
             "absent). A new box of a GoalAdvancement value."),
]

EXPORTS = [
    _id_row("Node"),
    _node_delete("Node"),
    *_PROCESS_ROWS,
    *(row for word, _ in _CLASSES for row in (_id_row(word), _node_delete(word))),
    *(row for word in _TYPED_BASES for row in (_id_row(word), _node_delete(word))),
    *(row for word in _HELPERS for row in (
        _e(f"velkara_{word}_new", "new:" + word, (), "new " + OPS + "NodeHelperRecord()",
           "A new helper record (it has no fields; no export needs one)."),
        delete_row(word, OPS + "NodeHelperRecord", _H))),
    *_HELPER_ROWS,
    *_RECORD_HELPER_ROWS,
]

"""Conversation memory and the safety checker: the memory snapshot and its parts, the three
updaters' settings, the memory factory and client; topic thresholds, safety settings and
responses, the safety checker factory and client. Clients are held by shared reference; a
factory's uniquely owned client becomes a shared one in the result box."""

from schema import OPS, Arg, Export, Kind, Nested, Text, Value, delete_row, object_rows, record_rows

_MEMORY_H = ("library/primitives/memory/memory_snapshot.h",)
_SAFETY_H = ("library/primitives/safety_checker/safety_checker_interface.h",)
_OPS_H = ("bindings/runtime/primitive_ops.h",)

KINDS = [
    Kind("RollingSummary", "velkara::RollingSummary", _MEMORY_H, doc="rolling summary record"),
    # The collection is the record's one member: the view `_knowledge_collection_get` lends out
    # of a host's own record has the record's address.
    Kind("FlashMemory", "velkara::FlashMemory", _MEMORY_H, doc="flash memory record",
         bases=("KnowledgeCollection",)),
    Kind("LongTermMemory", "velkara::LongTermMemory", _MEMORY_H, doc="long-term memory record",
         bases=("KnowledgeCollection",)),
    Kind("RollingSummaryConfig", "velkara::RollingSummaryConfig", _MEMORY_H,
         doc="rolling summary settings record"),
    Kind("FlashMemoryConfig", "velkara::FlashMemoryConfig", _MEMORY_H,
         doc="flash memory settings record"),
    Kind("LongTermMemoryConfig", "velkara::LongTermMemoryConfig", _MEMORY_H,
         doc="long-term memory settings record"),
    Kind("MemoryFactory", "velkara::MemoryFactory",
         ("library/primitives/memory/memory_factory.h",), doc="memory factory"),
    Kind("SafetyCheckerCreationConfig", "velkara::SafetyCheckerCreationConfig", _SAFETY_H,
         doc="safety checker creation record"),
    Kind("SafetyCheckerFactory", "velkara::SafetyCheckerFactory",
         ("library/primitives/safety_checker/safety_checker_factory.h",),
         doc="safety checker factory"),
]

_GENERATION = Nested("text_generation_config", "TextGenerationConfig",
                     "text generation settings")
_TOPIC = Value("topic_name", "int32", "velkara::TopicName",
               "topic (0 politics, 1 substance, 2 religion, 3 selfharm, 4 sexualminors, "
               "5 hategroup, 6 sexual, 7 violence, 8 alcohol, 9 profanity)")
_MEMORY = Arg("self", "handle:MemoryInterface")
_SAFETY = Arg("self", "handle:SafetyCheckerInterface")
_EVENTS = Arg("events", "handle:vector_Event")
_SNAPSHOT = Arg("snapshot", "handle:MemorySnapshot")


def _op(name, ret, args, cpp, doc):
    return Export(name, ret, args, cpp, doc, headers=_OPS_H)


EXPORTS = [
    *record_rows("RollingSummary", "A new record: empty text, 0 turns.",
        Text("summarized_text", "summary"),
        Value("turns_since_last_update", "int32", "int32_t",
              "updates counted since the summary was rewritten")),
    *record_rows("FlashMemory", "A new record: an empty collection.",
        Nested("knowledge_collection", "KnowledgeCollection",
               "facts (each record's metadata holds its topics)")),
    *record_rows("LongTermMemory", "A new record: an empty collection.",
        Nested("knowledge_collection", "KnowledgeCollection",
               "topic summaries (each record's metadata holds its topic)")),
    *record_rows("MemorySnapshot", "A new record: empty memory.",
        Nested("rolling_summary", "RollingSummary", "rolling summary"),
        Nested("flash_memory", "FlashMemory", "flash memory"),
        Nested("long_term_memory", "LongTermMemory", "long-term memory")),
    *record_rows("RollingSummaryConfig",
                 "A new record: max_summary_sentences 3, every other number 0.",
        Value("number_of_turns_before_summary", "int32", "int32_t", "turns before a summary"),
        Value("start_window_size", "int32", "int32_t", "start window size"),
        _GENERATION,
        Value("max_summary_sentences", "int32", "int32_t", "most sentences of a summary")),
    *record_rows("FlashMemoryConfig", "A new record: all zeros.",
        Value("dialogue_cutoff_size", "int32", "int32_t", "dialogue cut-off size"),
        Value("n_history_turns", "int32", "int32_t", "history turns read"),
        Value("memories_similarity_threshold", "float", "float",
              "similarity threshold of memories"),
        Value("max_flash_memory", "int32", "int32_t", "most facts kept"),
        Value("max_topics_per_memory", "int32", "int32_t", "most topics per fact"),
        _GENERATION),
    *record_rows("LongTermMemoryConfig", "A new record: all zeros.",
        Value("max_topic_summary_len_to_append", "int32", "int32_t",
              "longest topic summary appended to"),
        Value("max_number_of_flash_memory", "int32", "int32_t", "most facts read"),
        Value("max_number_of_topics", "int32", "int32_t", "most topics kept"),
        _GENERATION),
    *object_rows("MemoryFactory", "A new factory."),
    _op("velkara_MemoryFactory_CreateMemory", "new:StatusOr_MemoryInterface",
        (Arg("factory", "handle:MemoryFactory"), Arg("llm", "holder?:LLMInterface"),
         Arg("embedder", "holder?:TextEmbedderInterface"),
         Arg("rolling_summary", "handle:RollingSummaryConfig"),
         Arg("flash_memory", "handle:FlashMemoryConfig"),
         Arg("long_term_memory", "handle:LongTermMemoryConfig"),
         Arg("retrieval", "handle:RetrievalConfig"), Arg("return_rolling_summary", "bool")),
        OPS + "CreateMemory(*{factory}, {llm}, {embedder}, *{rolling_summary}, *{flash_memory}, "
        "*{long_term_memory}, *{retrieval}, {return_rolling_summary})",
        "A box: a new memory client with copies of all three updater settings and of the "
        "retrieval settings, sharing the LLM and the embedder; or why not (the LLM is checked "
        "before the embedder)."),
    _op("velkara_MemoryInterface_GetMemory", "new:StatusOr_vector_string",
        (_MEMORY, _EVENTS, _SNAPSHOT),
        OPS + "GetMemory(" + OPS + "Held({self}), *{events}, *{snapshot})",
        "A box: the memory texts retrieved for the last utterance. Blocks while it embeds."),
    _op("velkara_MemoryInterface_UpdateMemory", "new:StatusOr_MemorySnapshot",
        (_MEMORY, _EVENTS, _SNAPSHOT),
        OPS + "UpdateMemory(" + OPS + "Held({self}), *{events}, *{snapshot})",
        "A box: the new snapshot (the host's is not changed), or the first updater's failure. "
        "Blocks until every updater is done."),
    delete_row("MemoryInterface", "std::shared_ptr<velkara::MemoryInterface>"),
    # Safety.
    *record_rows("TopicThreshold", "A new record: topic 0, threshold 0.",
        _TOPIC,
        Value("threshold", "float", "float", "threshold")),
    *record_rows("SafetyConfig", "A new record: no forbidden topics.",
        Nested("forbidden_topics", "vector_TopicThreshold", "forbidden topics")),
    *record_rows("DetectedTopic", "A new record: topic 0, confidence 0.",
        _TOPIC,
        Value("confidence", "float", "float", "confidence")),
    *record_rows("CheckSafetyResponse", "A new record: not safe, no topics.",
        Value("is_safe", "bool", "bool", "verdict"),
        Nested("detected_topics", "vector_DetectedTopic", "detected topics")),
    *record_rows("SafetyCheckerCreationConfig", "A new record: empty weights path.",
        Text("model_weights_path", "path of the JSON weights file")),
    *object_rows("SafetyCheckerFactory", "A new factory."),
    _op("velkara_SafetyCheckerFactory_CreateSafetyChecker", "new:StatusOr_SafetyCheckerInterface",
        (Arg("factory", "handle:SafetyCheckerFactory"),
         Arg("embedder", "holder?:TextEmbedderInterface"),
         Arg("config", "handle:SafetyCheckerCreationConfig")),
        OPS + "ShareResult({factory}->CreateSafetyChecker(" + OPS +
        "Share({embedder}), *{config}))",
        "A box: a new checker over the weights file, sharing the embedder; or why not (the "
        "embedder is checked before the path, then the file)."),
    _op("velkara_SafetyCheckerInterface_CheckSafety_rcstd_string",
        "new:StatusOr_CheckSafetyResponse", (_SAFETY, Arg("text", "text")),
        OPS + "CheckSafety(" + OPS + "Held({self}), " + OPS + "TextArg({text}), nullptr)",
        "A box: the verdict over every topic of the weights file at its default threshold. "
        "Blocks while the text is embedded."),
    _op("velkara_SafetyCheckerInterface_CheckSafety_rcstd_string_rcvelkara_SafetyConfig",
        "new:StatusOr_CheckSafetyResponse",
        (_SAFETY, Arg("text", "text"), Arg("config", "handle:SafetyConfig")),
        OPS + "CheckSafety(" + OPS + "Held({self}), " + OPS + "TextArg({text}), {config})",
        "A box: the verdict over the listed topics at the listed thresholds (none listed: safe)."),
    delete_row("SafetyCheckerInterface", "std::shared_ptr<velkara::SafetyCheckerInterface>"),
]

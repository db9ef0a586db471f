"""Intents and entities: the intent, compiled-intent and match records, the matcher's settings,
the intent compiler and matcher factories (which export is called picks the factory overload),
entity dictionaries and the entity recogniser. Clients are held by shared reference; a factory's
uniquely owned client becomes a shared one in the result box."""

from schema import OPS, Arg, Export, Kind, Nested, Text, Value, delete_row, object_rows, record_rows

_MATCHER_H = ("library/primitives/intents/intent_matcher_interface.h",)
_NER_H = ("library/primitives/entity_recognition/ner_interface.h",)
_OPS_H = ("bindings/runtime/primitive_ops.h",)

KINDS = [
    # Each record's first member sits at the record's own address: the view its getter lends out
    # of a host's own record is also accepted as that member's kind.
    Kind("IntentMatcherConfig", "velkara::IntentMatcherConfig", _MATCHER_H,
         doc="intent matcher settings record", bases=("optional_EmbeddingMatcherConfig",)),
    Kind("IntentMatcherCreationConfig", "velkara::IntentMatcherCreationConfig", _MATCHER_H,
         doc="intent matcher creation record", bases=("IntentMatcherConfig",)),
    Kind("IntentCompilerFactory", "velkara::IntentCompilerFactory",
         ("library/primitives/intents/intent_compiler_factory.h",), doc="intent compiler factory"),
    Kind("IntentMatcherFactory", "velkara::IntentMatcherFactory",
         ("library/primitives/intents/intent_matcher_factory.h",), doc="intent matcher factory"),
    Kind("NERCreationConfig", "velkara::NERCreationConfig", _NER_H,
         doc="entity recogniser creation record", bases=("vector_Entity",)),
    Kind("NERFactory", "velkara::NERFactory",
         ("library/primitives/entity_recognition/ner_factory.h",),
         doc="entity recogniser factory"),
]

_EMBEDDER = Arg("embedder", "holder?:TextEmbedderInterface")
_LLM = Arg("llm", "holder?:LLMInterface")
_MATCHER_CONFIG = Arg("config", "handle:IntentMatcherCreationConfig")
_MATCHER_FACTORY = Arg("factory", "handle:IntentMatcherFactory")


def _op(name, ret, args, cpp, doc):
    return Export(name, ret, args, cpp, doc, headers=_OPS_H)


def _matcher(name, embedder, llm, doc):
    args = (_MATCHER_FACTORY,) + ((_EMBEDDER,) if embedder else ()) + ((_LLM,) if llm else ())
    return _op(name, "new:StatusOr_IntentMatcherInterface", args + (_MATCHER_CONFIG,),
               OPS + "CreateIntentMatcher(*{factory}, " + ("{embedder}" if embedder else
                                                           "std::nullopt") +
               ", " + ("{llm}" if llm else "std::nullopt") + ", *{config})",
               doc + " A box: the new matcher, or why not (InvalidArgument: the configuration "
               "part its clients need, then each client configured, the embedder first).")


EXPORTS = [
    *record_rows("Intent", "A new record: empty name, no phrases.",
        Text("name", "intent name"),
        Nested("phrases", "vector_string", "example phrases")),
    *record_rows("CompiledIntent", "A new record: empty name, no phrases, no embeddings.",
        Text("name", "intent name"),
        Nested("normalized_phrases", "vector_string", "normalised phrases"),
        Nested("phrase_embeddings", "vector_vector_float",
               "embeddings, one per normalised phrase (empty without an embedder)")),
    *record_rows("IntentMatch", "A new record: empty name, score 0.",
        Text("intent_name", "intent name"),
        Value("score", "float", "float",
              "score (1.0 for an exact phrase match, else the similarity)")),
    *record_rows("EmbeddingMatcherConfig", "A new record: similarity threshold 0.",
        Value("similarity_threshold", "float", "float", "similarity threshold")),
    *record_rows("LlmMatcherConfig",
                 "A new record: all-zero generation settings, empty template (the built-in "
                 "\"intent_matcher\" prompt), no embedding threshold, no candidate limit.",
        Nested("generation_config", "TextGenerationConfig", "text generation settings"),
        Text("prompt_template", "prompt template (empty: the built-in one)"),
        Nested("embedding_similarity_threshold", "optional_float",
               "lowest embedding score of a candidate handed to the LLM"),
        Nested("max_embedding_matches_for_llm", "optional_int",
               "most candidates handed to the LLM")),
    *record_rows("IntentMatcherConfig",
                 "A new record: no embedding and no LLM matching, top_n_intents 1.",
        Nested("embedding", "optional_EmbeddingMatcherConfig",
               "embedding matching settings (present: enabled)"),
        Nested("llm", "optional_LlmMatcherConfig", "LLM matching settings (present: enabled)"),
        Value("top_n_intents", "int32", "int32_t", "most intents one match returns")),
    *record_rows("IntentMatcherCreationConfig",
                 "A new record: the matcher settings' defaults and no compiled intents.",
        Nested("matcher_config", "IntentMatcherConfig", "matcher settings"),
        Nested("compiled_intents", "vector_CompiledIntent", "compiled intents")),
    # Factories and clients.
    *object_rows("IntentCompilerFactory", "A new factory."),
    _op("velkara_IntentCompilerFactory_CreateIntentCompiler",
        "new:StatusOr_IntentCompilerInterface", (Arg("factory", "handle:IntentCompilerFactory"),),
        OPS + "ShareResult({factory}->CreateIntentCompiler())",
        "A box: a new compiler that normalises phrases and embeds nothing."),
    _op("velkara_IntentCompilerFactory_CreateIntentCompiler_std_shared_ptr_Sl_velkara_"
        "TextEmbedderInterface_SS_const_Sg_", "new:StatusOr_IntentCompilerInterface",
        (Arg("factory", "handle:IntentCompilerFactory"), _EMBEDDER),
        OPS + "CreateIntentCompiler(*{factory}, {embedder})",
        "A box: a new compiler that also embeds the phrases with one more share of the embedder, "
        "or InvalidArgument \"Embedder is required\" when the holder holds none."),
    *object_rows("IntentMatcherFactory", "A new factory."),
    _matcher("velkara_IntentMatcherFactory_CreateIntentMatcher_std_shared_ptr_Sl_velkara_"
             "TextEmbedderInterface_SS_const_Sg__std_shared_ptr_Sl_velkara_LLMInterface_SS_const_"
             "Sg__rcvelkara_IntentMatcherCreationConfig", True, True,
             "A matcher by embeddings and LLM; the configuration needs both parts."),
    _matcher("velkara_IntentMatcherFactory_CreateIntentMatcher_std_shared_ptr_Sl_velkara_"
             "TextEmbedderInterface_SS_const_Sg__rcvelkara_IntentMatcherCreationConfig", True,
             False, "A matcher by embeddings; the configuration's LLM part is dropped."),
    _matcher("velkara_IntentMatcherFactory_CreateIntentMatcher_std_shared_ptr_Sl_velkara_"
             "LLMInterface_SS_const_Sg__rcvelkara_IntentMatcherCreationConfig", False, True,
             "A matcher by LLM; the configuration's embedding part is dropped."),
    _op("velkara_IntentCompilerInterface_CompileIntents", "new:StatusOr_vector_CompiledIntent",
        (Arg("self", "handle:IntentCompilerInterface"), Arg("intents", "handle:vector_Intent")),
        "new absl::StatusOr<std::vector<velkara::CompiledIntent>>(" + OPS +
        "Held({self}).CompileIntents(*{intents}))",
        "A box: one compiled intent per intent, in order, or why not (\"Cannot normalize empty "
        "text\"). Blocks while the phrases are embedded."),
    delete_row("IntentCompilerInterface", "std::shared_ptr<velkara::IntentCompilerInterface>"),
    _op("velkara_IntentMatcherInterface_MatchIntents", "new:StatusOr_vector_IntentMatch",
        (Arg("self", "handle:IntentMatcherInterface"), Arg("query", "text")),
        OPS + "MatchIntents(" + OPS + "Held({self}), " + OPS + "TextArg({query}))",
        "A box: the intents the query expresses under the creation-time settings, at most "
        "top_n_intents, or why not. Blocks while the query is embedded or the LLM answers."),
    delete_row("IntentMatcherInterface", "std::shared_ptr<velkara::IntentMatcherInterface>"),
    # Entities.
    *record_rows("DictionaryRule", "A new record: empty name and display name, no synonyms.",
        Text("name", "rule name"),
        Text("display_name", "main surface form"),
        Nested("synonyms", "vector_string", "further surface forms")),
    *record_rows("Entity", "A new record: empty name, no rules.",
        Text("name", "entity name"),
        Nested("rules", "vector_DictionaryRule", "rules")),
    *record_rows("EntityMatch", "A new record: empty texts.",
        Text("entity_name", "entity name"),
        Text("rule_name", "rule name"),
        Text("text", "matched text")),
    *record_rows("NERCreationConfig", "A new record: no entities.",
        Nested("entities", "vector_Entity", "entities")),
    *object_rows("NERFactory", "A new factory."),
    _op("velkara_NERFactory_CreateNER", "new:StatusOr_NERInterface",
        (Arg("config", "handle:NERCreationConfig"),),
        OPS + "ShareResult(velkara::NERFactory::CreateNER(*{config}))",
        "A box: a recogniser over every entity's rules (one that finds nothing without entities), "
        "or why its pattern cannot be built."),
    _op("velkara_NERInterface_ExtractEntities", "new:StatusOr_vector_EntityMatch",
        (Arg("self", "handle:NERInterface"), Arg("text", "text")),
        "new absl::StatusOr<std::vector<velkara::EntityMatch>>(" + OPS +
        "Held({self}).ExtractEntities(" + OPS + "TextArg({text})))",
        "A box: one match per rule word found, left to right."),
    delete_row("NERInterface", "std::shared_ptr<velkara::NERInterface>"),
]

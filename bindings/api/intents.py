"""Intents and entities: the intent, compiled-intent and match records, the matcher's settings,
the intent compiler and matcher factories (which export is called picks the factory overload),
entity dictionaries and the entity recogniser. Clients are held by shared reference; a factory's
uniquely owned client becomes a shared one in the result box."""

from schema import OPS, Arg, Export, Kind, delete_row, new_row, record, row

_INTENTS_H = ("library/primitives/intents/intent_compiler_interface.h",)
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
    return row(name, ret, args, cpp, doc, headers=_OPS_H)


def _matcher(name, embedder, llm, doc):
    args = (_MATCHER_FACTORY,) + ((_EMBEDDER,) if embedder else ()) + ((_LLM,) if llm else ())
    return _op(name, "new:StatusOr_IntentMatcherInterface", args + (_MATCHER_CONFIG,),
               OPS + "CreateIntentMatcher(*{factory}, " + ("{embedder}" if embedder else
                                                           "std::nullopt") +
               ", " + ("{llm}" if llm else "std::nullopt") + ", *{config})",
               doc + " A box: the new matcher, or why not (InvalidArgument: the configuration "
               "part its clients need, then each client configured, the embedder first).")


EXPORTS = [
    *record("Intent", "velkara::Intent", "A new record: empty name, no phrases.", [
        ("name", "text", "intent name"),
        ("phrases", "view:vector_string", "example phrases"),
    ], _INTENTS_H),
    *record("CompiledIntent", "velkara::CompiledIntent",
            "A new record: empty name, no phrases, no embeddings.", [
                ("name", "text", "intent name"),
                ("normalized_phrases", "view:vector_string", "normalised phrases"),
                ("phrase_embeddings", "view:vector_vector_float",
                 "embeddings, one per normalised phrase (empty without an embedder)"),
            ], _INTENTS_H),
    *record("IntentMatch", "velkara::IntentMatch", "A new record: empty name, score 0.", [
        ("intent_name", "text", "intent name"),
        ("score", "float", "score (1.0 for an exact phrase match, else the similarity)"),
    ], ("library/primitives/intent_match.h",)),
    *record("EmbeddingMatcherConfig", "velkara::EmbeddingMatcherConfig",
            "A new record: similarity threshold 0.", [
                ("similarity_threshold", "float", "similarity threshold"),
            ], _MATCHER_H),
    *record("LlmMatcherConfig", "velkara::LlmMatcherConfig",
            "A new record: all-zero generation settings, empty template (the built-in "
            "\"intent_matcher\" prompt), no embedding threshold, no candidate limit.", [
                ("generation_config", "view:TextGenerationConfig", "text generation settings"),
                ("prompt_template", "text", "prompt template (empty: the built-in one)"),
                ("embedding_similarity_threshold", "view:optional_float",
                 "lowest embedding score of a candidate handed to the LLM"),
                ("max_embedding_matches_for_llm", "view:optional_int",
                 "most candidates handed to the LLM"),
            ], _MATCHER_H),
    *record("IntentMatcherConfig", "velkara::IntentMatcherConfig",
            "A new record: no embedding and no LLM matching, top_n_intents 1.", [
                ("embedding", "view:optional_EmbeddingMatcherConfig",
                 "embedding matching settings (present: enabled)"),
                ("llm", "view:optional_LlmMatcherConfig", "LLM matching settings (present: enabled)"),
                ("top_n_intents", "int32", "most intents one match returns"),
            ], _MATCHER_H),
    *record("IntentMatcherCreationConfig", "velkara::IntentMatcherCreationConfig",
            "A new record: the matcher settings' defaults and no compiled intents.", [
                ("matcher_config", "view:IntentMatcherConfig", "matcher settings"),
                ("compiled_intents", "view:vector_CompiledIntent", "compiled intents"),
            ], _MATCHER_H),
    # Factories and clients.
    new_row("IntentCompilerFactory", "velkara::IntentCompilerFactory", "A new factory."),
    delete_row("IntentCompilerFactory", "velkara::IntentCompilerFactory"),
    _op("velkara_IntentCompilerFactory_CreateIntentCompiler",
        "new:StatusOr_IntentCompilerInterface", (Arg("factory", "handle:IntentCompilerFactory"),),
        OPS + "SharedResult({factory}->CreateIntentCompiler())",
        "A box: a new compiler that normalises phrases and embeds nothing."),
    _op("velkara_IntentCompilerFactory_CreateIntentCompiler_std_shared_ptr_Sl_velkara_"
        "TextEmbedderInterface_SS_const_Sg_", "new:StatusOr_IntentCompilerInterface",
        (Arg("factory", "handle:IntentCompilerFactory"), _EMBEDDER),
        OPS + "CreateIntentCompiler(*{factory}, {embedder})",
        "A box: a new compiler that also embeds the phrases with one more share of the embedder, "
        "or InvalidArgument \"Embedder is required\" when the holder holds none."),
    new_row("IntentMatcherFactory", "velkara::IntentMatcherFactory", "A new factory."),
    delete_row("IntentMatcherFactory", "velkara::IntentMatcherFactory"),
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
        "Client(*{self}).CompileIntents(*{intents}))",
        "A box: one compiled intent per intent, in order, or why not (\"Cannot normalize empty "
        "text\"). Blocks while the phrases are embedded."),
    delete_row("IntentCompilerInterface", "std::shared_ptr<velkara::IntentCompilerInterface>"),
    _op("velkara_IntentMatcherInterface_MatchIntents", "new:StatusOr_vector_IntentMatch",
        (Arg("self", "handle:IntentMatcherInterface"), Arg("query", "text")),
        OPS + "MatchIntents(" + OPS + "Client(*{self}), " + OPS + "TextArg({query}))",
        "A box: the intents the query expresses under the creation-time settings, at most "
        "top_n_intents, or why not. Blocks while the query is embedded or the LLM answers."),
    delete_row("IntentMatcherInterface", "std::shared_ptr<velkara::IntentMatcherInterface>"),
    # Entities.
    *record("DictionaryRule", "velkara::DictionaryRule",
            "A new record: empty name and display name, no synonyms.", [
                ("name", "text", "rule name"),
                ("display_name", "text", "main surface form"),
                ("synonyms", "view:vector_string", "further surface forms"),
            ], _NER_H),
    *record("Entity", "velkara::Entity", "A new record: empty name, no rules.", [
        ("name", "text", "entity name"),
        ("rules", "view:vector_DictionaryRule", "rules"),
    ], _NER_H),
    *record("EntityMatch", "velkara::EntityMatch", "A new record: empty texts.", [
        ("entity_name", "text", "entity name"),
        ("rule_name", "text", "rule name"),
        ("text", "text", "matched text"),
    ], _NER_H),
    *record("NERCreationConfig", "velkara::NERCreationConfig", "A new record: no entities.", [
        ("entities", "view:vector_Entity", "entities"),
    ], _NER_H),
    new_row("NERFactory", "velkara::NERFactory", "A new factory."),
    delete_row("NERFactory", "velkara::NERFactory"),
    _op("velkara_NERFactory_CreateNER", "new:StatusOr_NERInterface",
        (Arg("config", "handle:NERCreationConfig"),),
        OPS + "SharedResult(velkara::NERFactory::CreateNER(*{config}))",
        "A box: a recogniser over every entity's rules (one that finds nothing without entities), "
        "or why its pattern cannot be built."),
    _op("velkara_NERInterface_ExtractEntities", "new:StatusOr_vector_EntityMatch",
        (Arg("self", "handle:NERInterface"), Arg("text", "text")),
        "new absl::StatusOr<std::vector<velkara::EntityMatch>>(" + OPS +
        "Client(*{self}).ExtractEntities(" + OPS + "TextArg({text})))",
        "A box: one match per rule word found, left to right."),
    delete_row("NERInterface", "std::shared_ptr<velkara::NERInterface>"),
]

"""Knowledge: records and collections, the retrieval, compilation and creation settings, the three
factories (the export called fixes the knowledge configuration's alternative), the knowledge
client and the retriever."""

from schema import (MODEL_H, OPS, Arg, Export, Kind, Nested, Text, Value, delete_row,
                    object_rows, record_rows)

_RECORDS_H = ("library/primitives/knowledge/knowledge_records.h",)
_FACTORIES_H = ("library/primitives/knowledge/knowledge_factory.h",
                "library/primitives/knowledge/knowledge_collection_factory.h",
                "library/primitives/knowledge/knowledge_retriever_factory.h")
_OPS_H = ("bindings/runtime/knowledge_ops.h",) + MODEL_H

# A record that lends its first member as a view (and that member its own first member) has that
# view at its own address: its handle is also accepted as the member's kind.
KINDS = [
    Kind(word, "velkara::" + word, _RECORDS_H, doc=doc, bases=bases)
    for word, doc, bases in (
        ("RetrievalConfig", "retrieval settings", ()),
        ("KnowledgeGetConfig", "knowledge retrieval settings", ("RetrievalConfig",)),
        ("ParsingConfig", "document chunking limits", ()),
        ("KnowledgeCompileConfig", "knowledge compilation settings", ("ParsingConfig",)),
        ("LocalKnowledgeConfig", "local knowledge settings",
         ("KnowledgeGetConfig", "RetrievalConfig")),
        ("RemoteKnowledgeConfig", "remote knowledge settings",
         ("KnowledgeCompileConfig", "ParsingConfig")),
        ("File", "a document to compile", ("vector_char",)),
        ("Content", "raw bytes", ("vector_char",)),
    )
] + [
    Kind(word, "velkara::" + word, _FACTORIES_H, doc=doc) for word, doc in (
        ("KnowledgeFactory", "knowledge factory"),
        ("KnowledgeCollectionFactory", "knowledge collection factory"),
        ("KnowledgeRetrieverFactory", "knowledge retriever factory"),
    )
]


_KNOWLEDGE = Arg("self", "handle:KnowledgeInterface")
_ID = Arg("knowledge_id", "text")
_TEXTS_BOX = "new absl::StatusOr<std::vector<std::string>>("


def _create_knowledge(name, config_kind, index, doc):
    return Export(name, "new:StatusOr_KnowledgeInterface",
                  (Arg("factory", "handle:KnowledgeFactory"),
                   Arg("embedder", "handle:optional_TextEmbedderInterface"),
                   Arg("config", "handle:" + config_kind)),
                  OPS + "ShareResult({factory}->CreateKnowledge(*{embedder}, "
                  f"velkara::KnowledgeCreationConfig(std::in_place_index<{index}>, *{{config}})))",
                  doc, headers=_OPS_H)


EXPORTS = [
    *record_rows("KnowledgeRecord", "A new record: empty text, embedding and metadata.",
             Text("text", "text"), Nested("embedding", "vector_float", "embedding"),
             Nested("metadata", "vector_string", "metadata")),
    *record_rows("KnowledgeCollection", "A new empty collection.",
             Nested("knowledge_records", "vector_KnowledgeRecord", "records")),
    *record_rows("RetrievalConfig", "A new record: threshold 0.5, top_k 10.",
             Value("threshold", "float", "float", "lowest score returned"),
             Value("top_k", "int32", "int32_t", "most records returned")),
    *record_rows("File", "A new record: no content, type 0 (which compilation refuses).",
             Nested("content", "vector_char", "content"),
             Value("type", "int32", "velkara::File::Type", "file type (1 plain text)")),
    *record_rows("Content", "A new record: no bytes.", Nested("bytes", "vector_char", "bytes")),
    *record_rows("KnowledgeGetConfig", "A new record: threshold 0.5, top_k 10.",
             Nested("retrieval_config", "RetrievalConfig", "retrieval settings")),
    *record_rows("ParsingConfig", "A new record: both limits 0.",
             Value("max_chars_per_chunk", "int32", "int32_t", "most bytes per chunk"),
             Value("max_chunks_per_document", "int32", "int32_t", "most chunks per document")),
    *record_rows("KnowledgeCompileConfig", "A new record: both chunking limits 0.",
             Nested("parsing_config", "ParsingConfig", "chunking limits")),
    *record_rows("LocalKnowledgeConfig", "A new record with the default settings.",
             Nested("knowledge_get_config", "KnowledgeGetConfig", "retrieval settings"),
             Nested("knowledge_compile_config", "KnowledgeCompileConfig",
                     "compilation settings")),
    *record_rows("RemoteKnowledgeConfig", "A new record: default compilation settings, empty API key.",
             Nested("knowledge_compile_config", "KnowledgeCompileConfig",
                     "compilation settings"),
             Text("api_key", "API key")),
    # Factories.
    *object_rows("KnowledgeFactory", "A new knowledge factory."),
    _create_knowledge(
        "velkara_KnowledgeFactory_CreateKnowledge_std_optional_Sl_std_shared_ptr_Sl_velkara_"
        "TextEmbedderInterface_SS_const_Sg__Sg__rcvelkara_LocalKnowledgeConfig",
        "LocalKnowledgeConfig", 0,
        "A new box: a holder of local knowledge over the optional's embedder and a copy of the "
        "record, or why not (\"Embedder is required for Knowledge creation!\")."),
    _create_knowledge(
        "velkara_KnowledgeFactory_CreateKnowledge_std_optional_Sl_std_shared_ptr_Sl_velkara_"
        "TextEmbedderInterface_SS_const_Sg__Sg__rcvelkara_RemoteKnowledgeConfig",
        "RemoteKnowledgeConfig", 1,
        "A new box: a holder of a client of the remote knowledge service over a copy of the "
        "record, or why not (\"Velkara API key is empty!\"); the embedder is not used."),
    *object_rows("KnowledgeCollectionFactory", "A new knowledge collection factory."),
    Export("velkara_KnowledgeCollectionFactory_CreateKnowledgeCollection",
           "new:KnowledgeCollection",
           (Arg("factory", "handle:KnowledgeCollectionFactory"),
            Arg("embedder", "holder?:TextEmbedderInterface"), Arg("texts", "handle:vector_string")),
           OPS + "NewKnowledgeCollection(*{factory}, {embedder}, *{texts})",
           "A new collection: one record per text, in order, with its embedding. A failure (also "
           "NULL or an empty holder as the embedder) gives an empty collection and logs ERROR "
           "with the failure.", headers=_OPS_H),
    *object_rows("KnowledgeRetrieverFactory", "A new knowledge retriever factory."),
    Export("velkara_KnowledgeRetrieverFactory_CreateKnowledgeRetriever",
           "new:StatusOr_KnowledgeRetrieverInterface",
           (Arg("factory", "handle:KnowledgeRetrieverFactory"),
            Arg("embedder", "holder?:TextEmbedderInterface")),
           OPS + "ShareResult({factory}->CreateKnowledgeRetriever(" + OPS +
           "SharedOrEmpty({embedder})))",
           "A new box: a holder of a retriever over the embedder (NULL: empty), or why not "
           "(\"Embedder is required\").", headers=_OPS_H),
    # Clients.
    Export("velkara_KnowledgeInterface_GetKnowledge", "new:StatusOr_vector_string",
           (_KNOWLEDGE, Arg("knowledge_ids", "handle:vector_string"),
            Arg("events", "handle:vector_Event")),
           _TEXTS_BOX + OPS + "Held({self}).GetKnowledge(velkara::KnowledgeGetInput{"
           "*{knowledge_ids}, *{events}}))",
           "A new box: the texts of the named knowledge relevant to the last utterance, or why "
           "not.", headers=_OPS_H),
    Export("velkara_KnowledgeInterface_CompileKnowledge_rcstd_string_rcstd_vector_Sl_std_string_"
           "Sg_", "new:StatusOr_vector_string",
           (_KNOWLEDGE, _ID, Arg("records", "handle:vector_string")),
           _TEXTS_BOX + OPS + "Held({self}).CompileKnowledge(" + OPS + "TextArg({knowledge_id}), "
           "*{records}))",
           "A new box: the texts now stored under the id, or why not.", headers=_OPS_H),
    Export("velkara_KnowledgeInterface_CompileKnowledge_rcstd_string_cstd_vector_Sl_char_Sg__"
           "ceType", "new:StatusOr_vector_string",
           (_KNOWLEDGE, _ID, Arg("content", "handle:vector_char"), Arg("type", "int32")),
           _TEXTS_BOX + OPS + "Held({self}).CompileKnowledge(" + OPS + "TextArg({knowledge_id}), "
           "velkara::File{*{content}, static_cast<velkara::File::Type>({type})}))",
           "A new box: the chunks cut from the document (type 1 plain text) and stored under "
           "the id, or why not.", headers=_OPS_H),
    Export("velkara_KnowledgeInterface_RemoveKnowledge", "new:Status", (_KNOWLEDGE, _ID),
           "new absl::Status(" + OPS + "Held({self}).RemoveKnowledge(" + OPS +
           "TextArg({knowledge_id})))",
           "A new status box: OK, or why the id could not be removed.", headers=_OPS_H),
    delete_row("KnowledgeInterface", "std::shared_ptr<velkara::KnowledgeInterface>"),
    Export("velkara_KnowledgeRetrieverInterface_RetrieveKnowledge", "new:StatusOr_vector_string",
           (Arg("self", "handle:KnowledgeRetrieverInterface"),
            Arg("config", "handle:RetrievalConfig"),
            Arg("collections", "handle:vector_KnowledgeCollection"),
            Arg("events", "handle:vector_Event")),
           OPS + "RetrieveKnowledge(" + OPS + "Held({self}), *{config}, *{collections}, "
           "*{events})",
           "A new box: the texts of the best records of all the collections for the last "
           "utterance, or why not.", headers=_OPS_H),
    delete_row("KnowledgeRetrieverInterface",
               "std::shared_ptr<velkara::KnowledgeRetrieverInterface>"),
]

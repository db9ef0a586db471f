// Knowledge as a host uses it: the records, the refusals in the boxes, the collection factory's
// failures, retrieval, and local knowledge on the tiny embedding model.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "bindings/host_for_testing.h"
#include "bindings/kinds.h"
#include "bindings/velkara.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/primitives/events/event.h"
#include "library/primitives/knowledge/knowledge_records.h"
#include "tests/fakes/deterministic_embedder.h"
#include "tests/support/log_capture.h"
#include "tools/tiny_models/tiny_llm.h"

namespace velkara::bindings {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Texts = absl::StatusOr<std::vector<std::string>>;

// Wraps a shared embedder in a host holder tagged with kind::TextEmbedderInterface. An empty
// shared_ptr still gives a holder, one that holds no embedder. Holders are freed with
// velkara_TextEmbedderInterface_delete.
void* EmbedderHolder(std::shared_ptr<TextEmbedderInterface> embedder) {
  return HostHolder(std::move(embedder), kind::TextEmbedderInterface);
}

// The texts of a box (empty and the status text when it failed); the box is freed.
std::vector<std::string> TakeTexts(void* box, std::string* status = nullptr) {
  // The box is read directly as an absl::StatusOr of strings and copied, and its status text is
  // taken, before the box is freed below.
  const Texts texts = *static_cast<Texts*>(box);
  if (status != nullptr) *status = StatusText(velkara_StatusOr_vector_string_status(box));
  velkara_StatusOr_vector_string_delete(box);
  // A failed box gives an empty list, so callers that need to tell failure apart from an empty
  // result also ask for the status.
  return texts.ok() ? *texts : std::vector<std::string>{};
}

TEST(KnowledgeRecordsTest, NewRecordsHoldTheirDefaults) {
  void* retrieval = velkara_RetrievalConfig_new();
  void* get = velkara_KnowledgeGetConfig_new();
  void* parsing = velkara_ParsingConfig_new();
  void* compile = velkara_KnowledgeCompileConfig_new();
  void* local = velkara_LocalKnowledgeConfig_new();
  void* remote = velkara_RemoteKnowledgeConfig_new();
  void* file = velkara_File_new();
  void* content = velkara_Content_new();
  void* record = velkara_KnowledgeRecord_new();
  void* collection = velkara_KnowledgeCollection_new();

  // The retrieval defaults, threshold 0.5 and top_k 10, hold for a standalone record and for the
  // records nested in a get config and in a local knowledge config.
  for (void* r : {retrieval, velkara_KnowledgeGetConfig_retrieval_config_get(get),
                  velkara_KnowledgeGetConfig_retrieval_config_get(
                      velkara_LocalKnowledgeConfig_knowledge_get_config_get(local))}) {
    EXPECT_FLOAT_EQ(velkara_RetrievalConfig_threshold_get(r), 0.5f);
    EXPECT_EQ(velkara_RetrievalConfig_top_k_get(r), 10);
  }
  // The chunking limits start at 0 wherever a parsing config appears, including inside the local
  // and remote configs.
  for (void* p : {parsing, velkara_KnowledgeCompileConfig_parsing_config_get(compile),
                  velkara_KnowledgeCompileConfig_parsing_config_get(
                      velkara_LocalKnowledgeConfig_knowledge_compile_config_get(local)),
                  velkara_KnowledgeCompileConfig_parsing_config_get(
                      velkara_RemoteKnowledgeConfig_knowledge_compile_config_get(remote))}) {
    EXPECT_EQ(velkara_ParsingConfig_max_chars_per_chunk_get(p), 0);
    EXPECT_EQ(velkara_ParsingConfig_max_chunks_per_document_get(p), 0);
  }
  // A new file has type 0, which compilation refuses as unsupported further below.
  EXPECT_EQ(velkara_File_type_get(file), 0);
  EXPECT_EQ(velkara_vector_char_size(velkara_File_content_get(file)), 0u);
  EXPECT_EQ(velkara_vector_char_size(velkara_Content_bytes_get(content)), 0u);
  // A new remote config has an empty API key, which the remote factory call below refuses.
  EXPECT_EQ(TakeText(velkara_RemoteKnowledgeConfig_api_key_get(remote)), "");
  EXPECT_EQ(TakeText(velkara_KnowledgeRecord_text_get(record)), "");
  EXPECT_EQ(velkara_vector_float_size(velkara_KnowledgeRecord_embedding_get(record)), 0u);
  EXPECT_EQ(velkara_vector_string_size(velkara_KnowledgeRecord_metadata_get(record)), 0u);
  EXPECT_EQ(velkara_vector_KnowledgeRecord_size(
                velkara_KnowledgeCollection_knowledge_records_get(collection)),
            0u);

  // Nested setters copy: changing the source afterwards leaves the record as it was.
  velkara_RetrievalConfig_top_k_set(retrieval, 3);
  velkara_KnowledgeGetConfig_retrieval_config_set(get, retrieval);
  // Changing the source to 4 after the set leaves the nested copy at 3.
  velkara_RetrievalConfig_top_k_set(retrieval, 4);
  EXPECT_EQ(velkara_RetrievalConfig_top_k_get(velkara_KnowledgeGetConfig_retrieval_config_get(get)),
            3);
  velkara_KnowledgeRecord_text_set(record, "fact");
  // push_back copies the record. Clearing its text with NULL afterwards therefore empties only the
  // host's record, while the collection's copy keeps "fact".
  velkara_vector_KnowledgeRecord_push_back(
      velkara_KnowledgeCollection_knowledge_records_get(collection), record);
  velkara_KnowledgeRecord_text_set(record, nullptr);
  EXPECT_EQ(TakeText(velkara_KnowledgeRecord_text_get(record)), "");
  EXPECT_EQ(TakeText(velkara_KnowledgeRecord_text_get(velkara_vector_KnowledgeRecord_get(
                velkara_KnowledgeCollection_knowledge_records_get(collection), 0))),
            "fact");

  velkara_RetrievalConfig_delete(retrieval);
  velkara_KnowledgeGetConfig_delete(get);
  velkara_ParsingConfig_delete(parsing);
  velkara_KnowledgeCompileConfig_delete(compile);
  velkara_LocalKnowledgeConfig_delete(local);
  velkara_RemoteKnowledgeConfig_delete(remote);
  velkara_File_delete(file);
  velkara_Content_delete(content);
  velkara_KnowledgeRecord_delete(record);
  velkara_KnowledgeCollection_delete(collection);
}

// The refusal of a failed knowledge box; the box is freed.
std::string KnowledgeRefusal(void* box) {
  // Expects failure and takes the status text before the box is freed, so the caller gets only the
  // text.
  EXPECT_FALSE(velkara_StatusOr_KnowledgeInterface_ok(box));
  std::string text = StatusText(velkara_StatusOr_KnowledgeInterface_status(box));
  velkara_StatusOr_KnowledgeInterface_delete(box);
  return text;
}

TEST(KnowledgeFactoryTest, RefusalsArriveInTheBox) {
  void* factory = velkara_KnowledgeFactory_new();
  void* local = velkara_LocalKnowledgeConfig_new();
  void* remote = velkara_RemoteKnowledgeConfig_new();
  // Two ways of giving no embedder: an optional without a value, and an optional holding a NULL
  // holder. Both get the same refusal below.
  void* no_embedder = velkara_optional_TextEmbedderInterface_new();
  void* empty_embedder =
      velkara_optional_TextEmbedderInterface_new_rcstd_shared_ptr_Sl_velkara_TextEmbedderInterface_SS_const_Sg_(
          nullptr);
  for (void* optional : {no_embedder, empty_embedder}) {
    EXPECT_EQ(
        KnowledgeRefusal(
            velkara_KnowledgeFactory_CreateKnowledge_std_optional_Sl_std_shared_ptr_Sl_velkara_TextEmbedderInterface_SS_const_Sg__Sg__rcvelkara_LocalKnowledgeConfig(
                factory, optional, local)),
        "INVALID_ARGUMENT: Embedder is required for Knowledge creation!");
  }
  // With a new remote config and no embedder at all, the refusal names the empty key.
  EXPECT_EQ(
      KnowledgeRefusal(
          velkara_KnowledgeFactory_CreateKnowledge_std_optional_Sl_std_shared_ptr_Sl_velkara_TextEmbedderInterface_SS_const_Sg__Sg__rcvelkara_RemoteKnowledgeConfig(
              factory, no_embedder, remote)),
      "INVALID_ARGUMENT: Velkara API key is empty!");

  void* retrievers = velkara_KnowledgeRetrieverFactory_new();
  // The retriever factory refuses a NULL holder inside a non-null box.
  void* box = velkara_KnowledgeRetrieverFactory_CreateKnowledgeRetriever(retrievers, nullptr);
  EXPECT_EQ(StatusText(velkara_StatusOr_KnowledgeRetrieverInterface_status(box)),
            "INVALID_ARGUMENT: Embedder is required");
  velkara_StatusOr_KnowledgeRetrieverInterface_delete(box);

  velkara_KnowledgeRetrieverFactory_delete(retrievers);
  velkara_optional_TextEmbedderInterface_delete(no_embedder);
  velkara_optional_TextEmbedderInterface_delete(empty_embedder);
  velkara_RemoteKnowledgeConfig_delete(remote);
  velkara_LocalKnowledgeConfig_delete(local);
  velkara_KnowledgeFactory_delete(factory);
}

// Local knowledge over `embedder`; the box's holder is returned.
void* LocalKnowledge(void* embedder_holder) {
  // Builds local knowledge over `embedder_holder` with a new config. The config, the optional and
  // the factory are freed before returning, so the knowledge outlives them. The holder stays with
  // the caller, who frees it after the knowledge.
  void* factory = velkara_KnowledgeFactory_new();
  void* local = velkara_LocalKnowledgeConfig_new();
  void* optional =
      velkara_optional_TextEmbedderInterface_new_rcstd_shared_ptr_Sl_velkara_TextEmbedderInterface_SS_const_Sg_(
          embedder_holder);
  void* box =
      velkara_KnowledgeFactory_CreateKnowledge_std_optional_Sl_std_shared_ptr_Sl_velkara_TextEmbedderInterface_SS_const_Sg__Sg__rcvelkara_LocalKnowledgeConfig(
          factory, optional, local);
  EXPECT_TRUE(velkara_StatusOr_KnowledgeInterface_ok(box));
  void* knowledge = velkara_StatusOr_KnowledgeInterface_value(box);
  velkara_StatusOr_KnowledgeInterface_delete(box);
  velkara_optional_TextEmbedderInterface_delete(optional);
  velkara_LocalKnowledgeConfig_delete(local);
  velkara_KnowledgeFactory_delete(factory);
  return knowledge;
}

TEST(KnowledgeInterfaceTest, CompilationAndRemovalRefusals) {
  void* embedder = EmbedderHolder(std::make_shared<testing::DeterministicEmbedder>());
  void* knowledge = LocalKnowledge(embedder);
  // The nine characters "One. Two." are used with type 1 in the last case, where only the chunking
  // limits refuse them.
  std::vector<char> content = {'O', 'n', 'e', '.', ' ', 'T', 'w', 'o', '.'};
  std::vector<char> empty;
  struct Case {
    std::vector<char>* content;
    int type;
    std::string refusal;
  };
  // Each case yields no texts. The status is matched by substring, which for the last case checks
  // only its code.
  for (const Case& c : std::vector<Case>{
           {&content, 0, "INVALID_ARGUMENT: Unsupported file type!"},
           {&empty, 1, "INVALID_ARGUMENT: File content is empty!"},
           // The chunking limits of a new record are 0 and 0: no chunk fits.
           {&content, 1, "RESOURCE_EXHAUSTED"},
       }) {
    std::string status;
    EXPECT_THAT(
        TakeTexts(
            velkara_KnowledgeInterface_CompileKnowledge_rcstd_string_cstd_vector_Sl_char_Sg__ceType(
                knowledge, "knowledge/doc", c.content, c.type),
            &status),
        IsEmpty());
    EXPECT_THAT(status, HasSubstr(c.refusal));
  }
  // Removing an id that was never compiled fails with NOT_FOUND naming the id. The status is a
  // separate object, freed with velkara_Status_delete.
  void* removed = velkara_KnowledgeInterface_RemoveKnowledge(knowledge, "knowledge/never");
  EXPECT_FALSE(velkara_Status_ok(removed));
  EXPECT_THAT(TakeText(velkara_Status_ToString(removed)),
              HasSubstr("NOT_FOUND: KnowledgeCollection with id [knowledge/never] not found!"));
  velkara_Status_delete(removed);

  // The knowledge is freed before the embedder holder it was built over.
  velkara_KnowledgeInterface_delete(knowledge);
  velkara_TextEmbedderInterface_delete(embedder);
}

TEST(KnowledgeCollectionFactoryTest, EmbedsInOrderAndReportsFailuresAsErrors) {
  auto embedder = std::make_shared<testing::DeterministicEmbedder>(4);
  void* holder = EmbedderHolder(embedder);
  void* empty_holder = EmbedderHolder(nullptr);
  void* factory = velkara_KnowledgeCollectionFactory_new();
  std::vector<std::string> texts = {"a", "b", "c"};

  // The result is one record per text, in input order, each with the embedder's derived vector and
  // no metadata.
  void* collection =
      velkara_KnowledgeCollectionFactory_CreateKnowledgeCollection(factory, holder, &texts);
  // The returned pointer is read directly as a KnowledgeCollection to check its records.
  const auto& records = static_cast<KnowledgeCollection*>(collection)->knowledge_records;
  ASSERT_THAT(records, SizeIs(3));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].text, texts[i]);
    EXPECT_EQ(records[i].embedding, embedder->Derived(texts[i]));
    EXPECT_THAT(records[i].metadata, IsEmpty());
  }
  velkara_KnowledgeCollection_delete(collection);

  // From here on, the embedder's calls fail with this status.
  embedder->FailWith(absl::UnavailableError("embedding service down"));
  struct Case {
    void* holder;
    std::string error;
  };
  // Failures do not give NULL. A failing embedder, a holder with no embedder and a NULL holder
  // each give a collection with no records and log exactly one error naming the cause.
  for (const Case& c : std::vector<Case>{{holder, "UNAVAILABLE: embedding service down"},
                                         {empty_holder, "holds no embedder"},
                                         {nullptr, "holds no embedder"}}) {
    // A fresh capture per case, so Errors sees only the logs of that one call.
    testing::LogCapture log;
    void* empty =
        velkara_KnowledgeCollectionFactory_CreateKnowledgeCollection(factory, c.holder, &texts);
    ASSERT_NE(empty, nullptr);
    EXPECT_THAT(static_cast<KnowledgeCollection*>(empty)->knowledge_records, IsEmpty());
    ASSERT_THAT(Errors(log), SizeIs(1));
    EXPECT_THAT(Errors(log)[0], HasSubstr(c.error));
    velkara_KnowledgeCollection_delete(empty);
  }

  velkara_KnowledgeCollectionFactory_delete(factory);
  velkara_TextEmbedderInterface_delete(holder);
  velkara_TextEmbedderInterface_delete(empty_holder);
}

// Builds a history of one event: the player saying `utterance`.
std::vector<Event> Speech(const std::string& utterance) {
  return {Event{AgentSpeech{"player", utterance}}};
}

TEST(KnowledgeRetrieverTest, RetrievesOverTheHostsCollectionsInOrder) {
  auto embedder = std::make_shared<testing::DeterministicEmbedder>(2);
  // Fixes the embedding of "question", the utterance the retrievals below use as their query.
  embedder->Set("question", {1.0f, 0.0f});
  void* holder = EmbedderHolder(embedder);
  void* factory = velkara_KnowledgeRetrieverFactory_new();
  void* box = velkara_KnowledgeRetrieverFactory_CreateKnowledgeRetriever(factory, holder);
  ASSERT_TRUE(velkara_StatusOr_KnowledgeRetrieverInterface_ok(box));
  void* retriever = velkara_StatusOr_KnowledgeRetrieverInterface_value(box);
  velkara_StatusOr_KnowledgeRetrieverInterface_delete(box);
  void* config = velkara_RetrievalConfig_new();

  // The first collection holds "near" and "far", the second holds "nearest". With the default
  // config, "far" is left out, and the rest come back best first across collections, so "nearest"
  // from the second collection precedes "near" from the first.
  std::vector<KnowledgeCollection> collections = {
      {{{"near", {0.9f, 0.0f}}, {"far", {0.1f, 0.0f}}}},
      {{{"nearest", {1.0f, 0.0f}}}},
  };
  std::vector<KnowledgeCollection> none;
  const std::vector<Event> question = Speech("question");
  // An action carries no utterance, so retrieval over this history is refused.
  const std::vector<Event> silent = {Event{AgentAction{}}};
  std::string status;
  EXPECT_THAT(TakeTexts(velkara_KnowledgeRetrieverInterface_RetrieveKnowledge(
                  retriever, config, &collections, const_cast<std::vector<Event>*>(&question))),
              ElementsAre("nearest", "near"));
  EXPECT_THAT(TakeTexts(velkara_KnowledgeRetrieverInterface_RetrieveKnowledge(
                  retriever, config, &none, const_cast<std::vector<Event>*>(&question))),
              IsEmpty());
  // Only the status matters here; the empty list is dropped.
  TakeTexts(velkara_KnowledgeRetrieverInterface_RetrieveKnowledge(
                retriever, config, &none, const_cast<std::vector<Event>*>(&silent)),
            &status);
  EXPECT_EQ(status, "INVALID_ARGUMENT: No utterance found in the history");
  // The host's collections are read, not taken.
  EXPECT_THAT(collections[0].knowledge_records, SizeIs(2));

  velkara_RetrievalConfig_delete(config);
  velkara_KnowledgeRetrieverInterface_delete(retriever);
  velkara_KnowledgeRetrieverFactory_delete(factory);
  velkara_TextEmbedderInterface_delete(holder);
}

TEST(KnowledgeInterfaceTest, CompiledTextsAreFoundForTheirUtteranceOnTheTinyModel) {
  // A tiny embedding model is written to the test's temporary directory and then loaded through
  // the exported embedder factory.
  const std::string model = ::testing::TempDir() + "/bindings_knowledge_embedding.gguf";
  velkara::testing::TinyLlmOptions options;
  options.kind = velkara::testing::TinyLlmKind::kEmbedding;
  ASSERT_TRUE(velkara::testing::MakeTinyLlm(model, options).ok());
  void* embedders = velkara_TextEmbedderFactory_new();
  void* local = velkara_LocalTextEmbedderConfig_new();
  velkara_LocalTextEmbedderConfig_model_path_set(local, model.c_str());
  void* box = velkara_TextEmbedderFactory_CreateTextEmbedder_rcvelkara_LocalTextEmbedderConfig(
      embedders, local);
  ASSERT_TRUE(velkara_StatusOr_TextEmbedderInterface_ok(box));
  // The embedder is taken before its box is freed and lives until the end of the test, after the
  // knowledge built on it is freed.
  void* embedder = velkara_StatusOr_TextEmbedderInterface_value(box);
  velkara_StatusOr_TextEmbedderInterface_delete(box);
  void* knowledge = LocalKnowledge(embedder);

  std::vector<std::string> texts = {"The shop opens at nine.", "Dragons guard the northern pass.",
                                    "Bread costs two coins."};
  // Compiling plain texts returns them as compiled, equal to the input and in the same order.
  EXPECT_EQ(
      TakeTexts(
          velkara_KnowledgeInterface_CompileKnowledge_rcstd_string_rcstd_vector_Sl_std_string_Sg_(
              knowledge, "knowledge/lore", &texts)),
      texts);
  std::vector<std::string> ids = {"knowledge/lore"};
  std::vector<Event> events = Speech(texts[1]);
  // The check uses Contains rather than an exact list: the query is the second text itself, and
  // other texts may also pass the threshold.
  EXPECT_THAT(TakeTexts(velkara_KnowledgeInterface_GetKnowledge(knowledge, &ids, &events)),
              Contains(texts[1]));
  std::vector<std::string> unknown = {"knowledge/other"};
  std::string status;
  // Asking for an id that was never compiled fails the whole call, and the status names the id.
  TakeTexts(velkara_KnowledgeInterface_GetKnowledge(knowledge, &unknown, &events), &status);
  EXPECT_THAT(status, HasSubstr("KnowledgeCollection with id [knowledge/other] not found"));

  // Removing the id compiled above succeeds.
  void* removed = velkara_KnowledgeInterface_RemoveKnowledge(knowledge, "knowledge/lore");
  EXPECT_TRUE(velkara_Status_ok(removed));
  velkara_Status_delete(removed);

  velkara_KnowledgeInterface_delete(knowledge);
  velkara_TextEmbedderInterface_delete(embedder);
  velkara_LocalTextEmbedderConfig_delete(local);
  velkara_TextEmbedderFactory_delete(embedders);
}

}  // namespace
}  // namespace velkara::bindings

// Intents, memory and safety through the C interface over real clients: the tiny generated
// embedding model and the remote LLM client, which answers from a loopback HTTP server.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "bindings/host_for_testing.h"
#include "bindings/velkara.h"
#include "gtest/gtest.h"
#include "library/embeddings/text_embedder/text_embedder_factory.h"
#include "library/llm/llm_factory.h"
#include "library/primitives/knowledge/knowledge_records.h"
#include "library/primitives/memory/dialogue_for_testing.h"
#include "tests/fakes/loopback_http_server.h"
#include "tests/fakes/loopback_llm_endpoint.h"
#include "tools/tiny_models/tiny_llm.h"

namespace velkara::bindings {
namespace {

// Runs the intent compiler and matcher, memory and safety checker factories through the C
// interface with real clients. The suite fixture generates a tiny embedding model file once, loads
// an embedder from it and builds a remote LLM client, storing each as a heap shared-pointer holder
// because C functions take holder addresses. The base fixture's loopback server answers LLM calls
// from replies a test queues in advance. Helper functions assemble a one-intent list, compile it
// into a matcher config, and collect matches as name/score pairs. Each test first checks the
// refusals a factory or method gives for missing clients or inputs, then makes one successful
// call.
class PrimitivesLiveTest : public velkara::testing::LoopbackLlmEndpointTest {
 protected:
  // Runs once for the whole suite, so every test shares one model file and one pair of clients.
  static void SetUpTestSuite() {
    const std::string path =
        (std::filesystem::path(::testing::TempDir()) / "bindings_embedding.gguf").string();
    velkara::testing::TinyLlmOptions options;
    // Asks the tiny-model generator for an embedding model, which the local embedder factory then
    // loads from the same temp path.
    options.kind = velkara::testing::TinyLlmKind::kEmbedding;
    ASSERT_TRUE(velkara::testing::MakeTinyLlm(path, options).ok());
    auto embedder = TextEmbedderFactory().CreateTextEmbedder(LocalTextEmbedderConfig{path});
    ASSERT_TRUE(embedder.ok()) << embedder.status();
    // The holder lives on the heap, so it outlives this function; TearDownTestSuite deletes it.
    embedder_ = new std::shared_ptr<TextEmbedderInterface>(*std::move(embedder));
    // Only handed to factories: never called.
    auto llm = LLMFactory().CreateLLM(RemoteLLMConfig{"openai", "gpt", "key", {}});
    ASSERT_TRUE(llm.ok()) << llm.status();
    llm_ = new std::shared_ptr<LLMInterface>(*std::move(llm));
  }
  // Deleting the holders drops the suite's references to both clients.
  static void TearDownTestSuite() {
    delete embedder_;
    delete llm_;
  }

  // Holders as the host has them (addresses of shared references).
  static std::shared_ptr<TextEmbedderInterface>* embedder_;
  static std::shared_ptr<LLMInterface>* llm_;
};

// Null until SetUpTestSuite fills them in.
std::shared_ptr<TextEmbedderInterface>* PrimitivesLiveTest::embedder_ = nullptr;
std::shared_ptr<LLMInterface>* PrimitivesLiveTest::llm_ = nullptr;

// A vector of one intent "greet" with `phrases`.
void* Greeting(const std::vector<const char*>& phrases) {
  void* intents = velkara_vector_Intent_new();
  void* intent = velkara_Intent_new();
  velkara_Intent_name_set(intent, "greet");
  for (const char* phrase : phrases) {
    // Each phrase goes into the vector returned by phrases_get, so the intent itself gains the
    // phrases.
    velkara_vector_string_push_back(velkara_Intent_phrases_get(intent), phrase);
  }
  velkara_vector_Intent_push_back(intents, intent);
  // Only the vector is returned, so the intent handle is released here after the push.
  velkara_Intent_delete(intent);
  return intents;
}

// Compiles `intents` with `compiler_box`'s compiler into `config`'s compiled intents.
void CompileInto(void* compiler_box, void* intents, void* config) {
  // An ASSERT inside a void helper returns only from the helper, and the calling test carries on
  // after a failure.
  ASSERT_TRUE(velkara_StatusOr_IntentCompilerInterface_ok(compiler_box))
      << StatusText(velkara_StatusOr_IntentCompilerInterface_status(compiler_box));
  // The compiler handle taken from the box is deleted here, while the box itself stays with the
  // caller, who deletes it.
  void* compiler = velkara_StatusOr_IntentCompilerInterface_value(compiler_box);
  void* compiled = velkara_IntentCompilerInterface_CompileIntents(compiler, intents);
  ASSERT_TRUE(velkara_StatusOr_vector_CompiledIntent_ok(compiled));
  // The config receives the compiled vector through value_ref before the StatusOr holding it is
  // deleted.
  velkara_IntentMatcherCreationConfig_compiled_intents_set(
      config, velkara_StatusOr_vector_CompiledIntent_value_ref(compiled));
  velkara_StatusOr_vector_CompiledIntent_delete(compiled);
  velkara_IntentCompilerInterface_delete(compiler);
}

// The matches of `query` as (name, score) pairs.
std::vector<std::pair<std::string, float>> Match(void* matcher, const char* query) {
  void* box = velkara_IntentMatcherInterface_MatchIntents(matcher, query);
  // EXPECT rather than ASSERT, so a failed match still reaches the box's deletion and returns an
  // empty list.
  EXPECT_TRUE(velkara_StatusOr_vector_IntentMatch_ok(box))
      << StatusText(velkara_StatusOr_vector_IntentMatch_status(box));
  std::vector<std::pair<std::string, float>> found;
  if (velkara_StatusOr_vector_IntentMatch_ok(box)) {
    void* matches = velkara_StatusOr_vector_IntentMatch_value(box);
    for (std::uint64_t i = 0; i < velkara_vector_IntentMatch_size(matches); ++i) {
      void* match = velkara_vector_IntentMatch_get(matches, static_cast<int32_t>(i));
      found.emplace_back(TakeText(velkara_IntentMatch_intent_name_get(match)),
                         velkara_IntentMatch_score_get(match));
    }
    // The vector from value is a separate handle from the box and is deleted on its own.
    velkara_vector_IntentMatch_delete(matches);
  }
  velkara_StatusOr_vector_IntentMatch_delete(box);
  return found;
}

TEST_F(PrimitivesLiveTest, CompiledWithAndWithoutEmbedderAnExactPhraseScoresOne) {
  void* compilers = velkara_IntentCompilerFactory_new();
  void* matchers = velkara_IntentMatcherFactory_new();
  void* intents = Greeting({"Hello there!", "Good morning"});
  struct Case {
    const char* what;
    void* compiler_box;
    std::uint64_t embeddings;
  };
  // Without an embedder, compiling yields no phrase embeddings; with one, each of the two phrases
  // gets one, hence 0 and 2.
  const Case cases[] = {
      {"without embedder", velkara_IntentCompilerFactory_CreateIntentCompiler(compilers), 0},
      {"with embedder",
       velkara_IntentCompilerFactory_CreateIntentCompiler_std_shared_ptr_Sl_velkara_TextEmbedderInterface_SS_const_Sg_(
           compilers, embedder_),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* config = velkara_IntentMatcherCreationConfig_new();
    CompileInto(c.compiler_box, intents, config);
    void* compiled = velkara_IntentMatcherCreationConfig_compiled_intents_get(config);
    ASSERT_EQ(velkara_vector_CompiledIntent_size(compiled), 1u);
    void* first = velkara_vector_CompiledIntent_get(compiled, 0);
    // Normalization lowercases and drops punctuation: "Hello there!" becomes "hello there".
    EXPECT_EQ(TakeText(velkara_vector_string_get(
                  velkara_CompiledIntent_normalized_phrases_get(first), 0)),
              "hello there");
    EXPECT_EQ(velkara_vector_vector_float_size(velkara_CompiledIntent_phrase_embeddings_get(first)),
              c.embeddings);

    void* embedding = velkara_EmbeddingMatcherConfig_new();
    // A threshold of 2.0 leaves only the exact stage able to match, so both cases expect the same
    // results.
    velkara_EmbeddingMatcherConfig_similarity_threshold_set(embedding, 2.0f);
    // The embedding config goes into the optional held inside the creation config's matcher
    // config, and the handle is freed right after.
    velkara_optional_EmbeddingMatcherConfig_set_value(
        velkara_IntentMatcherConfig_embedding_get(
            velkara_IntentMatcherCreationConfig_matcher_config_get(config)),
        embedding);
    velkara_EmbeddingMatcherConfig_delete(embedding);
    void* box =
        velkara_IntentMatcherFactory_CreateIntentMatcher_std_shared_ptr_Sl_velkara_TextEmbedderInterface_SS_const_Sg__rcvelkara_IntentMatcherCreationConfig(
            matchers, embedder_, config);
    ASSERT_TRUE(velkara_StatusOr_IntentMatcherInterface_ok(box))
        << StatusText(velkara_StatusOr_IntentMatcherInterface_status(box));
    void* matcher = velkara_StatusOr_IntentMatcherInterface_value(box);
    // The matcher handle from value outlives the box; it is deleted separately at the end of the
    // case.
    velkara_StatusOr_IntentMatcherInterface_delete(box);
    // Equal up to case and punctuation: the exact stage answers.
    EXPECT_EQ(Match(matcher, "GOOD morning!!"),
              (std::vector<std::pair<std::string, float>>{{"greet", 1.0f}}));
    // No similarity reaches 2: nothing.
    EXPECT_TRUE(Match(matcher, "what is for dinner").empty());
    velkara_IntentMatcherInterface_delete(matcher);
    velkara_IntentMatcherCreationConfig_delete(config);
    // CompileInto deleted only the compiler, so each case still deletes its own compiler box.
    velkara_StatusOr_IntentCompilerInterface_delete(c.compiler_box);
  }
  velkara_vector_Intent_delete(intents);
  velkara_IntentMatcherFactory_delete(matchers);
  velkara_IntentCompilerFactory_delete(compilers);
}

// Configures both embedding and LLM matching, so creation also needs an LLM client.
TEST_F(PrimitivesLiveTest, MatcherWithBothClientsRefusesAnEmptyLlmHolder) {
  void* matchers = velkara_IntentMatcherFactory_new();
  void* config = velkara_IntentMatcherCreationConfig_new();
  void* matcher_config = velkara_IntentMatcherCreationConfig_matcher_config_get(config);
  void* embedding = velkara_EmbeddingMatcherConfig_new();
  velkara_optional_EmbeddingMatcherConfig_set_value(
      velkara_IntentMatcherConfig_embedding_get(matcher_config), embedding);
  void* llm = velkara_LlmMatcherConfig_new();
  velkara_optional_LlmMatcherConfig_set_value(velkara_IntentMatcherConfig_llm_get(matcher_config),
                                              llm);
  std::shared_ptr<LLMInterface> none;
  void* box =
      velkara_IntentMatcherFactory_CreateIntentMatcher_std_shared_ptr_Sl_velkara_TextEmbedderInterface_SS_const_Sg__std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg__rcvelkara_IntentMatcherCreationConfig(
          matchers, embedder_, &none, config);
  // A holder holding nothing is refused just as a missing client would be.
  EXPECT_EQ(StatusText(velkara_StatusOr_IntentMatcherInterface_status(box)),
            "INVALID_ARGUMENT: LLM client is required when LLM matching is configured.");
  velkara_StatusOr_IntentMatcherInterface_delete(box);

  // With both clients the matcher is made (an empty template is the built-in prompt); with no
  // compiled intents it refuses to match.
  box =
      velkara_IntentMatcherFactory_CreateIntentMatcher_std_shared_ptr_Sl_velkara_TextEmbedderInterface_SS_const_Sg__std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg__rcvelkara_IntentMatcherCreationConfig(
          matchers, embedder_, llm_, config);
  // Succeeds with the suite's LLM client; the config's compiled intents were never set, which is
  // why matching fails next.
  ASSERT_TRUE(velkara_StatusOr_IntentMatcherInterface_ok(box))
      << StatusText(velkara_StatusOr_IntentMatcherInterface_status(box));
  void* matcher = velkara_StatusOr_IntentMatcherInterface_value(box);
  void* matches = velkara_IntentMatcherInterface_MatchIntents(matcher, "hello");
  EXPECT_EQ(StatusText(velkara_StatusOr_vector_IntentMatch_status(matches)),
            "FAILED_PRECONDITION: No intents compiled. Initialize with valid compiled intents "
            "first.");
  velkara_StatusOr_vector_IntentMatch_delete(matches);
  velkara_IntentMatcherInterface_delete(matcher);
  velkara_StatusOr_IntentMatcherInterface_delete(box);
  // The LLM and embedding config handles were only read by set_value, so they are freed with the
  // rest at the end.
  velkara_LlmMatcherConfig_delete(llm);
  velkara_EmbeddingMatcherConfig_delete(embedding);
  velkara_IntentMatcherCreationConfig_delete(config);
  velkara_IntentMatcherFactory_delete(matchers);
}

TEST_F(PrimitivesLiveTest, MemoryNeedsBothClientsAndAnUtterance) {
  void* factory = velkara_MemoryFactory_new();
  void* rolling = velkara_RollingSummaryConfig_new();
  void* flash = velkara_FlashMemoryConfig_new();
  void* long_term = velkara_LongTermMemoryConfig_new();
  RetrievalConfig retrieval;
  // The LLM is checked first; a holder holding nothing is an empty reference like NULL.
  std::shared_ptr<LLMInterface> no_llm;
  struct Case {
    void* llm;
    void* embedder;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "INVALID_ARGUMENT: LLM is required for Memory creation!"},
      {&no_llm, embedder_, "INVALID_ARGUMENT: LLM is required for Memory creation!"},
      {llm_, nullptr, "INVALID_ARGUMENT: Embedder is required for Memory creation!"},
  };
  // Every refusal still returns a box, which is deleted each round.
  for (const Case& c : cases) {
    void* box = velkara_MemoryFactory_CreateMemory(factory, c.llm, c.embedder, rolling, flash,
                                                   long_term, &retrieval, false);
    EXPECT_EQ(StatusText(velkara_StatusOr_MemoryInterface_status(box)), c.expected);
    velkara_StatusOr_MemoryInterface_delete(box);
  }

  void* box = velkara_MemoryFactory_CreateMemory(factory, llm_, embedder_, rolling, flash,
                                                 long_term, &retrieval, true);
  ASSERT_TRUE(velkara_StatusOr_MemoryInterface_ok(box))
      << StatusText(velkara_StatusOr_MemoryInterface_status(box));
  void* memory = velkara_StatusOr_MemoryInterface_value(box);
  void* events = velkara_vector_Event_new();
  void* snapshot = velkara_MemorySnapshot_new();
  // The event list is empty, so no utterance exists and GetMemory refuses.
  void* texts = velkara_MemoryInterface_GetMemory(memory, events, snapshot);
  EXPECT_EQ(StatusText(velkara_StatusOr_vector_string_status(texts)),
            "INVALID_ARGUMENT: No utterance found in the history");
  velkara_StatusOr_vector_string_delete(texts);

  // With an utterance: the summary (asked for at creation) is the one text an empty memory has.
  void* event = velkara_Event_new();
  // The utterance is set on the event's speech part before the event is pushed into the list.
  velkara_AgentSpeech_utterance_set(velkara_Event_speech(event), "do you remember me");
  velkara_vector_Event_push_back(events, event);
  velkara_RollingSummary_summarized_text_set(velkara_MemorySnapshot_rolling_summary_get(snapshot),
                                             "they met at the station");
  texts = velkara_MemoryInterface_GetMemory(memory, events, snapshot);
  ASSERT_TRUE(velkara_StatusOr_vector_string_ok(texts))
      << StatusText(velkara_StatusOr_vector_string_status(texts));
  void* list = velkara_StatusOr_vector_string_value(texts);
  // A memory that has stored nothing yet returns just the summary text from the snapshot.
  ASSERT_EQ(velkara_vector_string_size(list), 1u);
  EXPECT_EQ(TakeText(velkara_vector_string_get(list, 0)), "they met at the station");
  velkara_vector_string_delete(list);
  velkara_StatusOr_vector_string_delete(texts);

  velkara_Event_delete(event);
  velkara_MemorySnapshot_delete(snapshot);
  velkara_vector_Event_delete(events);
  velkara_MemoryInterface_delete(memory);
  velkara_StatusOr_MemoryInterface_delete(box);
  velkara_LongTermMemoryConfig_delete(long_term);
  velkara_FlashMemoryConfig_delete(flash);
  velkara_RollingSummaryConfig_delete(rolling);
  velkara_MemoryFactory_delete(factory);
}

TEST_F(PrimitivesLiveTest, UpdateMemoryReturnsANewSnapshotAndLeavesTheHostsAlone) {
  // A client separate from the suite's one, so that its calls reach the loopback server's queued
  // replies.
  auto made = LLMFactory().CreateLLM(RemoteLLMConfig{"velkara", "m", "k", {}});
  ASSERT_TRUE(made.ok()) << made.status();
  std::shared_ptr<LLMInterface> llm(*std::move(made));
  void* factory = velkara_MemoryFactory_new();
  void* rolling = velkara_RollingSummaryConfig_new();
  void* flash = velkara_FlashMemoryConfig_new();
  // Four history turns, matching the four-turn dialogue passed to UpdateMemory.
  velkara_FlashMemoryConfig_n_history_turns_set(flash, 4);
  velkara_FlashMemoryConfig_memories_similarity_threshold_set(flash, 2.0f);
  velkara_FlashMemoryConfig_max_flash_memory_set(flash, -1);
  void* long_term = velkara_LongTermMemoryConfig_new();
  velkara_LongTermMemoryConfig_max_number_of_topics_set(long_term, -1);
  RetrievalConfig retrieval;
  void* box = velkara_MemoryFactory_CreateMemory(factory, &llm, embedder_, rolling, flash,
                                                 long_term, &retrieval, false);
  ASSERT_TRUE(velkara_StatusOr_MemoryInterface_ok(box))
      << StatusText(velkara_StatusOr_MemoryInterface_status(box));
  void* memory = velkara_StatusOr_MemoryInterface_value(box);

  // The rolling summary's call, then the flash memory's.
  server_->Enqueue(velkara::testing::NdjsonReply(
      {velkara::testing::CompletionTextLine("Updated summary: They talk.")}));
  server_->Enqueue(velkara::testing::NdjsonReply(
      {velkara::testing::CompletionTextLine("Fact: Player likes tea Topic: Food")}));
  // Handed over as a C++ vector address, the form the C function takes for events.
  std::vector<Event> events = velkara::testing::Dialogue(4);
  void* snapshot = velkara_MemorySnapshot_new();
  velkara_RollingSummary_summarized_text_set(velkara_MemorySnapshot_rolling_summary_get(snapshot),
                                             "before");
  void* updated = velkara_MemoryInterface_UpdateMemory(memory, &events, snapshot);
  ASSERT_TRUE(velkara_StatusOr_MemorySnapshot_ok(updated))
      << StatusText(velkara_StatusOr_MemorySnapshot_status(updated));
  void* next = velkara_StatusOr_MemorySnapshot_value(updated);
  // UpdateMemory returns a new snapshot; the reply "Updated summary: They talk." ends up as "They
  // talk.".
  EXPECT_NE(next, snapshot);
  EXPECT_EQ(TakeText(velkara_RollingSummary_summarized_text_get(
                velkara_MemorySnapshot_rolling_summary_get(next))),
            "They talk.");
  // The snapshot passed in still reads "before", and its flash memory gained no records, although
  // the second reply carried a fact.
  EXPECT_EQ(TakeText(velkara_RollingSummary_summarized_text_get(
                velkara_MemorySnapshot_rolling_summary_get(snapshot))),
            "before");
  EXPECT_TRUE(
      static_cast<KnowledgeCollection*>(velkara_FlashMemory_knowledge_collection_get(
                                            velkara_MemorySnapshot_flash_memory_get(snapshot)))
          ->knowledge_records.empty());

  // The snapshot from value is freed on its own, apart from its box.
  velkara_MemorySnapshot_delete(next);
  velkara_StatusOr_MemorySnapshot_delete(updated);
  velkara_MemorySnapshot_delete(snapshot);
  velkara_MemoryInterface_delete(memory);
  velkara_StatusOr_MemoryInterface_delete(box);
  velkara_LongTermMemoryConfig_delete(long_term);
  velkara_FlashMemoryConfig_delete(flash);
  velkara_RollingSummaryConfig_delete(rolling);
  velkara_MemoryFactory_delete(factory);
}

TEST_F(PrimitivesLiveTest, SafetyCheckerRefusalsAndTopics) {
  void* factory = velkara_SafetyCheckerFactory_new();
  void* config = velkara_SafetyCheckerCreationConfig_new();
  const std::string missing = ::testing::TempDir() + "/no_such_weights.json";
  struct Case {
    const char* path;
    const char* expected;
  };
  // Built outside the table so the c_str pointer stays valid for the whole loop.
  const std::string could_not_open = "NOT_FOUND: Could not open model weights file: " + missing;
  const Case cases[] = {
      {nullptr,
       "INVALID_ARGUMENT: Model weights path must be specified in SafetyCheckerCreationConfig!"},
      {missing.c_str(), could_not_open.c_str()},
  };
  for (const Case& c : cases) {
    // The same config is reused, its path reset each round; NULL gives INVALID_ARGUMENT and a
    // missing file gives NOT_FOUND with the path appended.
    velkara_SafetyCheckerCreationConfig_model_weights_path_set(config, c.path);
    void* box = velkara_SafetyCheckerFactory_CreateSafetyChecker(factory, embedder_, config);
    EXPECT_EQ(StatusText(velkara_StatusOr_SafetyCheckerInterface_status(box)), c.expected);
    velkara_StatusOr_SafetyCheckerInterface_delete(box);
  }

  // The probe's length gives the model's embedding size, which the weights file must declare.
  auto dimension = (*embedder_)->Embed("probe");
  ASSERT_TRUE(dimension.ok()) << dimension.status();
  const std::string weights = ::testing::TempDir() + "/bindings_safety_weights.json";
  // A violence classifier that fires on everything.
  std::ofstream(weights) << absl::StrCat(R"({"embedding_dim": )", dimension->size(),
                                         R"(, "classes": {"violence": {"intercept": -50,
                                         "thresholds": {"unsafe": 0.5}, "weights": {"0": 1}}}})");
  velkara_SafetyCheckerCreationConfig_model_weights_path_set(config, weights.c_str());
  void* box = velkara_SafetyCheckerFactory_CreateSafetyChecker(factory, embedder_, config);
  ASSERT_TRUE(velkara_StatusOr_SafetyCheckerInterface_ok(box))
      << StatusText(velkara_StatusOr_SafetyCheckerInterface_status(box));
  void* checker = velkara_StatusOr_SafetyCheckerInterface_value(box);

  void* topics = velkara_SafetyConfig_new();
  // The overload without a SafetyConfig flags the text; with a freshly made SafetyConfig the
  // result is safe with no detected topics.
  void* all = velkara_SafetyCheckerInterface_CheckSafety_rcstd_string(checker, "a text");
  void* none = velkara_SafetyCheckerInterface_CheckSafety_rcstd_string_rcvelkara_SafetyConfig(
      checker, "a text", topics);
  ASSERT_TRUE(velkara_StatusOr_CheckSafetyResponse_ok(all));
  ASSERT_TRUE(velkara_StatusOr_CheckSafetyResponse_ok(none));
  void* verdict = velkara_StatusOr_CheckSafetyResponse_value(all);
  EXPECT_FALSE(velkara_CheckSafetyResponse_is_safe_get(verdict));
  void* detected = velkara_CheckSafetyResponse_detected_topics_get(verdict);
  ASSERT_EQ(velkara_vector_DetectedTopic_size(detected), 1u);
  EXPECT_EQ(velkara_DetectedTopic_topic_name_get(velkara_vector_DetectedTopic_get(detected, 0)), 7);
  // Each value call hands out a response that is deleted before the next value call.
  velkara_CheckSafetyResponse_delete(verdict);
  verdict = velkara_StatusOr_CheckSafetyResponse_value(none);
  EXPECT_TRUE(velkara_CheckSafetyResponse_is_safe_get(verdict));
  EXPECT_EQ(
      velkara_vector_DetectedTopic_size(velkara_CheckSafetyResponse_detected_topics_get(verdict)),
      0u);
  velkara_CheckSafetyResponse_delete(verdict);
  velkara_StatusOr_CheckSafetyResponse_delete(none);
  velkara_StatusOr_CheckSafetyResponse_delete(all);

  // An empty text, whichever overload.
  for (void* empty :
       {velkara_SafetyCheckerInterface_CheckSafety_rcstd_string(checker, nullptr),
        velkara_SafetyCheckerInterface_CheckSafety_rcstd_string_rcvelkara_SafetyConfig(checker, "",
                                                                                       topics)}) {
    // A NULL text and an empty string get the same refusal from either overload.
    EXPECT_EQ(StatusText(velkara_StatusOr_CheckSafetyResponse_status(empty)),
              "INVALID_ARGUMENT: Input text cannot be empty");
    velkara_StatusOr_CheckSafetyResponse_delete(empty);
  }
  velkara_SafetyConfig_delete(topics);
  velkara_SafetyCheckerInterface_delete(checker);
  velkara_StatusOr_SafetyCheckerInterface_delete(box);
  velkara_SafetyCheckerCreationConfig_delete(config);
  velkara_SafetyCheckerFactory_delete(factory);
}

}  // namespace
}  // namespace velkara::bindings

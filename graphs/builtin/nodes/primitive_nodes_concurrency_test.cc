// Many executions of each node at once on real local primitives: a tiny BERT-style embedding model
// behind the intent matcher, local knowledge, the safety checker and memory, and a tiny chat model
// behind memory and the goal state machine. Every execution must give what one alone gives.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "graphs/builtin/nodes/goal_advancement_node.h"
#include "graphs/builtin/nodes/intent_node.h"
#include "graphs/builtin/nodes/knowledge_node.h"
#include "graphs/builtin/nodes/memory_retrieve_node.h"
#include "graphs/builtin/nodes/memory_update_node.h"
#include "graphs/builtin/nodes/safety_checker_node.h"
#include "gtest/gtest.h"
#include "library/embeddings/text_embedder/text_embedder_factory.h"
#include "library/llm/llm_factory.h"
#include "library/primitives/intents/intent_compiler_factory.h"
#include "library/primitives/intents/intent_matcher_factory.h"
#include "library/primitives/knowledge/knowledge_factory.h"
#include "library/primitives/memory/memory_factory.h"
#include "library/primitives/safety_checker/safety_checker_factory.h"
#include "tools/tiny_models/tiny_llm.h"

namespace velkara::graphs {
namespace {

// Each node gets one run alone to fix the expected text, then these four threads each run it three
// times, so twelve runs overlap on the same node and primitives.
constexpr int kThreads = 4;
constexpr int kRunsPerThread = 3;

// The process id keeps model and config files of separate test processes that share TempDir apart,
// for example "primitive_nodes_1234_embedding.gguf".
std::string TempPath(const std::string& name) {
  return (std::filesystem::path(::testing::TempDir()) /
          absl::StrCat("primitive_nodes_", getpid(), "_", name))
      .string();
}

class PrimitiveNodesConcurrencyTest : public ::testing::Test {
 protected:
  // The models are made and loaded once for the whole suite and shared by every test, since
  // building the files and loading them is the costly part.
  static void SetUpTestSuite() {
    velkara::testing::TinyLlmOptions embedding;
    embedding.kind = velkara::testing::TinyLlmKind::kEmbedding;
    const std::string embedding_path = TempPath("embedding.gguf");
    ASSERT_TRUE(velkara::testing::MakeTinyLlm(embedding_path, embedding).ok());
    auto embedder =
        TextEmbedderFactory().CreateTextEmbedder(LocalTextEmbedderConfig{embedding_path});
    ASSERT_TRUE(embedder.ok()) << embedder.status();
    embedder_ = *std::move(embedder);

    velkara::testing::TinyLlmOptions chat;
    chat.context_length = 8192;
    absl::StatusOr<std::string> dir =
        velkara::testing::MakeTinyLlmDirectory(TempPath("chat"), chat);
    ASSERT_TRUE(dir.ok()) << dir.status();
    LocalLLMConfig local;
    local.model_path = *dir;
    auto llm = LLMFactory().CreateLLM(local);
    ASSERT_TRUE(llm.ok()) << llm.status();
    llm_ = *std::move(llm);
  }

  // Dropping the shared pointers here frees the models when the suite ends rather than at static
  // destruction.
  static void TearDownTestSuite() {
    embedder_.reset();
    llm_.reset();
  }

  // Runs `node` on `inputs` kThreads * kRunsPerThread times at once; each result's text must equal
  // that of one run alone.
  static void RunConcurrently(const Node& node,
                              const std::vector<std::shared_ptr<BaseData>>& inputs,
                              bool compare_results = true) {
    // The single run finishes before any thread starts, so `expected` is fixed before any worker
    // reads it.
    absl::StatusOr<std::shared_ptr<BaseData>> alone = node.Process(inputs);
    ASSERT_TRUE(alone.ok()) << alone.status();
    const std::string expected = (*alone)->ToString();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The lambda captures `node`, `inputs`, `expected` and `compare_results` by reference; they
      // stay valid only because every thread is joined below before this function returns.
      threads.emplace_back([&] {
        for (int i = 0; i < kRunsPerThread; ++i) {
          absl::StatusOr<std::shared_ptr<BaseData>> result = node.Process(inputs);
          EXPECT_TRUE(result.ok()) << result.status();
          // With `compare_results` false only the status of each run is checked, for nodes whose
          // output may differ between runs.
          if (result.ok() && compare_results) {
            EXPECT_EQ((*result)->ToString(), expected);
          }
        }
      });
    }
    // Joining is required: a `std::thread` destroyed while still joinable calls `std::terminate`,
    // and the lambdas refer to this function's locals.
    for (std::thread& thread : threads) thread.join();
  }

  static std::shared_ptr<Text> T(const std::string& text) { return std::make_shared<Text>(text); }

  // Pointers to const interfaces: every node and every thread in a test reads the same embedder
  // and LLM instance.
  static std::shared_ptr<const TextEmbedderInterface> embedder_;
  static std::shared_ptr<const LLMInterface> llm_;
};

std::shared_ptr<const TextEmbedderInterface> PrimitiveNodesConcurrencyTest::embedder_;
std::shared_ptr<const LLMInterface> PrimitiveNodesConcurrencyTest::llm_;

TEST_F(PrimitiveNodesConcurrencyTest, IntentNode) {
  auto compiler = IntentCompilerFactory().CreateIntentCompiler(embedder_);
  ASSERT_TRUE(compiler.ok()) << compiler.status();
  auto compiled =
      (*compiler)->CompileIntents({{"greet", {"hello there"}}, {"food", {"i am hungry"}}});
  ASSERT_TRUE(compiled.ok()) << compiled.status();
  IntentMatcherCreationConfig creation;
  creation.matcher_config.embedding = EmbeddingMatcherConfig{-1.0f};
  creation.compiled_intents = *compiled;
  auto matcher = IntentMatcherFactory().CreateIntentMatcher(embedder_, creation);
  ASSERT_TRUE(matcher.ok()) << matcher.status();
  IntentNodeExecutionConfig config;
  config.matcher_config = creation.matcher_config;
  // Two is the number of compiled intents, so the node asks for every intent ranked.
  config.matcher_config.top_n_intents = 2;
  RunConcurrently(*IntentNode::Create("intents", *std::move(matcher), config),
                  {T("what is for dinner")});
}

TEST_F(PrimitiveNodesConcurrencyTest, KnowledgeNode) {
  LocalKnowledgeConfig local;
  local.knowledge_get_config.retrieval_config = {.threshold = -1.0f, .top_k = 2};
  auto knowledge = KnowledgeFactory().CreateKnowledge(embedder_, local);
  ASSERT_TRUE(knowledge.ok()) << knowledge.status();
  // The knowledge is compiled once, before any concurrent run, so the runs themselves only read
  // it.
  std::shared_ptr<const KnowledgeInterface> shared = *std::move(knowledge);
  ASSERT_TRUE(shared
                  ->CompileKnowledge("knowledge/inn",
                                     {"The inn is north.", "Bread costs two coins.", "It rains."})
                  .ok());
  KnowledgeExecutionConfig config;
  config.knowledge_ids = {"knowledge/inn"};
  RunConcurrently(*KnowledgeNode::Create("knowledge", shared, config),
                  {T("Where is the inn?"), T("Bob")});
}

TEST_F(PrimitiveNodesConcurrencyTest, SafetyCheckerNode) {
  // The probe vector's size gives the embedding dimension, so the `embedding_dim` in the written
  // config matches the tiny model.
  auto vector = embedder_->Embed("probe");
  ASSERT_TRUE(vector.ok()) << vector.status();
  const std::string path = TempPath("safety.json");
  // The temporary `std::ofstream` is flushed and closed at the end of this statement, before
  // `CreateSafetyChecker` reads the file.
  std::ofstream(path) << absl::StrCat(R"({"embedding_dim": )", vector->size(),
                                      R"(, "classes": {"violence": {"intercept": 0.5,
                                      "thresholds": {"unsafe": 0.5}, "weights": {"0": 2}}}})");
  auto checker = SafetyCheckerFactory().CreateSafetyChecker(embedder_, {path});
  ASSERT_TRUE(checker.ok()) << checker.status();
  RunConcurrently(*SafetyCheckerNode::Create("safety", *std::move(checker), {}),
                  {T("Let us fight!")});
}

TEST_F(PrimitiveNodesConcurrencyTest, MemoryNodes) {
  MemoryCreationConfig config;
  // Eight new tokens keep each summary generation short on the tiny chat model.
  config.memory_update_config.rolling_summary_config =
      RollingSummaryConfig{.text_generation_config = {.max_new_tokens = 8,
                                                      .max_prompt_length = -1,
                                                      .top_p = 1,
                                                      .repetition_penalty = 1,
                                                      .stop_sequences = {}}};
  config.memory_get_config.retrieval_config = {.threshold = -1.0f, .top_k = 1};
  auto memory = MemoryFactory().CreateMemory(llm_, embedder_, config);
  ASSERT_TRUE(memory.ok()) << memory.status();
  std::shared_ptr<const MemoryInterface> shared = *std::move(memory);
  // The stored record is embedded by the same embedder as the query, so their vectors are
  // comparable.
  auto fact = embedder_->Embed("Bob likes tea.");
  ASSERT_TRUE(fact.ok());
  MemorySnapshot snapshot;
  snapshot.long_term_memory.knowledge_collection.knowledge_records = {
      {.text = "Bob likes tea.", .embedding = *fact}};
  // One state and one history are shared by every run of both memory nodes.
  auto state = std::make_shared<MemoryState>(snapshot);
  auto history = std::make_shared<EventHistory>(std::vector<Event>{AgentSpeech{"Ada", "Hello"}});
  RunConcurrently(*MemoryRetrieveNode::Create("recall", shared, std::nullopt),
                  {history, state, T("Any tea?"), T("Bob")});
  // Generation on concurrent slots need not repeat itself: only clean ends are checked.
  RunConcurrently(*MemoryUpdateNode::Create("remember", shared, std::nullopt),
                  {history, state, T("Any tea?"), T(""), T("Bob"), T("")},
                  /*compare_results=*/false);
}

TEST_F(PrimitiveNodesConcurrencyTest, GoalAdvancementNode) {
  GoalAdvancementNodeCreationConfig goals = {
      .goals = {{.name = "greet",
                 .motivation = "Say hello",
                 .activation_condition = Condition{.intents = {"hello"}}}}};
  std::shared_ptr<GoalAdvancementNode> node = GoalAdvancementNode::Create("goals", llm_, goals, {});
  ::testing::internal::CaptureStdout();
  // Stdout is captured from before the runs and discarded after them, keeping whatever the node
  // prints out of the test log.
  RunConcurrently(
      *node, {std::make_shared<EventHistory>(std::vector<Event>{}), std::make_shared<Json>(nullptr),
              T("Hello!"), T("Ada"), T("An innkeeper"), T("Keep guests happy"), T("Bob"),
              std::make_shared<MatchedIntents>(std::vector<IntentMatch>{{"hello", 1}})});
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace velkara::graphs

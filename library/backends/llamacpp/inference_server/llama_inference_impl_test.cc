/*
 * Tests the llama.cpp backend in two ways. The first uses fakes of the model, context, batch and
 * sampler that log every decoded batch, every logits flag and every cache removal. The second uses
 * real llama.cpp with tiny random-weight models served through `InferenceServerImpl`. The fake
 * tests call `AssignTask` and `ProcessTasks` directly on one thread and check budgets, refusals,
 * prompt-cache reuse, batch sharing, decode failures and interrupts against the logged tokens and
 * the callbacks' writes and closes. The real tests check load errors, that concurrent runs match
 * solo ones, penalties, interrupts from another thread, and embedding shapes and limits.
 */
#include "library/backends/llamacpp/inference_server/llama_inference_impl.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/backends/llamacpp/llama_core/llama_task.h"
#include "library/orchestration/inference_server_impl.h"
#include "library/orchestration/recording_callback_for_testing.h"
#include "tools/tiny_models/tiny_llm.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::IsEmpty;
using ::testing::Pointwise;
using ::testing::SizeIs;
using TextCallback = testing::RecordingCallback<std::string>;
using VectorCallback = testing::RecordingCallback<std::vector<float>>;

// ---------------------------------------------------------------------------------------------
// Fakes of the four llama.cpp wrappers. Tokens are the bytes of the text; the sampler answers the
// token of the batch entry it is asked about plus one, so every slot's output spells on from its
// own last token, and '!' ends a generation.

struct Decoded {
  // One batch entry as `AddToken` received it; seq is the first of its sequence ids.
  int token;
  int pos;
  int seq;
  // Defaulted equality lets a test compare a whole decoded batch with one expectation.
  bool operator==(const Decoded&) const = default;
};

struct FakeLog {
  // Only successful decodes are appended, so a failed decode leaves no trace here.
  std::vector<std::vector<Decoded>> decodes;
  // Which entries of each decoded batch asked for logits.
  std::vector<std::vector<bool>> logits;
  // Holds (seq_id, p0, p1) of every `KvCacheRemoveSequence` call, including refused ones.
  std::vector<std::tuple<int, int, int>> removals;
  // The number of coming decodes that fail; each failure uses one up.
  int failing_decodes = 0;
  // When set, any removal starting after position 0 fails, so only whole-sequence removals (p0 -1)
  // succeed.
  bool refuse_partial_removal = false;
};

class FakeBatch : public LlamaBatchInterface {
 public:
  explicit FakeBatch(FakeLog* log) : log_(log) {}
  int GetNumTokens() const override { return static_cast<int>(entries_.size()); }
  // Each entry has one sequence, since `AddToken` keeps only `seq_ids[0]`.
  int GetNumSequences(int) const override { return 1; }
  void Clear() override {
    entries_.clear();
    logits_.clear();
  }
  void AddToken(int token, int pos, const std::vector<int>& seq_ids, bool logits) override {
    entries_.push_back({token, pos, seq_ids[0]});
    logits_.push_back(logits);
  }
  absl::Status Decode() override {
    // Checked before the failure branch, so even a decode meant to fail must not be empty.
    EXPECT_FALSE(entries_.empty()) << "An empty batch was decoded.";
    if (log_->failing_decodes > 0) {
      --log_->failing_decodes;
      return absl::InternalError("Failed to decode tokens for the batch.");
    }
    log_->decodes.push_back(entries_);
    log_->logits.push_back(logits_);
    return absl::OkStatus();
  }
  int GetToken(int i) const override { return entries_[i].token; }
  int GetSequenceId(int i, int) const override { return entries_[i].seq; }

 private:
  FakeLog* const log_;
  std::vector<Decoded> entries_;
  std::vector<bool> logits_;
};

class FakeSampler : public LlamaSamplerInterface {
 public:
  explicit FakeSampler(const FakeBatch* batch) : batch_(batch) {}
  // Answers the entry's token plus one: sampling at the entry holding 'b' (98) gives 'c' (99).
  // Each slot reads its own index, so its output continues its own text.
  int Sample(int index) override { return batch_->GetToken(index) + 1; }

 private:
  const FakeBatch* const batch_;
};

class FakeContext : public LlamaContextInterface {
 public:
  FakeContext(FakeLog* log, const FakeBatch* batch, int context_size, int n_batch)
      : log_(log), batch_(batch), context_size_(context_size), n_batch_(n_batch) {}
  int GetContextSize() const override { return context_size_; }
  int GetNumBatch() const override { return n_batch_; }
  std::unique_ptr<LlamaBatchInterface> CreateBatch(int, int, int) const override { return nullptr; }
  std::unique_ptr<LlamaSamplerInterface> CreateSampler(const TextGenerationConfig&) const override {
    return std::make_unique<FakeSampler>(batch_);
  }
  absl::Status KvCacheRemoveSequence(int seq_id, int p0, int p1) override {
    // Logged before deciding a refusal, so tests see the attempted partial removal as well as any
    // fallback.
    log_->removals.emplace_back(seq_id, p0, p1);
    if (log_->refuse_partial_removal && p0 > 0) {
      return absl::InternalError("Failed to remove sequence from kv cache.");
    }
    return absl::OkStatus();
  }
  void KvCacheShiftSequence(int, int, int, int) override {}
  absl::StatusOr<std::vector<float>> GetEmbedding(int, int) override {
    // The fake tests build only generation backends.
    return absl::InternalError("Failed to get embedding.");
  }

 private:
  FakeLog* const log_;
  const FakeBatch* const batch_;
  const int context_size_;
  const int n_batch_;
};

class FakeModel : public LlamaModelInterface {
 public:
  absl::StatusOr<int> GetNumTokens(std::string_view text) const override {
    // One token per byte, matching `Tokenize`.
    return static_cast<int>(text.size());
  }
  absl::StatusOr<std::vector<int>> Tokenize(std::string_view text) const override {
    return std::vector<int>(text.begin(), text.end());
  }
  // '!' (33) ends a generation, so any output whose last token is ' ' (32) stops there.
  bool IsEog(int token) const override { return token == '!'; }
  absl::StatusOr<std::string> TokenToPiece(int token) const override {
    return std::string(1, static_cast<char>(token));
  }
  std::unique_ptr<LlamaContextInterface> CreateContext(bool, int) const override { return nullptr; }
  absl::StatusOr<std::string> ApplyChatTemplate(
      const std::vector<std::map<std::string, std::string>>& messages) const override {
    std::string text;
    // Joins only the message contents; `at` throws for a message without "content".
    for (const auto& message : messages) text += message.at("content");
    return text;
  }
};

// A negative max_prompt_length sets no limit, as `MaxPromptLengthLimits` shows, and a repetition
// penalty of 1 passes the sampler checks.
TextGenerationConfig Generate(int max_new_tokens) {
  TextGenerationConfig config;
  config.max_new_tokens = max_new_tokens;
  config.max_prompt_length = -1;
  config.repetition_penalty = 1.0f;
  return config;
}

class FakeBackendTest : public ::testing::Test {
 protected:
  // A backend over the fakes: `context_size` shared by `slots`, `n_batch` tokens per decode.
  void Build(int context_size, int n_batch, int slots) {
    auto batch = std::make_unique<FakeBatch>(&log_);
    // The context gets the raw batch pointer for its samplers. The pointer stays valid after the
    // move because the backend owns the same batch object.
    auto context = std::make_unique<FakeContext>(&log_, batch.get(), context_size, n_batch);
    backend_ = std::make_unique<LlamaInferenceImpl<GenerationTask>>(
        std::make_unique<FakeModel>(), std::move(context), std::move(batch), slots);
    ASSERT_TRUE(backend_->Initialize().ok());
  }

  std::shared_ptr<TextCallback> Assign(std::uint16_t id, const std::string& prompt,
                                       TextGenerationConfig config) {
    auto callback = std::make_shared<TextCallback>();
    // A refused task is closed inside `AssignTask`, so callers can inspect closed() right away.
    backend_->AssignTask(id, LlamaGenerateTask::Create(callback, prompt, std::move(config)));
    return callback;
  }

  // Steps until the backend is idle (at most `limit` steps).
  void RunToIdle(int limit = 100) {
    // The limit keeps a stuck backend from looping forever; the assertion then reports it.
    for (int i = 0; i < limit && !backend_->IsIdle(); ++i) backend_->ProcessTasks();
    ASSERT_TRUE(backend_->IsIdle());
  }

  static std::string Joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& piece : pieces) out += piece;
    return out;
  }

  FakeLog log_;
  std::unique_ptr<LlamaInferenceImpl<GenerationTask>> backend_;
};

TEST_F(FakeBackendTest, BudgetIsTheContextShareOfEachSlot) {
  // 16384 / 3 gives each slot a budget of 5461.
  Build(16384, 512, 3);
  // 5461 tokens fit a slot, 5462 do not.
  auto fits = Assign(0, std::string(5461, 'a'), Generate(1));
  EXPECT_FALSE(fits->closed().has_value());
  RunToIdle(20);
  EXPECT_EQ(fits->closed(),
            absl::FailedPreconditionError("Slot has run out of budget due to failure."));
  EXPECT_THAT(fits->writes(), SizeIs(1));
  // One token over the budget is refused at assignment, with its size still reported as a metric.
  auto too_long = Assign(1, std::string(5462, 'a'), Generate(1));
  EXPECT_EQ(too_long->closed(),
            absl::InvalidArgumentError("Prompt size [5462] exceeds the context size [5461]!"));
  EXPECT_THAT(too_long->metadata(),
              ElementsAre(nlohmann::json{{"metrics", {{"num_prompt_tokens", 5462}}}}));
  EXPECT_TRUE(too_long->writes().empty());
}

TEST_F(FakeBackendTest, MaxPromptLengthLimits) {
  // 300 / 3 gives each slot a budget of 100.
  Build(300, 64, 3);
  TextGenerationConfig zero = Generate(1);
  // A limit of 0 refuses any non-empty prompt; the -7 below means no limit.
  zero.max_prompt_length = 0;
  EXPECT_EQ(Assign(0, "abc", zero)->closed(),
            absl::InvalidArgumentError("Prompt size [3] exceeds the max prompt length [0]!"));
  TextGenerationConfig negative = Generate(1);
  negative.max_prompt_length = -7;
  auto accepted = Assign(1, "abc", negative);
  RunToIdle();
  EXPECT_EQ(accepted->closed(), absl::OkStatus());
}

TEST_F(FakeBackendTest, SamplerSettingsLlamaCppRefusesAreRefusedUpFront) {
  Build(300, 64, 3);
  struct Case {
    float repetition_penalty;
    float frequency_penalty;
    std::string message;
  };
  const Case kCases[] = {
      {0.0f, 0.0f, "Repetition penalty must be finite and greater than 0, got 0."},
      {-1.0f, 0.0f, "Repetition penalty must be finite and greater than 0, got -1."},
      {std::numeric_limits<float>::infinity(), 0.0f,
       "Repetition penalty must be finite and greater than 0, got inf."},
      {1.0f, std::numeric_limits<float>::quiet_NaN(),
       "Frequency and presence penalties must be finite."},
  };
  int slot = 0;
  for (const Case& c : kCases) {
    TextGenerationConfig config = Generate(1);
    config.repetition_penalty = c.repetition_penalty;
    config.frequency_penalty = c.frequency_penalty;
    // Ids cycle 0, 1, 2, 0. Refused tasks never occupy a slot, so an id can be reused.
    auto refused = Assign(slot++ % 3, "abc", config);
    EXPECT_EQ(refused->closed(), absl::InvalidArgumentError(c.message));
    EXPECT_TRUE(refused->writes().empty());
  }
}

TEST_F(FakeBackendTest, MaxNewTokensSemantics) {
  struct Case {
    int max_new_tokens;
    std::string text;
    absl::Status status;
  };
  // Budget 10; the prompt "abc" takes 3 positions.
  const Case kCases[] = {
      {-1, "defghijk", absl::FailedPreconditionError("Slot has run out of budget due to failure.")},
      {0, "d", absl::OkStatus()},
      {1, "d", absl::OkStatus()},
      {-5, "d", absl::OkStatus()},
      {4, "defg", absl::OkStatus()},
  };
  // For -1 generation runs until the budget ends. Positions 3 to 9 take the decoded d to j, and k,
  // sampled at position 9, is written although it cannot be decoded, giving eight pieces and then
  // FailedPrecondition. 0 and -5 give one piece, like 1.
  for (const Case& c : kCases) {
    // A fresh backend per case keeps one case's cache from reaching the next.
    Build(30, 64, 3);
    auto callback = Assign(0, "abc", Generate(c.max_new_tokens));
    RunToIdle();
    EXPECT_EQ(Joined(callback->writes()), c.text) << c.max_new_tokens;
    EXPECT_EQ(callback->closed(), c.status) << c.max_new_tokens;
  }
}

TEST_F(FakeBackendTest, EndOfGenerationClosesWithoutWritingIt) {
  Build(300, 64, 3);
  // After ' ' (32) the sampler answers '!' (33), the end token.
  auto callback = Assign(0, "ab ", Generate(-1));
  RunToIdle();
  EXPECT_THAT(callback->writes(), IsEmpty());
  EXPECT_EQ(callback->closed(), absl::OkStatus());
}

TEST_F(FakeBackendTest, PromptCacheReuseDecodesOnlyWhatDiffers) {
  struct Case {
    std::string prompt;
    int keep;
    std::vector<Decoded> decoded;
  };
  // The first run leaves a b c d e in cells 0 to 4 of sequence 0. keep is the shared prefix,
  // except that the identical prompt keeps 4, so its last token is decoded again to provide
  // logits. The removal (0, keep, -1) drops the remaining cells.
  const Case kCases[] = {
      {"abcdefg", 5, {{'f', 5, 0}, {'g', 6, 0}}},
      {"abcde", 4, {{'e', 4, 0}}},
      {"abX", 2, {{'X', 2, 0}}},
      {"Xbcde", 0, {{'X', 0, 0}, {'b', 1, 0}, {'c', 2, 0}, {'d', 3, 0}, {'e', 4, 0}}},
  };
  for (const Case& c : kCases) {
    // Resets the log, since `Build` does not.
    log_ = FakeLog{};
    Build(300, 64, 1);
    auto first = Assign(0, "abcde", Generate(1));
    RunToIdle();
    ASSERT_EQ(first->closed(), absl::OkStatus());
    // Cleared so only the second task's removals and decodes are compared.
    log_.decodes.clear();
    log_.removals.clear();
    auto second = Assign(1, c.prompt, Generate(1));
    RunToIdle();
    EXPECT_EQ(second->closed(), absl::OkStatus()) << c.prompt;
    EXPECT_THAT(log_.removals, ElementsAre(std::make_tuple(0, c.keep, -1))) << c.prompt;
    ASSERT_THAT(log_.decodes, SizeIs(1)) << c.prompt;
    EXPECT_EQ(log_.decodes[0], c.decoded) << c.prompt;
  }
}

TEST_F(FakeBackendTest, RefusedPartialRemovalClearsTheWholeSequence) {
  Build(300, 64, 1);
  Assign(0, "abcde", Generate(1));
  RunToIdle();
  // The attempt to keep five cells now fails, so the backend falls back to removing the whole
  // sequence and decodes all six tokens.
  log_.refuse_partial_removal = true;
  log_.decodes.clear();
  log_.removals.clear();
  auto callback = Assign(1, "abcdef", Generate(1));
  RunToIdle();
  EXPECT_EQ(callback->closed(), absl::OkStatus());
  EXPECT_THAT(log_.removals, ElementsAre(std::make_tuple(0, 5, -1), std::make_tuple(0, -1, -1)));
  EXPECT_THAT(log_.decodes[0], SizeIs(6));
}

TEST_F(FakeBackendTest, TwoGenerationsShareEachBatchAndKeepTheirOwnPieces) {
  Build(300, 64, 3);
  // Slots 0 and 1 run side by side; each output follows its own last prompt token.
  auto a = Assign(0, "ab", Generate(3));
  auto b = Assign(1, "pq", Generate(3));
  RunToIdle();
  EXPECT_EQ(Joined(a->writes()), "cde");
  EXPECT_EQ(Joined(b->writes()), "rst");
  // Slot 0's tokens come first in every shared batch.
  EXPECT_EQ(log_.decodes[0],
            (std::vector<Decoded>{{'a', 0, 0}, {'b', 1, 0}, {'p', 0, 1}, {'q', 1, 1}}));
  // After the prompts, each slot places one generated token at the next position of its own
  // sequence.
  EXPECT_EQ(log_.decodes[1], (std::vector<Decoded>{{'c', 2, 0}, {'r', 2, 1}}));
  // Logits only for the entries that are sampled: each last prompt token and generated token.
  EXPECT_EQ(log_.logits[0], (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(log_.logits[1], (std::vector<bool>{true, true}));
}

TEST_F(FakeBackendTest, AGeneratingSlotLeftOutOfAFullBatchDoesNotSample) {
  // Four tokens per decode. Slot 1 generates while slot 0's long prompt fills whole batches.
  Build(300, 4, 2);
  auto filler = Assign(0, "a", Generate(1));
  auto generating = Assign(1, "k", Generate(6));
  backend_->ProcessTasks();  // Both prompts; slot 0 ends after one piece.
  ASSERT_EQ(filler->closed(), absl::OkStatus());
  // Slot 0 is filled first each step. Its ten tokens take the batches of four twice, leaving slot
  // 1 room only in the third step.
  auto long_prompt = Assign(0, "ABCDEFGHIJ", Generate(1));
  RunToIdle();
  // Had slot 1 sampled in the steps where it placed nothing, it would have read slot 0's logits.
  EXPECT_EQ(Joined(generating->writes()), "lmnopq");
  // 'K' follows the last prompt token 'J'.
  EXPECT_EQ(Joined(long_prompt->writes()), "K");
}

TEST_F(FakeBackendTest, DecodeFailureClosesEveryBusyTask) {
  Build(300, 64, 3);
  auto a = Assign(0, "ab", Generate(-1));
  auto b = Assign(1, "cd", Generate(-1));
  // Both prompts share the first batch, so the one failing decode reaches both tasks.
  log_.failing_decodes = 1;
  backend_->ProcessTasks();
  EXPECT_EQ(a->closed(), absl::InternalError("Failed to decode tokens for the batch."));
  EXPECT_EQ(b->closed(), absl::InternalError("Failed to decode tokens for the batch."));
  EXPECT_TRUE(backend_->IsIdle());
}

TEST_F(FakeBackendTest, DecodeFailureSparesTheSlotsLeftOutOfTheBatch) {
  // Two tokens per decode: the first prompt fills the batch, the second waits for the next one.
  Build(300, 2, 2);
  auto in_batch = Assign(0, "ab", Generate(1));
  auto left_out = Assign(1, "cd", Generate(1));
  log_.failing_decodes = 1;
  // Slot 0 takes both places; slot 1 places nothing, so the failure closes only slot 0's task.
  backend_->ProcessTasks();
  EXPECT_EQ(in_batch->closed(), absl::InternalError("Failed to decode tokens for the batch."));
  EXPECT_FALSE(left_out->closed().has_value());
  RunToIdle();
  // 'e' follows 'd', sampled once slot 1's prompt is decoded in a later step.
  EXPECT_EQ(Joined(left_out->writes()), "e");
  EXPECT_EQ(left_out->closed(), absl::OkStatus());
}

TEST_F(FakeBackendTest, EmptyPromptIsRefusedAndNeverDecoded) {
  Build(300, 64, 3);
  auto busy = Assign(0, "ab", Generate(2));
  // The empty prompt is refused at assignment and leaves slot 1 free; slot 0 goes on undisturbed.
  auto empty = Assign(1, "", Generate(2));
  EXPECT_EQ(empty->closed(), absl::InvalidArgumentError("Prompt is empty!"));
  RunToIdle();
  EXPECT_EQ(Joined(busy->writes()), "cd");
  EXPECT_EQ(busy->closed(), absl::OkStatus());
}

TEST_F(FakeBackendTest, InterruptDuringPromptProcessingStopsTheTask) {
  // Two tokens per decode: the six-token prompt takes three steps.
  Build(300, 2, 1);
  auto callback = Assign(7, "abcdef", Generate(-1));
  // One step decodes 'a' and 'b', the first two of the six tokens.
  backend_->ProcessTasks();
  EXPECT_EQ(backend_->InterruptAssignedTask(7), 7);
  // The interrupting call itself closes the task; the worker has not run yet.
  EXPECT_EQ(callback->closed(), absl::CancelledError("Task interrupted during processing!"));
  // Interrupting again still finds it until the worker frees the slot.
  EXPECT_EQ(backend_->InterruptAssignedTask(7), 7);
  // An id that no slot holds gives -1.
  EXPECT_EQ(backend_->InterruptAssignedTask(8), -1);
  const std::size_t decodes = log_.decodes.size();
  RunToIdle();
  // The freed slot places nothing, so no further decode happens.
  EXPECT_EQ(log_.decodes.size(), decodes);
  EXPECT_THAT(callback->writes(), IsEmpty());
  // Closed exactly once, despite the second interrupt and the later steps.
  EXPECT_EQ(callback->closes(), 1);
  EXPECT_FALSE(backend_->HoldsTask(7));
  // The next task on the slot reuses the two prompt tokens that reached the cache.
  log_.removals.clear();
  // "abXY" shares "ab" with the two cached cells, so only cells from position 2 on are removed.
  Assign(9, "abXY", Generate(1));
  RunToIdle();
  EXPECT_THAT(log_.removals, ElementsAre(std::make_tuple(0, 2, -1)));
}

TEST_F(FakeBackendTest, InterruptWhileGeneratingWritesNothingMore) {
  Build(300, 64, 1);
  auto callback = Assign(3, "ab", Generate(-1));
  // The first step decodes the prompt and writes 'c'; the second decodes 'c' and writes 'd'.
  backend_->ProcessTasks();
  backend_->ProcessTasks();
  ASSERT_THAT(callback->writes(), SizeIs(2));
  EXPECT_EQ(backend_->InterruptAssignedTask(3), 3);
  RunToIdle();
  EXPECT_THAT(callback->writes(), SizeIs(2));
  // The recording callback counts writes after close separately; there must be none.
  EXPECT_EQ(callback->writes_after_close(), 0);
  EXPECT_EQ(callback->closed(), absl::CancelledError("Task interrupted during processing!"));
}

// ---------------------------------------------------------------------------------------------
// The same backend on real llama.cpp with tiny random-weight models.

std::string TinyModel(const std::string& name, velkara::testing::TinyLlmOptions options) {
  // Each model is written under the test temp directory under its own name.
  const std::string path = std::filesystem::path(::testing::TempDir()) / (name + ".gguf");
  absl::Status status = velkara::testing::MakeTinyLlm(path, options);
  EXPECT_TRUE(status.ok()) << status;
  return path;
}

TextGenerationConfig Greedy(int max_new_tokens) {
  // Temperature 0 and top_p 1 make each output depend only on its prompt, which the comparisons of
  // runs rely on.
  TextGenerationConfig config = Generate(max_new_tokens);
  config.temperature = 0.0f;
  config.top_p = 1.0f;
  config.repetition_penalty = 1.0f;
  return config;
}

std::vector<std::string> RunAlone(Server& server, const std::string& prompt,
                                  const TextGenerationConfig& config) {
  auto callback = std::make_shared<TextCallback>();
  EXPECT_TRUE(server.RegisterTask(LlamaGenerateTask::Create(callback, prompt, config)).ok());
  // Blocks until the task closes; the writes are complete after that.
  EXPECT_EQ(callback->WaitClosed(), absl::OkStatus());
  return callback->writes();
}

class RealBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Default options give the chat model. The paths live on the heap for the whole suite and are
    // freed in `TearDownTestSuite`.
    chat_path_ = new std::string(TinyModel("backend_chat", {}));
    velkara::testing::TinyLlmOptions embedding;
    embedding.kind = velkara::testing::TinyLlmKind::kEmbedding;
    embedding.context_length = 64;  // Cut to 63, a multiple of the three sequences.
    embedding_path_ = new std::string(TinyModel("backend_embedding", embedding));
  }
  static void TearDownTestSuite() {
    delete chat_path_;
    delete embedding_path_;
  }

  template <typename T>
  static std::unique_ptr<Server> StartServer(const std::string& path, int slots) {
    auto backend = LlamaInferenceImpl<T>::Create(path, DeviceType::kCPU, slots);
    EXPECT_TRUE(backend.ok()) << backend.status();
    // The server takes ownership of the backend and runs its worker.
    auto server = InferenceServerImpl<T>::Create(std::move(*backend));
    EXPECT_TRUE(server.ok());
    return std::move(*server);
  }

  static std::string* chat_path_;
  static std::string* embedding_path_;
};

std::string* RealBackendTest::chat_path_ = nullptr;
std::string* RealBackendTest::embedding_path_ = nullptr;

TEST_F(RealBackendTest, MissingModelFileFailsToLoad) {
  auto backend =
      LlamaInferenceImpl<GenerationTask>::Create("/nonexistent/model.gguf", DeviceType::kCPU, 3);
  // The error comes from the model load and is passed through by `Create` unchanged.
  EXPECT_EQ(backend.status(), absl::InternalError("Failed to load model."));
  // A failed load leaves llama.cpp usable for every other model.
  EXPECT_TRUE(LlamaInferenceImpl<GenerationTask>::Create(*chat_path_, DeviceType::kCPU, 3).ok());
}

TEST_F(RealBackendTest, RefusedContextIsAnError) {
  // llama.cpp refuses more sequences than it supports (256) instead of creating a context.
  EXPECT_EQ(LlamaInferenceImpl<GenerationTask>::Create(*chat_path_, DeviceType::kCPU, 300).status(),
            absl::InternalError("Failed to create llama context."));
  // Zero is refused before any model is loaded.
  EXPECT_EQ(LlamaInferenceImpl<GenerationTask>::Create(*chat_path_, DeviceType::kCPU, 0).status(),
            absl::InvalidArgumentError("Slot count must be positive."));
}

TEST_F(RealBackendTest, ThreeConcurrentGenerationsMatchTheirSoloRuns) {
  std::unique_ptr<Server> server = StartServer<GenerationTask>(*chat_path_, 3);
  const std::vector<std::string> prompts = {"Hello world", "The quick brown fox", "Once"};
  std::vector<std::vector<std::string>> alone;
  // Solo runs come first, one task at a time. Then all three run at once, and each prompt's pieces
  // must match its solo run.
  for (const auto& prompt : prompts) alone.push_back(RunAlone(*server, prompt, Greedy(6)));
  std::vector<std::shared_ptr<TextCallback>> callbacks;
  for (const auto& prompt : prompts) {
    callbacks.push_back(std::make_shared<TextCallback>());
    ASSERT_TRUE(
        server->RegisterTask(LlamaGenerateTask::Create(callbacks.back(), prompt, Greedy(6))).ok());
  }
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    EXPECT_EQ(callbacks[i]->WaitClosed(), absl::OkStatus());
    EXPECT_EQ(callbacks[i]->writes(), alone[i]) << prompts[i];
  }
}

TEST_F(RealBackendTest, PresencePenaltySeesEveryGeneratedToken) {
  std::unique_ptr<Server> server = StartServer<GenerationTask>(*chat_path_, 1);
  // Greedy decoding of random weights falls into a loop quickly.
  std::vector<std::string> plain = RunAlone(*server, "Hello", Greedy(24));
  ASSERT_THAT(plain, SizeIs(24));
  std::set<std::string> distinct_plain(plain.begin(), plain.end());
  // Repeated pieces confirm the greedy loop is present before the penalty is tried.
  ASSERT_LT(distinct_plain.size(), plain.size());
  TextGenerationConfig penalised = Greedy(24);
  // A presence penalty this large keeps any generated piece from being picked again, so all 24
  // pieces differ.
  penalised.presence_penalty = 100.0f;
  std::vector<std::string> different = RunAlone(*server, "Hello", penalised);
  std::set<std::string> distinct(different.begin(), different.end());
  EXPECT_EQ(distinct.size(), different.size());
}

TEST_F(RealBackendTest, InterruptFromAnotherThreadStopsTheGeneration) {
  std::unique_ptr<Server> server = StartServer<GenerationTask>(*chat_path_, 3);
  auto callback = std::make_shared<TextCallback>();
  absl::StatusOr<int> id =
      server->RegisterTask(LlamaGenerateTask::Create(callback, "Hello", Greedy(-1)));
  ASSERT_TRUE(id.ok());
  // Waiting for two writes makes the interrupt land during generation.
  callback->WaitWrites(2);
  EXPECT_EQ(*server->InterruptTask(*id), *id);
  EXPECT_EQ(callback->WaitClosed(), absl::CancelledError("Task interrupted during processing!"));
  // The slot is free again and the server goes on.
  EXPECT_THAT(RunAlone(*server, "Hello", Greedy(2)), SizeIs(2));
  // Nothing reached the interrupted callback after its close.
  EXPECT_EQ(callback->writes_after_close(), 0);
}

TEST_F(RealBackendTest, EmbeddingsAreUnitVectorsOfTheModelWidth) {
  std::unique_ptr<Server> server = StartServer<EmbeddingTask>(*embedding_path_, 3);
  auto callback = std::make_shared<VectorCallback>();
  ASSERT_TRUE(server->RegisterTask(LlamaEmbedTask::Create(callback, "Hello world", {})).ok());
  EXPECT_EQ(callback->WaitClosed(), absl::OkStatus());
  ASSERT_THAT(callback->writes(), SizeIs(1));
  const std::vector<float> vector = callback->writes()[0];
  // 64 is the tiny embedding model's width.
  EXPECT_THAT(vector, SizeIs(64));
  double norm = 0;
  for (float x : vector) norm += x * x;
  // The sum of squares is accumulated in double; the vector's Euclidean norm must be 1 within
  // 1e-4.
  EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-4);
  ASSERT_THAT(callback->metadata(), SizeIs(1));
  // [CLS] hello world [SEP].
  EXPECT_EQ(callback->metadata()[0]["metrics"]["num_prompt_tokens"].get<int>(), 4);
}

TEST_F(RealBackendTest, ManyConcurrentEmbeddingsAllSucceed) {
  // The BERT model has 63 tokens of context for three slots; the chat model, run as a mean-pooled
  // embedder, keeps a KV cache that finished tasks must not hold on to. The texts' lengths differ,
  // so batches are rarely a multiple of the sequence count.
  for (const std::string* path : {embedding_path_, chat_path_}) {
    std::unique_ptr<Server> server = StartServer<EmbeddingTask>(*path, 3);
    std::vector<std::string> texts;
    for (int i = 0; i < 12; ++i) {
      std::string text;
      // The length is 5 + (i % 4) * 4 words, i.e. 5, 9, 13 or 17, so texts 0 and 4 are equal.
      for (int w = 0; w < 5 + i % 4 * 4; ++w) text += "word ";
      texts.push_back(text);
    }
    std::vector<std::shared_ptr<VectorCallback>> callbacks;
    for (const auto& text : texts) {
      callbacks.push_back(std::make_shared<VectorCallback>());
      ASSERT_TRUE(server->RegisterTask(LlamaEmbedTask::Create(callbacks.back(), text, {})).ok());
    }
    for (std::size_t i = 0; i < callbacks.size(); ++i) {
      // The path and index in the message tell which model and text failed.
      EXPECT_EQ(callbacks[i]->WaitClosed(), absl::OkStatus()) << *path << " " << i;
      ASSERT_THAT(callbacks[i]->writes(), SizeIs(1)) << *path << " " << i;
    }
    // Equal texts embed alike whatever they shared a batch with.
    EXPECT_THAT(callbacks[0]->writes()[0], Pointwise(FloatNear(1e-4), callbacks[4]->writes()[0]));
  }
}

TEST_F(RealBackendTest, DecoderEmbeddingTakesAnyTextWithinTheContext) {
  // 768 tokens for three slots: a 300-token text is more than a third of the context.
  velkara::testing::TinyLlmOptions options;
  options.context_length = 768;
  const std::string path = TinyModel("backend_decoder_embedding", options);
  std::unique_ptr<Server> server = StartServer<EmbeddingTask>(path, 3);
  std::string long_text;
  // 300 words, while a slot's budget is 256 of the 768 cells.
  for (int w = 0; w < 300; ++w) long_text += " word";
  const std::vector<std::string> texts = {"short one", long_text, "another short one", long_text};
  std::vector<std::shared_ptr<VectorCallback>> callbacks;
  for (const auto& text : texts) {
    callbacks.push_back(std::make_shared<VectorCallback>());
    ASSERT_TRUE(server->RegisterTask(LlamaEmbedTask::Create(callbacks.back(), text, {})).ok());
  }
  for (std::size_t i = 0; i < callbacks.size(); ++i) {
    EXPECT_EQ(callbacks[i]->WaitClosed(), absl::OkStatus()) << i;
    ASSERT_THAT(callbacks[i]->writes(), SizeIs(1)) << i;
  }
  // The long text's token count confirms it really exceeds one slot's share.
  ASSERT_GE(callbacks[1]->metadata()[0]["metrics"]["num_prompt_tokens"].get<int>(), 300);
  // The two equal long texts must embed alike.
  EXPECT_THAT(callbacks[1]->writes()[0], Pointwise(FloatNear(1e-4), callbacks[3]->writes()[0]));
}

TEST_F(RealBackendTest, EmbeddingLongerThanTheContextIsRefused) {
  std::unique_ptr<Server> server = StartServer<EmbeddingTask>(*embedding_path_, 3);
  std::string text;
  // 80 words tokenize to 82 tokens, more than the 63-cell context.
  for (int w = 0; w < 80; ++w) text += "word ";
  auto callback = std::make_shared<VectorCallback>();
  ASSERT_TRUE(server->RegisterTask(LlamaEmbedTask::Create(callback, text, {})).ok());
  EXPECT_EQ(callback->WaitClosed(),
            absl::InvalidArgumentError("Prompt size [82] exceeds the context size [63]!"));
}

}  // namespace
}  // namespace velkara::library

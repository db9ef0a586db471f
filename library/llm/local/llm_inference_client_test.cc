/*
 * Tests the local client end to end against a tiny generated llama model. The model directory is
 * built once per suite, and each test gets a fresh backend, a server wrapped in `RecordingServer`,
 * and a client. Streams are read either with `ReadAll`, which stops at the first error, or with
 * `ReadFirstThenOnCallbacks`. Because greedy output is deterministic, the tests compare texts
 * across runs, threads and ways of reading. `RecordingServer` forwards every call and keeps the
 * ids passed to `InterruptTask`, so tests can check when a dropped stream interrupts its task.
 */
#include "library/llm/local/llm_inference_client.h"

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/backends/llamacpp/inference_server/llama_inference_impl.h"
#include "library/orchestration/inference_server_impl.h"
#include "tests/support/stream_drain.h"
#include "tools/tiny_models/tiny_llm.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Zero temperature, full top_p and a neutral repetition penalty make the output depend only on the
// prompt. Two calls with the same prompt and token count must therefore yield identical pieces.
TextGenerationConfig Greedy(int max_new_tokens) {
  TextGenerationConfig config;
  config.max_new_tokens = max_new_tokens;
  config.max_prompt_length = -1;
  config.temperature = 0.0f;
  config.top_p = 1.0f;
  config.repetition_penalty = 1.0f;
  return config;
}

// Forwards to a real server and records the interrupts it is asked for.
class RecordingServer : public Server {
 public:
  explicit RecordingServer(std::unique_ptr<Server> server) : server_(std::move(server)) {}

  absl::StatusOr<int> RegisterTask(AnyServerTask task) override {
    return server_->RegisterTask(std::move(task));
  }
  // The id is recorded under the mutex before forwarding, so it is kept even if the real server's
  // interrupt fails. The lock is needed because streams may be destroyed on other threads than the
  // one that reads `interrupts()`.
  absl::StatusOr<int> InterruptTask(int task_id) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      interrupts_.push_back(task_id);
    }
    return server_->InterruptTask(task_id);
  }
  absl::Status Shutdown(bool wait) override { return server_->Shutdown(wait); }

  std::vector<int> interrupts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return interrupts_;
  }

 private:
  std::unique_ptr<Server> server_;
  std::mutex mutex_;
  std::vector<int> interrupts_;
};

using Read = velkara::testing::Drained<std::string>;

// Stops at the first failed read.
Read ReadAll(InputStream<std::string>& stream) {
  return velkara::testing::DrainResults(stream, /*stop_at_error=*/true);
}

class LlmInferenceClientTest : public ::testing::Test {
 protected:
  // `model_dir_` is a heap string shared by every test of the suite and deleted in
  // `TearDownTestSuite`. A failed `ASSERT` here aborts the suite setup.
  static void SetUpTestSuite() {
    model_dir_ = new std::string(std::filesystem::path(::testing::TempDir()) / "client_tiny_llm");
    absl::StatusOr<std::string> dir =
        velkara::testing::MakeTinyLlmDirectory(*model_dir_, velkara::testing::TinyLlmOptions{});
    ASSERT_TRUE(dir.ok()) << dir.status();
  }
  static void TearDownTestSuite() { delete model_dir_; }

  // The default asks for 3 tokens and carries a stop sequence the tiny model does not produce.
  // This keeps the stop-sequence filter in the path without cutting anything.
  void SetUp() override {
    LocalLLMConfig config;
    config.model_path = *model_dir_;
    config.default_config = Greedy(3);
    config.default_config.stop_sequences = {"never-generated-stop"};
    absl::StatusOr<LLMMetadata> metadata = LoadLLMMetadata(config);
    ASSERT_TRUE(metadata.ok()) << metadata.status();
    metadata_ = *metadata;
    auto backend =
        LlamaInferenceImpl<GenerationTask>::Create(metadata_.model_path, metadata_.device, 3);
    ASSERT_TRUE(backend.ok()) << backend.status();
    auto server = InferenceServerImpl<GenerationTask>::Create(std::move(*backend));
    ASSERT_TRUE(server.ok()) << server.status();
    // The fixture keeps its own typed pointer to the wrapper, while the client gets it as a plain
    // `Server`. Tests can then shut it down or read its interrupts.
    server_ = std::make_shared<RecordingServer>(std::move(*server));
    auto client = LlmInferenceClient::Create(server_, metadata_);
    ASSERT_TRUE(client.ok());
    client_ = std::move(*client);
  }

  // Uses `EXPECT` rather than `ASSERT` because the helper returns a value. On a failed call it
  // returns an empty `Read`, so the caller's comparison of items fails visibly.
  Read Generate(const std::string& prompt, const TextGenerationConfig& config) {
    auto stream = client_->GenerateText(prompt, std::cref(config));
    EXPECT_TRUE(stream.ok()) << stream.status();
    if (!stream.ok()) return {};
    return ReadAll(**stream);
  }

  static std::string* model_dir_;
  LLMMetadata metadata_;
  std::shared_ptr<RecordingServer> server_;
  std::unique_ptr<LlmInferenceClient> client_;
};

std::string* LlmInferenceClientTest::model_dir_ = nullptr;

TEST_F(LlmInferenceClientTest, ReportsLlamaOnEveryDeviceType) {
  ModelProperties properties = client_->model_properties();
  EXPECT_EQ(properties.model_id, "llama");
  EXPECT_EQ(
      properties.supported_devices,
      (absl::flat_hash_set<DeviceType>{DeviceType::kCPU, DeviceType::kCUDA, DeviceType::kMetal}));
}

TEST_F(LlmInferenceClientTest, GeneratesAndReportsMetrics) {
  TextGenerationConfig config = Greedy(4);
  auto stream = client_->GenerateText("Hello world", std::cref(config));
  ASSERT_TRUE(stream.ok()) << stream.status();
  Read read = ReadAll(**stream);
  ASSERT_TRUE(read.error.ok()) << read.error;
  EXPECT_THAT(read.items, SizeIs(4));
  // The metrics come from the outermost stream and are valid after the stream has been drained.
  const nlohmann::json metrics = (*stream)->GetMetadata()["metrics"];
  // "Hello world" is a beginning-of-sequence token and two words.
  EXPECT_EQ(metrics["num_prompt_tokens"].get<int>(), 3);
  EXPECT_EQ(metrics["num_generated_tokens"].get<int>(), 4);
  EXPECT_LE(metrics["first_token_latency_ms"].get<int64_t>(),
            metrics["e2e_generation_latency_ms"].get<int64_t>());
}

TEST_F(LlmInferenceClientTest, SameGreedyPromptGivesSameText) {
  Read first = Generate("The cat sat", Greedy(6));
  Read second = Generate("The cat sat", Greedy(6));
  EXPECT_THAT(first.items, SizeIs(6));
  EXPECT_EQ(first.items, second.items);
}

TEST_F(LlmInferenceClientTest, ChatMessagesUseTheModelTemplate) {
  TextGenerationConfig config = Greedy(2);
  auto stream = client_->GenerateText(LLMInterface::Messages{{{"role", "user"}, {"content", "Hi"}}},
                                      std::cref(config));
  ASSERT_TRUE(stream.ok());
  Read read = ReadAll(**stream);
  EXPECT_TRUE(read.error.ok()) << read.error;
  EXPECT_THAT(read.items, SizeIs(2));
  // The ChatML rendering of one message is much longer than "Hi".
  EXPECT_GT((*stream)->GetMetadata()["metrics"]["num_prompt_tokens"].get<int>(), 5);
}

TEST_F(LlmInferenceClientTest, AMessageWithoutContentFailsTheStream) {
  auto stream = client_->GenerateText(LLMInterface::Messages{{{"role", "user"}}}, std::nullopt);
  ASSERT_TRUE(stream.ok());
  Read read = ReadAll(**stream);
  EXPECT_EQ(read.error, absl::InternalError("Invalid message format!"));
}

TEST_F(LlmInferenceClientTest, NoConfigUsesTheDefaultWhole) {
  // The default asks for 3 tokens.
  auto stream = client_->GenerateText("Hello", std::nullopt);
  ASSERT_TRUE(stream.ok());
  EXPECT_THAT(ReadAll(**stream).items, SizeIs(3));
}

TEST_F(LlmInferenceClientTest, StopSequenceCutsTheStreamAndMetricsCountDeliveredPieces) {
  Read full = Generate("Once upon a time", Greedy(8));
  ASSERT_THAT(full.items, SizeIs(8));
  // Stop at the first piece that no earlier piece begins with: it starts at a piece boundary.
  std::size_t stop_at = 1;
  auto starts_earlier = [&](std::size_t k) {
    for (std::size_t i = 0; i < k; ++i) {
      const std::string& earlier = full.items[i];
      const std::string& stop = full.items[k];
      if (earlier.rfind(stop, 0) == 0 || earlier.rfind(" " + stop, 0) == 0 || stop.empty()) {
        return true;
      }
    }
    return false;
  };
  while (stop_at < full.items.size() && starts_earlier(stop_at)) ++stop_at;
  // Requires such a piece among the 8, otherwise the test cannot build a stop sequence.
  ASSERT_LT(stop_at, full.items.size());

  TextGenerationConfig config = Greedy(8);
  config.stop_sequences = {full.items[stop_at]};
  auto stream = client_->GenerateText("Once upon a time", std::cref(config));
  ASSERT_TRUE(stream.ok());
  Read cut = ReadAll(**stream);
  EXPECT_TRUE(cut.error.ok());
  // The stop piece and everything after it are withheld. The metric counts only pieces actually
  // returned by `Read`, so it equals stop_at too.
  EXPECT_EQ(cut.items, std::vector<std::string>(full.items.begin(), full.items.begin() + stop_at));
  EXPECT_EQ((*stream)->GetMetadata()["metrics"]["num_generated_tokens"].get<int>(),
            static_cast<int>(stop_at));
}

TEST_F(LlmInferenceClientTest, RegistrationErrorIsReturned) {
  // After shutdown, registration fails and the client returns the server's status unchanged.
  ASSERT_TRUE(server_->Shutdown(true).ok());
  auto stream = client_->GenerateText("Hello", std::nullopt);
  EXPECT_EQ(stream.status(), absl::FailedPreconditionError("Server is not running!"));
}

TEST_F(LlmInferenceClientTest, DestroyingAnUnreadStreamInterruptsItsTask) {
  // The stream is dropped without a single read. The fresh server's first registered task is
  // expected to carry id 0, and destroying the stream must interrupt exactly that id.
  TextGenerationConfig endless = Greedy(-1);
  {
    auto stream = client_->GenerateText("Hello", std::cref(endless));
    ASSERT_TRUE(stream.ok());
  }
  EXPECT_THAT(server_->interrupts(), ElementsAre(0));
}

// A stream read to its end must not ask the server to interrupt its finished task.
TEST_F(LlmInferenceClientTest, AFinishedStreamDoesNotInterruptItsIdAgain) {
  {
    auto stream = client_->GenerateText("Hello", std::nullopt);
    ASSERT_TRUE(stream.ok());
    EXPECT_THAT(ReadAll(**stream).items, SizeIs(3));
  }
  EXPECT_THAT(server_->interrupts(), IsEmpty());
}

// Both the client and the fixture's handle to the server are released before reading. The stream
// still delivers all 5 pieces because it holds the server itself.
TEST_F(LlmInferenceClientTest, StreamOutlivesTheClient) {
  TextGenerationConfig config = Greedy(5);
  auto stream = client_->GenerateText("Hello", std::cref(config));
  ASSERT_TRUE(stream.ok());
  client_.reset();
  server_.reset();
  EXPECT_THAT(ReadAll(**stream).items, SizeIs(5));
}

// Six threads alternate two prompts of different lengths. Each must get exactly the sequential
// result, which shows that concurrent tasks do not mix pieces.
TEST_F(LlmInferenceClientTest, ConcurrentCallersGetTheirOwnGenerations) {
  const Read expected_a = Generate("Alpha beta", Greedy(5));
  const Read expected_b = Generate("Gamma delta epsilon", Greedy(7));
  std::vector<Read> results(6);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      results[i] = i % 2 == 0 ? Generate("Alpha beta", Greedy(5))
                              : Generate("Gamma delta epsilon", Greedy(7));
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(results[i].items, i % 2 == 0 ? expected_a.items : expected_b.items) << i;
  }
}

// Reads the first piece in `HasNext`, which drives the server, and the rest on callbacks, as the
// graph executor does: nobody drives them, so the server's worker must.
Read ReadFirstThenOnCallbacks(InputStream<std::string>& stream) {
  Read read;
  bool first = true;
  while (true) {
    if (!first) {
      // After the first piece, the reader registers a callback and blocks on the future until it
      // fires. Since this thread drives nothing while waiting, the server's worker must produce
      // the piece.
      std::promise<void> ready;
      std::future<void> called = ready.get_future();
      EXPECT_TRUE(stream.NotifyWhenReady([&ready] { ready.set_value(); }));
      called.wait();
    }
    first = false;
    if (!stream.HasNext()) return read;
    absl::StatusOr<std::string> piece = stream.Read();
    if (!piece.ok()) {
      read.error = piece.status();
      return read;
    }
    read.items.push_back(*std::move(piece));
  }
}

// Threads with i%4 < 2 drive the server through `HasNext`, while the others wait on callbacks.
// Both prompts appear in both groups, so drivers and waiters run side by side on one server.
TEST_F(LlmInferenceClientTest, ReadersThatDriveOrWaitOnCallbacksGetTheirOwnGenerations) {
  const Read expected_a = Generate("Alpha beta", Greedy(5));
  const Read expected_b = Generate("Gamma delta epsilon", Greedy(7));
  // The fixture's server only forwards registrations; this one is driven by its readers.
  auto backend =
      LlamaInferenceImpl<GenerationTask>::Create(metadata_.model_path, metadata_.device, 3);
  ASSERT_TRUE(backend.ok()) << backend.status();
  auto server = InferenceServerImpl<GenerationTask>::Create(std::move(*backend));
  ASSERT_TRUE(server.ok()) << server.status();
  auto client = LlmInferenceClient::Create(std::move(*server), metadata_);
  ASSERT_TRUE(client.ok());
  std::vector<Read> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const TextGenerationConfig config = i % 2 == 0 ? Greedy(5) : Greedy(7);
      auto stream = (*client)->GenerateText(i % 2 == 0 ? "Alpha beta" : "Gamma delta epsilon",
                                            std::cref(config));
      ASSERT_TRUE(stream.ok()) << stream.status();
      results[i] = i % 4 < 2 ? ReadAll(**stream) : ReadFirstThenOnCallbacks(**stream);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(results[i].error.ok()) << i << ": " << results[i].error;
    EXPECT_EQ(results[i].items, i % 2 == 0 ? expected_a.items : expected_b.items) << i;
  }
  // Alone, each way of reading gets the same text.
  const TextGenerationConfig config = Greedy(7);
  // Each reading style is then checked on its own, without other streams competing for the server.
  for (bool callbacks : {false, true}) {
    auto stream = (*client)->GenerateText("Gamma delta epsilon", std::cref(config));
    ASSERT_TRUE(stream.ok()) << stream.status();
    EXPECT_EQ((callbacks ? ReadFirstThenOnCallbacks(**stream) : ReadAll(**stream)).items,
              expected_b.items)
        << callbacks;
  }
}

}  // namespace
}  // namespace velkara::library

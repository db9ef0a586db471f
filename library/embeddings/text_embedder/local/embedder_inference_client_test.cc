/*
 * Tests `EmbedderInferenceClient` at three levels. `ScriptedServer` holds the registered tasks and
 * runs a script that writes and closes their callbacks in any order, as a worker would. A real
 * `InferenceServerImpl` drives `InstantBackend`, which answers each numeric text with its own
 * number. llama.cpp runs a generated tiny embedding model. The scripted tests pin down ordering,
 * the first-failure status, which tasks get interrupted and refused late vectors; the instant ones
 * cover batches beyond the task-id space and concurrent callers; the model test compares batch
 * vectors with single ones.
 */
#include "library/embeddings/text_embedder/local/embedder_inference_client.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/backends/llamacpp/inference_server/llama_inference_impl.h"
#include "library/orchestration/inference_server_impl.h"
#include "tools/tiny_models/tiny_llm.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::IsEmpty;
using ::testing::Pointwise;
using ::testing::UnorderedElementsAre;
using Vector = std::vector<float>;
using VectorCallback = std::shared_ptr<Callback<Vector>>;

// The task must hold an `EmbeddingTask`; its callback is the one the client created for that text,
// so writing to it delivers into the client's slot.
std::shared_ptr<Callback<Vector>> CallbackOf(AnyServerTask& task) {
  return std::get<std::unique_ptr<EmbeddingTask>>(task)->GetCallback();
}

// A server that holds the tasks it is given and lets a test decide what they do. Registration k
// (from 0) is refused when asked; once `expected` tasks are registered, `script` runs on a thread
// of the server's with their callbacks, as the worker would.
class ScriptedServer : public Server {
 public:
  // `expected` is the number of successful registrations that starts the script. A refused
  // registration adds no callback, so with `RefuseAt` below `expected` the script never runs.
  ScriptedServer(int expected, std::function<void(std::vector<VectorCallback>&)> script)
      : expected_(expected), script_(std::move(script)) {}
  // Joining here keeps the server alive until a script still writing to callbacks has finished.
  ~ScriptedServer() override {
    if (worker_.joinable()) worker_.join();
  }

  void RefuseAt(int k, absl::Status status) {
    refuse_at_ = k;
    refusal_ = std::move(status);
  }

  // Registration k gets id 100 + k, so the first text's task is 100 and the third's 102. The
  // counter advances even when refused, so `registrations()` includes the refused one.
  absl::StatusOr<int> RegisterTask(AnyServerTask task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const int k = registrations_++;
    if (k == refuse_at_) return refusal_;
    callbacks_.push_back(CallbackOf(task));
    if (static_cast<int>(callbacks_.size()) == expected_) {
      // The script runs on its own thread, as the server's worker would, so callbacks may be
      // written while the client is still registering or already waiting.
      worker_ = std::thread([this] { script_(callbacks_); });
    }
    return 100 + k;
  }
  // Every id asked for is recorded and reported as success; tests read the record to see exactly
  // which tasks the client stopped.
  absl::StatusOr<int> InterruptTask(int task_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_.push_back(task_id);
    return task_id;
  }
  absl::Status Shutdown(bool) override { return absl::OkStatus(); }

  int registrations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return registrations_;
  }
  std::vector<int> interrupted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return interrupted_;
  }
  // Waits for the script to end; then its callbacks can be reached.
  std::vector<VectorCallback> Finish() {
    // After the join the script's writes to the callbacks are visible, so a test can safely call
    // them again.
    if (worker_.joinable()) worker_.join();
    return callbacks_;
  }

 private:
  const int expected_;
  const std::function<void(std::vector<VectorCallback>&)> script_;
  std::mutex mutex_;
  int refuse_at_ = -1;
  absl::Status refusal_;
  int registrations_ = 0;
  std::vector<VectorCallback> callbacks_;
  std::vector<int> interrupted_;
  std::thread worker_;
};

// Builds a client on `server`, recording a failed `Create` as a test failure.
std::unique_ptr<EmbedderInferenceClient> ClientOn(std::shared_ptr<Server> server) {
  absl::StatusOr<std::unique_ptr<EmbedderInferenceClient>> client =
      EmbedderInferenceClient::Create(std::move(server));
  EXPECT_TRUE(client.ok());
  return std::move(*client);
}

const std::vector<std::string> kThree = {"one", "two", "three"};

// An empty batch returns an empty result without any registration; the script waits for one task,
// so it never starts.
TEST(EmbedderInferenceClientTest, PropertiesAndEmptyBatch) {
  auto server = std::make_shared<ScriptedServer>(1, [](auto&) {});
  auto client = ClientOn(server);
  EXPECT_EQ(client->model_properties().model_id, "llama");
  EXPECT_THAT(client->model_properties().supported_devices,
              UnorderedElementsAre(DeviceType::kCPU, DeviceType::kCUDA, DeviceType::kMetal));
  absl::StatusOr<std::vector<Vector>> empty = client->EmbedBatch({});
  ASSERT_TRUE(empty.ok());
  EXPECT_THAT(*empty, IsEmpty());
  EXPECT_EQ(server->registrations(), 0);
}

// The script finishes texts 2, 0, 1 in that order, each writing its own index, so an ascending
// result proves vectors land by text index, not by arrival. Nothing fails, so nothing is
// interrupted.
TEST(EmbedderInferenceClientTest, VectorsComeBackInTextOrder) {
  auto server = std::make_shared<ScriptedServer>(3, [](std::vector<VectorCallback>& tasks) {
    for (int i : {2, 0, 1}) {
      tasks[i]->Write({static_cast<float>(i)});
      tasks[i]->Close();
    }
  });
  absl::StatusOr<std::vector<Vector>> vectors = ClientOn(server)->EmbedBatch(kThree);
  ASSERT_TRUE(vectors.ok()) << vectors.status();
  EXPECT_THAT(*vectors, ElementsAre(Vector{0}, Vector{1}, Vector{2}));
  EXPECT_THAT(server->interrupted(), IsEmpty());
}

// Task 0 writes but never closes, task 1 closes with Cancelled, task 2 does nothing. The client
// returns that first error and interrupts only tasks that are registered and not closed: 100 and
// 102, skipping the closed 101.
TEST(EmbedderInferenceClientTest, AFailedTaskInterruptsTheRunningOnesAndLaterVectorsAreRefused) {
  auto server = std::make_shared<ScriptedServer>(3, [](std::vector<VectorCallback>& tasks) {
    tasks[0]->Write({0});
    tasks[1]->Close(absl::CancelledError("Task interrupted during processing!"));
  });
  EXPECT_EQ(ClientOn(server)->EmbedBatch(kThree).status(),
            absl::CancelledError("Task interrupted during processing!"));
  // The first task has delivered but not ended, the third not even started: both are stopped. The
  // failed one has ended already, and its id may belong to another task by now.
  EXPECT_THAT(server->interrupted(), ElementsAre(100, 102));
  std::vector<VectorCallback> tasks = server->Finish();
  // Once the call has failed, even a slot never filled refuses its vector.
  EXPECT_FALSE(tasks[2]->Write({2}));
  tasks[2]->Close(absl::InternalError("late"));  // Changes nothing.
}

// Registration 0 succeeds as 100 and registration 1 is refused, so the loop stops after two
// registrations. Only 100 was registered and left open, so only it is interrupted. With one
// callback held, the script never runs.
TEST(EmbedderInferenceClientTest, RefusedRegistrationStopsAtOnce) {
  auto server = std::make_shared<ScriptedServer>(3, [](auto&) {});
  server->RefuseAt(1, absl::FailedPreconditionError("Server is not running!"));
  EXPECT_EQ(ClientOn(server)->EmbedBatch(kThree).status(),
            absl::FailedPreconditionError("Server is not running!"));
  EXPECT_EQ(server->registrations(), 2);  // The third text is never registered.
  EXPECT_THAT(server->interrupted(), ElementsAre(100));
}

// Task 1 closes OK without writing, which the client turns into Internal. Task 0 is written and
// closed and task 1 is closed, leaving only the third task, 102, to interrupt.
TEST(EmbedderInferenceClientTest, TaskEndingWithoutAVectorIsAnError) {
  auto server = std::make_shared<ScriptedServer>(3, [](std::vector<VectorCallback>& tasks) {
    tasks[0]->Write({0});
    tasks[0]->Close();
    tasks[1]->Close();
  });
  EXPECT_EQ(ClientOn(server)->EmbedBatch(kThree).status(),
            absl::InternalError("Embedding task ended without a result."));
  EXPECT_THAT(server->interrupted(), ElementsAre(102));
}

// The second write to task 0 must return false and leave {0} in slot 0. The flag starts true, so
// only an actual refusal clears it; it is read after `Finish`, once the script thread has ended.
TEST(EmbedderInferenceClientTest, SecondVectorForOneTextIsRefusedAndNotCounted) {
  std::atomic<bool> second_write_accepted{true};
  auto server = std::make_shared<ScriptedServer>(3, [&](std::vector<VectorCallback>& tasks) {
    ASSERT_TRUE(tasks[0]->Write({0}));
    second_write_accepted = tasks[0]->Write({9});
    ASSERT_TRUE(tasks[1]->Write({1}));
    // Had the second vector counted, the call could already return with the third slot empty.
    tasks[2]->Write({2});
    // Every write happens before any close, so no task closes without its vector.
    for (auto& task : tasks) task->Close();
  });
  absl::StatusOr<std::vector<Vector>> vectors = ClientOn(server)->EmbedBatch(kThree);
  ASSERT_TRUE(vectors.ok()) << vectors.status();
  EXPECT_THAT(*vectors, ElementsAre(Vector{0}, Vector{1}, Vector{2}));
  // Joining the script before reading the flag makes the read see the script's last store.
  server->Finish();
  EXPECT_FALSE(second_write_accepted);
}

// `Embed` goes through the same path as a one-text batch; the two-value vector checks that the
// whole vector comes back, not a single element.
TEST(EmbedderInferenceClientTest, EmbedIsTheOneTextBatch) {
  auto server = std::make_shared<ScriptedServer>(1, [](std::vector<VectorCallback>& tasks) {
    tasks[0]->Write({4, 2});
    tasks[0]->Close();
  });
  absl::StatusOr<Vector> vector = ClientOn(server)->Embed("x");
  ASSERT_TRUE(vector.ok());
  EXPECT_THAT(*vector, ElementsAre(4, 2));
}

// A backend with `slots` slots that embeds a text at once as the one-element vector of its number.
class InstantBackend : public InferenceImplInterface<EmbeddingTask> {
 public:
  explicit InstantBackend(int slots) : slots_(slots) {}
  // Reports room only while fewer than `slots` tasks are held; `ProcessTasks` empties the list
  // again.
  bool CanAssignTask() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(held_.size()) < slots_;
  }
  void AssignTask(std::uint16_t id, std::unique_ptr<EmbeddingTask> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.emplace_back(id, std::move(task));
  }
  // Held tasks are swapped out under the lock and answered after it is released, so client
  // callbacks, which take the call's own mutex, never run under this backend's lock. `std::stof`
  // turns text "42" into the vector {42}; a non-numeric text would throw.
  void ProcessTasks() override {
    std::vector<std::pair<std::uint16_t, std::unique_ptr<EmbeddingTask>>> done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done.swap(held_);
    }
    for (auto& [id, task] : done) {
      task->GetCallback()->Write({std::stof(task->GetInputData())});
      task->GetCallback()->Close();
    }
  }
  bool IsIdle() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.empty();
  }
  // Returns -1 for every id and leaves any held task in place.
  int InterruptAssignedTask(std::uint16_t) override { return -1; }
  bool HoldsTask(std::uint16_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : held_) {
      if (entry.first == id) return true;
    }
    return false;
  }
  // Closes every held callback with `status` while holding the lock, then drops all the tasks.
  void CancelAllTasks(const absl::Status& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : held_) entry.second->GetCallback()->Close(status);
    held_.clear();
  }

 private:
  const int slots_;
  std::mutex mutex_;
  std::vector<std::pair<std::uint16_t, std::unique_ptr<EmbeddingTask>>> held_;
};

// A real `InferenceServerImpl` over a three-slot `InstantBackend`, so these tests go through the
// server's own task ids and scheduling.
std::shared_ptr<Server> InstantServer() {
  absl::StatusOr<std::unique_ptr<Server>> server =
      InferenceServerImpl<EmbeddingTask>::Create(std::make_unique<InstantBackend>(3));
  EXPECT_TRUE(server.ok());
  return std::move(*server);
}

// Consecutive decimal strings; Numbers(5, 3) gives "5", "6", "7".
std::vector<std::string> Numbers(int first, int count) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back(std::to_string(first + i));
  return texts;
}

// Slot i must hold first + i; with first 1000, slot 2 must be {1002}. The assertion stops at the
// first mismatch and prints its index.
void ExpectNumbers(const std::vector<Vector>& vectors, int first) {
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    ASSERT_EQ(vectors[i], Vector{static_cast<float>(first + static_cast<int>(i))}) << i;
  }
}

// 70,000 texts exceed the server's 65,536 task ids. The client keeps at most 1,024 tasks open, so
// ids are reused, and this size also makes the server's worker run them rather than the caller.
// Every text must still get its own number back in order.
TEST(EmbedderInferenceClientTest, MoreTextsThanTheServerHasTaskIds) {
  auto client = ClientOn(InstantServer());
  const std::vector<std::string> texts = Numbers(0, 70000);
  absl::StatusOr<std::vector<Vector>> vectors = client->EmbedBatch(texts);
  ASSERT_TRUE(vectors.ok()) << vectors.status();
  ASSERT_EQ(vectors->size(), texts.size());
  ExpectNumbers(*vectors, 0);
}

// Eight threads each embed 300 texts at once, over disjoint ranges t*1000 to t*1000+299, so a
// vector delivered to the wrong call or slot shows up as a wrong number.
TEST(EmbedderInferenceClientTest, ManyCallersAtOnce) {
  auto client = ClientOn(InstantServer());
  std::vector<std::thread> callers;
  std::vector<absl::StatusOr<std::vector<Vector>>> results(8);
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] { results[t] = client->EmbedBatch(Numbers(t * 1000, 300)); });
  }
  for (auto& caller : callers) caller.join();
  for (int t = 0; t < 8; ++t) {
    ASSERT_TRUE(results[t].ok()) << results[t].status();
    ASSERT_EQ(results[t]->size(), 300u);
    ExpectNumbers(*results[t], t * 1000);
  }
}

// After `Shutdown(true)` the first registration is refused, and its FailedPrecondition comes back
// unchanged as the call's status.
TEST(EmbedderInferenceClientTest, StoppedServerRefusesTheFirstText) {
  absl::StatusOr<std::unique_ptr<Server>> made =
      InferenceServerImpl<EmbeddingTask>::Create(std::make_unique<InstantBackend>(3));
  ASSERT_TRUE(made.ok());
  std::shared_ptr<Server> server = std::move(*made);
  ASSERT_TRUE(server->Shutdown(true).ok());
  EXPECT_EQ(ClientOn(server)->EmbedBatch(kThree).status(),
            absl::FailedPreconditionError("Server is not running!"));
}

// Generates a tiny embedding model, serves it with three slots on CPU and embeds five texts in one
// batch, including an empty text and a repeat of the first. Each batch vector must have 64 values
// and be within 1e-4 of embedding that text alone.
TEST(EmbedderInferenceClientTest, TinyBertBatchMatchesOneByOne) {
  const std::string dir = (std::filesystem::path(::testing::TempDir()) / "embedder_bert").string();
  std::filesystem::create_directories(dir);
  velkara::testing::TinyLlmOptions options;
  options.kind = velkara::testing::TinyLlmKind::kEmbedding;
  const std::string path = dir + "/model.gguf";
  ASSERT_TRUE(velkara::testing::MakeTinyLlm(path, options).ok());
  auto backend = LlamaInferenceImpl<EmbeddingTask>::Create(path, DeviceType::kCPU, 3);
  ASSERT_TRUE(backend.ok()) << backend.status();
  auto server = InferenceServerImpl<EmbeddingTask>::Create(std::move(*backend));
  ASSERT_TRUE(server.ok());
  auto client = ClientOn(std::move(*server));
  const std::vector<std::string> texts = {"The cat sat.", "", "A much longer sentence about dogs.",
                                          "Hello world", "The cat sat."};
  absl::StatusOr<std::vector<Vector>> batch = client->EmbedBatch(texts);
  ASSERT_TRUE(batch.ok()) << batch.status();
  ASSERT_EQ(batch->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    absl::StatusOr<Vector> alone = client->Embed(texts[i]);
    ASSERT_TRUE(alone.ok()) << alone.status();
    EXPECT_EQ(alone->size(), 64u);
    EXPECT_THAT((*batch)[i], Pointwise(FloatNear(1e-4), *alone)) << i;
  }
}

}  // namespace
}  // namespace velkara::library

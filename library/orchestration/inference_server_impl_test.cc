#include "library/orchestration/inference_server_impl.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest-spi.h"
#include "gtest/gtest.h"
#include "library/orchestration/recording_callback_for_testing.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using RecordingCallback = testing::RecordingCallback<std::string>;

std::unique_ptr<GenerationTask> NewTask(std::shared_ptr<RecordingCallback> callback) {
  return std::make_unique<GenerationTask>(GenerationInput("prompt"), TextGenerationConfig{},
                                          std::move(callback));
}

// A backend whose tasks stay in their slots until the test finishes or interrupts them.
class FakeBackend : public InferenceImplInterface<GenerationTask> {
 public:
  explicit FakeBackend(int slots) : slots_(slots) {}

  bool CanAssignTask() override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& slot : slots_) {
      if (!slot.has_value()) return true;
    }
    return false;
  }
  void AssignTask(std::uint16_t task_id, std::unique_ptr<GenerationTask> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].has_value()) continue;
      slots_[i].emplace(task_id, std::move(task));
      assignments_.emplace_back(static_cast<int>(i), task_id);
      cv_.notify_all();
      return;
    }
    ADD_FAILURE() << "AssignTask without a free slot";
  }
  void ProcessTasks() override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (hold_next_step_) {
        hold_next_step_ = false;
        step_held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !step_held_; });
      }
    }
    ++steps_;
    // A busy backend is driven without pause; keep the fake from hogging a processor.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard<std::mutex> lock(mutex_);
    step_threads_.push_back(std::this_thread::get_id());
    for (auto& slot : slots_) {
      // One piece per step for every held task.
      if (slot.has_value()) slot->second->GetCallback()->Write("piece");
    }
    for (auto& slot : slots_) {
      if (slot.has_value() && finish_.count(slot->first) > 0) {
        slot->second->GetCallback()->Close(absl::OkStatus());
        slot.reset();
      }
    }
    cv_.notify_all();
  }
  bool IsIdle() override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& slot : slots_) {
      if (slot.has_value()) return false;
    }
    return true;
  }
  int InterruptAssignedTask(std::uint16_t task_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& slot : slots_) {
      if (slot.has_value() && slot->first == task_id) {
        slot->second->GetCallback()->Close(
            absl::CancelledError("Task interrupted during processing!"));
        slot.reset();
        return task_id;
      }
    }
    return -1;
  }
  bool HoldsTask(std::uint16_t task_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& slot : slots_) {
      if (slot.has_value() && slot->first == task_id) return true;
    }
    return false;
  }
  void CancelAllTasks(const absl::Status& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& slot : slots_) {
      if (slot.has_value()) slot->second->GetCallback()->Close(status);
      slot.reset();
    }
  }

  // Lets the task `task_id` end normally at the next step.
  void Finish(int task_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    finish_.insert(task_id);
  }
  // Waits until `count` tasks have been assigned and returns the (slot, id) pairs; those assigned
  // so far (and a failure of the test) when fewer came within `limit`.
  std::vector<std::pair<int, int>> WaitAssignments(
      std::size_t count, std::chrono::milliseconds limit = testing::kWaitLimit) {
    std::unique_lock<std::mutex> lock(mutex_);
    (void)testing::WaitOrFail(
        cv_, lock, limit, [&] { return assignments_.size() >= count; }, "The tasks' assignments");
    return assignments_;
  }
  // Makes the next step wait at its start until `ResumeStep`; `WaitStepHeld` returns true once it
  // waits. A guard against a hang only: when no step is held within a minute it gives the hold up,
  // so that no later step waits for a resume that never comes and the server can end, and returns
  // false.
  void HoldNextStep() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_next_step_ = true;
  }
  [[nodiscard]] bool WaitStepHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (cv_.wait_for(lock, testing::kWaitLimit, [&] { return step_held_; })) return true;
    hold_next_step_ = false;
    return false;
  }
  void ResumeStep() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      step_held_ = false;
    }
    cv_.notify_all();
  }
  int steps() const { return steps_.load(); }
  // The threads that ran the steps so far, in order.
  std::vector<std::thread::id> step_threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return step_threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::optional<std::pair<int, std::unique_ptr<GenerationTask>>>> slots_;
  std::vector<std::pair<int, int>> assignments_;
  std::set<int> finish_;
  std::vector<std::thread::id> step_threads_;
  bool hold_next_step_ = false;
  bool step_held_ = false;
  std::atomic<int> steps_{0};
};

struct ServerWithBackend {
  FakeBackend* backend;
  std::unique_ptr<Server> server;
};

ServerWithBackend MakeServer(int slots) {
  auto backend = std::make_unique<FakeBackend>(slots);
  FakeBackend* raw = backend.get();
  absl::StatusOr<std::unique_ptr<Server>> server =
      InferenceServerImpl<GenerationTask>::Create(std::move(backend));
  EXPECT_TRUE(server.ok());
  return {raw, std::move(*server)};
}

// The tests' waits are bounded: a wait for what never comes fails the test with a message and
// returns what it has, so that the test ends instead of hanging.
TEST(TestWaitsTest, AWaitForWhatNeverComesFailsTheTestAndReturns) {
  constexpr std::chrono::milliseconds kShortLimit(1);
  FakeBackend backend(1);
  RecordingCallback callback;
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(backend.WaitAssignments(1, kShortLimit), IsEmpty()),
                          "The tasks' assignments did not come within 1 ms.");
  EXPECT_NONFATAL_FAILURE(
      EXPECT_EQ(callback.WaitClosed(kShortLimit).code(), absl::StatusCode::kDeadlineExceeded),
      "The task's close did not come within 1 ms.");
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(callback.WaitWrites(1, kShortLimit)),
                          "The task's writes did not come within 1 ms.");
}

TEST(InferenceServerTest, IdsCountFromZeroAndWrapAfter65536) {
  // No slot: every task stays queued until interrupted.
  auto [backend, server] = MakeServer(0);
  for (int expected = 0; expected < 65536; ++expected) {
    absl::StatusOr<int> id = server->RegisterTask(NewTask(std::make_shared<RecordingCallback>()));
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(*id, expected);
    ASSERT_EQ(*server->InterruptTask(*id), expected);
  }
  EXPECT_EQ(*server->RegisterTask(NewTask(std::make_shared<RecordingCallback>())), 0);
}

TEST(InferenceServerTest, NeverHandsOutTheIdOfALiveTask) {
  auto [backend, server] = MakeServer(1);
  auto running = std::make_shared<RecordingCallback>();
  auto queued = std::make_shared<RecordingCallback>();
  ASSERT_EQ(*server->RegisterTask(NewTask(running)), 0);
  backend->WaitAssignments(1);
  ASSERT_EQ(*server->RegisterTask(NewTask(queued)), 1);
  for (int expected = 2; expected < 65536; ++expected) {
    absl::StatusOr<int> id = server->RegisterTask(NewTask(std::make_shared<RecordingCallback>()));
    ASSERT_EQ(*id, expected);
    ASSERT_EQ(*server->InterruptTask(*id), expected);
  }
  // Ids 0 (in a slot) and 1 (queued) are still live.
  EXPECT_EQ(*server->RegisterTask(NewTask(std::make_shared<RecordingCallback>())), 2);
  EXPECT_FALSE(running->closed().has_value());
  EXPECT_FALSE(queued->closed().has_value());
}

TEST(InferenceServerTest, RefusesTheOtherTaskTypeAndInvalidIds) {
  auto [backend, server] = MakeServer(1);
  AnyServerTask embedding =
      std::make_unique<EmbeddingTask>(std::string("text"), EmbeddingConfig{}, nullptr);
  EXPECT_EQ(server->RegisterTask(std::move(embedding)).status(),
            absl::InvalidArgumentError("Unsupported task type!"));
  EXPECT_EQ(server->InterruptTask(-1).status(), absl::InvalidArgumentError("Invalid task id!"));
  EXPECT_EQ(server->InterruptTask(65536).status(), absl::InvalidArgumentError("Invalid task id!"));
}

TEST(InferenceServerTest, FiveTasksOnThreeSlotsQueueInOrder) {
  auto [backend, server] = MakeServer(3);
  std::vector<std::shared_ptr<RecordingCallback>> callbacks;
  for (int i = 0; i < 5; ++i) {
    callbacks.push_back(std::make_shared<RecordingCallback>());
    ASSERT_EQ(*server->RegisterTask(NewTask(callbacks.back())), i);
  }
  EXPECT_THAT(backend->WaitAssignments(3),
              ElementsAre(std::pair(0, 0), std::pair(1, 1), std::pair(2, 2)));
  // The fourth waits; interrupting it closes it and it never reaches a slot.
  EXPECT_EQ(*server->InterruptTask(3), 3);
  EXPECT_EQ(callbacks[3]->closed(),
            absl::CancelledError("Task interrupted while waiting in queue!"));
  backend->Finish(1);
  EXPECT_THAT(backend->WaitAssignments(4),
              ElementsAre(std::pair(0, 0), std::pair(1, 1), std::pair(2, 2), std::pair(1, 4)));
  EXPECT_EQ(callbacks[1]->WaitClosed(), absl::OkStatus());
  // Interrupting a running task closes it; a finished one answers -1 and closes nothing.
  EXPECT_EQ(*server->InterruptTask(4), 4);
  EXPECT_EQ(callbacks[4]->closed(), absl::CancelledError("Task interrupted during processing!"));
  EXPECT_EQ(*server->InterruptTask(1), -1);
  EXPECT_EQ(callbacks[1]->closes(), 1);
}

TEST(InferenceServerTest, ShutdownClosesQueuedAndRunningTasksAndRefusesNewOnes) {
  auto [backend, server] = MakeServer(1);
  auto running = std::make_shared<RecordingCallback>();
  auto queued = std::make_shared<RecordingCallback>();
  ASSERT_TRUE(server->RegisterTask(NewTask(running)).ok());
  backend->WaitAssignments(1);
  ASSERT_TRUE(server->RegisterTask(NewTask(queued)).ok());
  EXPECT_TRUE(server->Shutdown(true).ok());
  EXPECT_TRUE(server->Shutdown(false).ok());
  EXPECT_EQ(running->closed()->code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(queued->closed()->code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(server->RegisterTask(NewTask(std::make_shared<RecordingCallback>())).status(),
            absl::FailedPreconditionError("Server is not running!"));
}

TEST(InferenceServerTest, RegistrationsRacingShutdownAreServedOrRefused) {
  auto [backend, server] = MakeServer(2);
  std::vector<std::vector<std::shared_ptr<RecordingCallback>>> accepted(4);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t, &server = server] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        auto callback = std::make_shared<RecordingCallback>();
        absl::StatusOr<int> id = server->RegisterTask(NewTask(callback));
        if (id.ok()) {
          accepted[t].push_back(callback);
        } else {
          EXPECT_EQ(id.status(), absl::FailedPreconditionError("Server is not running!"));
        }
      }
    });
  }
  go.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(server->Shutdown(true).ok());
  for (auto& thread : threads) thread.join();
  // Every accepted task's reader learns that it ended.
  for (const auto& callbacks : accepted) {
    for (const auto& callback : callbacks) EXPECT_TRUE(callback->closed().has_value());
  }
}

// A reader's readiness as `DriveUntil` asks it: lock-free, from counts the callback publishes.
class CountingCallback : public RecordingCallback {
 public:
  using RecordingCallback::Close;
  bool Write(std::string&& item) override {
    const bool written = RecordingCallback::Write(std::move(item));
    if (written) written_.fetch_add(1);
    return written;
  }
  void Close(absl::Status status) override {
    RecordingCallback::Close(std::move(status));
    ended_.store(true);
  }
  bool HasWritten(int count) const { return written_.load() >= count || ended_.load(); }
  bool Ended() const { return ended_.load(); }

 private:
  std::atomic<int> written_{0};
  std::atomic<bool> ended_{false};
};

TEST(InferenceServerTest, AWaitingCallerRunsTheStepsItWaitsFor) {
  auto [backend, server] = MakeServer(1);
  // First the worker is put to sleep, so that nothing but the caller's own drive can take the
  // caller's task: the worker runs a one-step task, and this thread starts to drive while that step
  // is held. The worker ends its step with a caller driving and no work left, and goes to sleep
  // before it lets go of the server's lock, which the caller needs to see the step end.
  auto first = std::make_shared<CountingCallback>();
  backend->Finish(0);
  backend->HoldNextStep();
  ASSERT_EQ(*server->RegisterTask(NewTask(first)), 0);
  ASSERT_TRUE(backend->WaitStepHeld()) << "The worker never started a step for the first task.";
  server->DriveUntil([held = backend] {
    // Only now that this caller drives may the worker's step end. False, so the caller waits for
    // that step whatever it brought.
    held->ResumeStep();
    return false;
  });
  EXPECT_TRUE(first->Ended());
  ASSERT_EQ(backend->step_threads().size(), 1u);
  const std::thread::id worker = backend->step_threads().front();
  ASSERT_NE(worker, std::this_thread::get_id());

  auto callback = std::make_shared<CountingCallback>();
  ASSERT_EQ(*server->RegisterTaskToDrive(NewTask(callback)), 1);
  server->DriveUntil([&] { return callback->HasWritten(3); });
  EXPECT_TRUE(callback->HasWritten(3));
  // One piece per step: exactly the three steps the caller waited for, all on its own thread.
  EXPECT_THAT(backend->step_threads(),
              ElementsAre(worker, std::this_thread::get_id(), std::this_thread::get_id(),
                          std::this_thread::get_id()));
  // The caller left with its task still running: the worker carries it on to its end.
  backend->Finish(1);
  EXPECT_TRUE(callback->WaitClosed().ok());
  const std::vector<std::thread::id> threads = backend->step_threads();
  ASSERT_GT(threads.size(), 4u);
  for (std::size_t i = 4; i < threads.size(); ++i) EXPECT_EQ(threads[i], worker) << i;
}

TEST(InferenceServerTest, ATaskRegisteredForAReaderThatNeverDrivesIsRunByTheWorker) {
  auto [backend, server] = MakeServer(1);
  auto callback = std::make_shared<CountingCallback>();
  ASSERT_EQ(*server->RegisterTaskForReader(NewTask(callback)), 0);
  callback->WaitWrites(3);
  backend->Finish(0);
  EXPECT_TRUE(callback->WaitClosed().ok());
  EXPECT_NE(backend->step_threads().front(), std::this_thread::get_id());
}

TEST(InferenceServerTest, CallersDrivingTogetherEachGetTheirResults) {
  auto [backend, server] = MakeServer(2);
  std::vector<std::shared_ptr<CountingCallback>> callbacks;
  for (int i = 0; i < 2; ++i) {
    callbacks.push_back(std::make_shared<CountingCallback>());
    ASSERT_EQ(*server->RegisterTask(NewTask(callbacks.back())), i);
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i, &server = server] {
      for (int count = 1; count <= 20; ++count) {
        server->DriveUntil([&] { return callbacks[i]->HasWritten(count); });
        callbacks[i]->WaitWrites(count);
      }
    });
  }
  for (auto& reader : readers) reader.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_GE(callbacks[i]->writes().size(), 20u);
    backend->Finish(i);
    EXPECT_TRUE(callbacks[i]->WaitClosed().ok());
    EXPECT_EQ(callbacks[i]->writes_after_close(), 0);
  }
}

TEST(InferenceServerTest, ShutdownEndsACallersDriveAndClosesItsTask) {
  auto [backend, server] = MakeServer(1);
  auto callback = std::make_shared<CountingCallback>();
  ASSERT_EQ(*server->RegisterTaskToDrive(NewTask(callback)), 0);
  std::thread reader([&, &server = server] {
    // The task never finishes by itself: only the shutdown ends the drive.
    server->DriveUntil([&] { return callback->Ended(); });
  });
  callback->WaitWrites(2);
  ASSERT_TRUE(server->Shutdown(true).ok());
  reader.join();
  EXPECT_EQ(callback->closed()->code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(callback->writes_after_close(), 0);
  // A stopped server runs nothing for a late caller.
  const int steps = backend->steps();
  server->DriveUntil([] { return false; });
  EXPECT_EQ(backend->steps(), steps);
}

TEST(InferenceServerTest, InterruptingADrivenTaskEndsItsDrive) {
  auto [backend, server] = MakeServer(1);
  auto callback = std::make_shared<CountingCallback>();
  ASSERT_EQ(*server->RegisterTaskToDrive(NewTask(callback)), 0);
  std::thread reader(
      [&, &server = server] { server->DriveUntil([&] { return callback->Ended(); }); });
  callback->WaitWrites(2);
  EXPECT_EQ(*server->InterruptTask(0), 0);
  reader.join();
  EXPECT_EQ(callback->closed(), absl::CancelledError("Task interrupted during processing!"));
}

TEST(InferenceServerTest, IdleWorkerWaitsInsteadOfSpinning) {
  auto [backend, server] = MakeServer(1);
  auto callback = std::make_shared<RecordingCallback>();
  ASSERT_EQ(*server->RegisterTask(NewTask(callback)), 0);
  backend->Finish(0);
  EXPECT_TRUE(callback->WaitClosed().ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int steps = backend->steps();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(backend->steps(), steps);
}

}  // namespace
}  // namespace velkara::library

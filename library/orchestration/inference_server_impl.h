#ifndef VELKARA_LIBRARY_ORCHESTRATION_INFERENCE_SERVER_IMPL_H_
#define VELKARA_LIBRARY_ORCHESTRATION_INFERENCE_SERVER_IMPL_H_

// `InferenceServerImpl<T>` serves tasks of type `T` (`GenerationTask` or `EmbeddingTask`) on one
// backend: a first-in first-out queue feeds the backend's free slots, and the backend is driven
// step by step while it has work. A caller waiting for its results in `DriveUntil` runs the steps
// itself, so its results need no hand-over between threads; the worker thread runs them while no
// caller does and sleeps otherwise. One step runs at a time, on whichever thread holds it.
//
// A caller that leaves `DriveUntil` with work left usually comes back for its next result at once,
// so the worker does not take over at every result, which would cost a wake-up of the worker and
// often a wait of the returning caller: while callers drive, the worker looks every
// `kCallerAbsence` whether one has stepped since it last looked, and carries the work on only when
// none has; a task registered for a reader is left to callers alike. The worker takes over at once
// when a caller waits without driving (another caller drives, or `LeaveToWorker`), when a task is
// registered for it, or when a task is interrupted.
//
// Example:
//   absl::StatusOr<std::unique_ptr<Server>> server =
//       InferenceServerImpl<GenerationTask>::Create(std::move(backend));
//   std::shared_ptr<Server> shared = std::move(*server);
//
// Thread-safety: every method is thread-safe. Lock order: server mutex, then a slot's mutex, then
// the callback's own lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "library/orchestration/server.h"

namespace velkara::library {

template <typename T>
class InferenceServerImpl : public Server {
 public:
  // Builds the server around `impl` (must not be null) and starts its worker. Internal "Failed to
  // create worker thread!" when the thread cannot be started.
  static absl::StatusOr<std::unique_ptr<Server>> Create(
      std::unique_ptr<InferenceImplInterface<T>> impl);

  InferenceServerImpl(const InferenceServerImpl&) = delete;
  InferenceServerImpl& operator=(const InferenceServerImpl&) = delete;
  // Runs `Shutdown`.
  ~InferenceServerImpl() override;

  absl::StatusOr<int> RegisterTask(AnyServerTask task) override;
  absl::StatusOr<int> InterruptTask(int task_id) override;
  absl::Status Shutdown(bool wait) override;
  void DriveUntil(const std::function<bool()>& ready) override;
  void LeaveToWorker() override;
  absl::StatusOr<int> RegisterTaskForReader(AnyServerTask task) override;
  absl::StatusOr<int> RegisterTaskToDrive(AnyServerTask task) override;

 private:
  explicit InferenceServerImpl(std::unique_ptr<InferenceImplInterface<T>> impl);

  absl::Status Initialize();
  // Who takes a registered task's first step: the worker at once, callers for a while, or a caller.
  enum class FirstStep { kWorker, kCallersFirst, kCaller };
  absl::StatusOr<int> Register(AnyServerTask task, FirstStep first);
  void WorkerLoop();
  // Makes the worker carry on the work at once: no caller is coming back for it, or another waits.
  void HandToWorker() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Runs one step on the calling thread: assigns queued tasks to free slots and decodes the busy
  // slots, the latter without the lock. Requires that no step runs.
  void Step(std::unique_lock<std::mutex>& lock) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // True iff a step would have something to do.
  bool HasWork() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return !queue_.empty() || busy_; }
  // An id that no queued or held task has, or ResourceExhausted when all 65536 are in use.
  absl::StatusOr<std::uint16_t> NextFreeId() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  const std::unique_ptr<InferenceImplInterface<T>> inference_impl_;
  std::mutex mutex_;
  // Where the worker waits for work that no caller drives.
  std::condition_variable worker_cv_;
  // Where callers in `DriveUntil` and `Shutdown` wait for the running step to end.
  std::condition_variable step_cv_;
  std::deque<std::pair<std::uint16_t, std::unique_ptr<T>>> queue_ ABSL_GUARDED_BY(mutex_);
  std::uint16_t next_task_id_ ABSL_GUARDED_BY(mutex_) = 0;
  // A step runs (on the worker or on a caller); the backend is then touched by that thread only.
  bool stepping_ ABSL_GUARDED_BY(mutex_) = false;
  // A caller in `DriveUntil` runs the steps, or waits to run the next one; the worker leaves them
  // to it.
  bool driver_claimed_ ABSL_GUARDED_BY(mutex_) = false;
  // The backend held a task at the end of the last step.
  bool busy_ ABSL_GUARDED_BY(mutex_) = false;
  // Steps ended so far: the worker sees from it whether callers still drive.
  std::uint64_t steps_ ABSL_GUARDED_BY(mutex_) = 0;
  // The work is left to callers that drive it: the worker takes over only after a look at `steps_`
  // finds that none has stepped for a while.
  bool left_to_callers_ ABSL_GUARDED_BY(mutex_) = false;
  // A caller waited without driving since the backend last ran out of work: a driving caller that
  // leaves hands the work to the worker at once.
  bool others_wait_ ABSL_GUARDED_BY(mutex_) = false;
  // The worker waits with a time limit, to look at `steps_`; otherwise it waits to be woken.
  bool worker_looking_ ABSL_GUARDED_BY(mutex_) = false;
  // Changed under `mutex_`; the worker also reads it between steps.
  std::atomic<bool> running_{false};
  std::thread worker_;
};

extern template class InferenceServerImpl<GenerationTask>;
extern template class InferenceServerImpl<EmbeddingTask>;

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_ORCHESTRATION_INFERENCE_SERVER_IMPL_H_

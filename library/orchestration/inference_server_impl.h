#ifndef VELKARA_LIBRARY_ORCHESTRATION_INFERENCE_SERVER_IMPL_H_
#define VELKARA_LIBRARY_ORCHESTRATION_INFERENCE_SERVER_IMPL_H_

// `InferenceServerImpl<T>` serves tasks of type `T` (`GenerationTask` or `EmbeddingTask`) on one
// backend: a first-in first-out queue feeds the backend's free slots, and one worker thread drives
// the backend step by step while it has work and sleeps otherwise.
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

 private:
  explicit InferenceServerImpl(std::unique_ptr<InferenceImplInterface<T>> impl);

  absl::Status Initialize();
  void WorkerLoop();
  // Returns false once the server stops.
  bool WorkerStep();
  // An id that no queued or held task has, or ResourceExhausted when all 65536 are in use.
  absl::StatusOr<std::uint16_t> NextFreeId() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  const std::unique_ptr<InferenceImplInterface<T>> inference_impl_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<std::uint16_t, std::unique_ptr<T>>> queue_ ABSL_GUARDED_BY(mutex_);
  std::uint16_t next_task_id_ ABSL_GUARDED_BY(mutex_) = 0;
  // Changed under `mutex_`; the worker also reads it between steps.
  std::atomic<bool> running_{false};
  std::thread worker_;
};

extern template class InferenceServerImpl<GenerationTask>;
extern template class InferenceServerImpl<EmbeddingTask>;

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_ORCHESTRATION_INFERENCE_SERVER_IMPL_H_

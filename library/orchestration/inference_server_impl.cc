#include "library/orchestration/inference_server_impl.h"

#include <exception>
#include <system_error>

#include "glog/logging.h"

namespace velkara::library {
namespace {

constexpr int kNumTaskIds = 65536;

absl::Status ShutdownStatus() {
  return absl::CancelledError("Task cancelled: the server is shutting down.");
}

}  // namespace

template <typename T>
absl::StatusOr<std::unique_ptr<Server>> InferenceServerImpl<T>::Create(
    std::unique_ptr<InferenceImplInterface<T>> impl) {
  std::unique_ptr<InferenceServerImpl<T>> server(new InferenceServerImpl<T>(std::move(impl)));
  if (absl::Status status = server->Initialize(); !status.ok()) return status;
  return std::unique_ptr<Server>(std::move(server));
}

template <typename T>
InferenceServerImpl<T>::InferenceServerImpl(std::unique_ptr<InferenceImplInterface<T>> impl)
    : inference_impl_(std::move(impl)) {
  CHECK(inference_impl_ != nullptr) << "inference_impl";
}

template <typename T>
InferenceServerImpl<T>::~InferenceServerImpl() {
  Shutdown(true).IgnoreError();
}

template <typename T>
absl::Status InferenceServerImpl<T>::Initialize() {
  running_.store(true);
  try {
    worker_ = std::thread([this] { WorkerLoop(); });
  } catch (const std::system_error& e) {
    LOG(ERROR) << "Failed to create worker thread: " << e.what();
    running_.store(false);
    return absl::InternalError("Failed to create worker thread!");
  }
  return absl::OkStatus();
}

template <typename T>
absl::StatusOr<std::uint16_t> InferenceServerImpl<T>::NextFreeId() {
  for (int attempt = 0; attempt < kNumTaskIds; ++attempt) {
    const std::uint16_t id = next_task_id_++;
    bool queued = false;
    for (const auto& entry : queue_) {
      if (entry.first == id) {
        queued = true;
        break;
      }
    }
    if (!queued && !inference_impl_->HoldsTask(id)) return id;
  }
  return absl::ResourceExhaustedError("No free task id!");
}

template <typename T>
absl::StatusOr<int> InferenceServerImpl<T>::RegisterTask(AnyServerTask task) {
  return Register(std::move(task), /*wake_worker=*/true);
}

template <typename T>
absl::StatusOr<int> InferenceServerImpl<T>::RegisterTaskToDrive(AnyServerTask task) {
  return Register(std::move(task), /*wake_worker=*/false);
}

template <typename T>
absl::StatusOr<int> InferenceServerImpl<T>::Register(AnyServerTask task, bool wake_worker) {
  auto* held = std::get_if<std::unique_ptr<T>>(&task);
  if (held == nullptr) return absl::InvalidArgumentError("Unsupported task type!");
  std::uint16_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Decided under the lock, so a task is either queued before `Shutdown` closes the queue or
    // refused.
    if (!running_.load()) return absl::FailedPreconditionError("Server is not running!");
    std::unique_ptr<T> extracted_task = std::move(*held);
    CHECK(extracted_task != nullptr) << "extracted_task != nullptr";
    absl::StatusOr<std::uint16_t> free_id = NextFreeId();
    if (!free_id.ok()) return free_id.status();
    id = *free_id;
    queue_.emplace_back(id, std::move(extracted_task));
  }
  if (wake_worker) worker_cv_.notify_one();
  return static_cast<int>(id);
}

template <typename T>
absl::StatusOr<int> InferenceServerImpl<T>::InterruptTask(int task_id) {
  if (task_id < 0 || task_id >= kNumTaskIds) return absl::InvalidArgumentError("Invalid task id!");
  const auto id = static_cast<std::uint16_t>(task_id);
  std::lock_guard<std::mutex> lock(mutex_);
  // The interrupted task's reader may be waiting in `DriveUntil` for a step that no longer concerns
  // it.
  if (driver_claimed_) step_cv_.notify_all();
  if (inference_impl_->InterruptAssignedTask(id) == task_id) return task_id;
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->first != id) continue;
    if (auto callback = it->second->GetCallback(); callback != nullptr) {
      callback->Close(absl::CancelledError("Task interrupted while waiting in queue!"));
    }
    queue_.erase(it);
    return task_id;
  }
  return -1;
}

template <typename T>
absl::Status InferenceServerImpl<T>::Shutdown(bool /*wait*/) {
  std::deque<std::pair<std::uint16_t, std::unique_ptr<T>>> queued;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_.load()) return absl::OkStatus();
    running_.store(false);
    queued.swap(queue_);
  }
  worker_cv_.notify_all();
  step_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  {
    // A caller may still be inside a step it started before the stop.
    std::unique_lock<std::mutex> lock(mutex_);
    step_cv_.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return !stepping_; });
  }
  // Nobody reads the queue or drives the backend any more: close what is left so no reader waits
  // for results that will never come.
  for (auto& [id, task] : queued) {
    if (auto callback = task->GetCallback(); callback != nullptr) callback->Close(ShutdownStatus());
  }
  inference_impl_->CancelAllTasks(ShutdownStatus());
  return absl::OkStatus();
}

template <typename T>
void InferenceServerImpl<T>::Step(std::unique_lock<std::mutex>& lock) {
  stepping_ = true;
  while (!queue_.empty() && inference_impl_->CanAssignTask()) {
    auto [id, task] = std::move(queue_.front());
    queue_.pop_front();
    inference_impl_->AssignTask(id, std::move(task));
  }
  lock.unlock();
  inference_impl_->ProcessTasks();
  const bool busy = !inference_impl_->IsIdle();
  lock.lock();
  busy_ = busy;
  stepping_ = false;
  if (driver_claimed_ || !running_.load()) step_cv_.notify_all();
}

template <typename T>
void InferenceServerImpl<T>::DriveUntil(const std::function<bool()>& ready) {
  std::unique_lock<std::mutex> lock(mutex_);
  // One caller drives at a time; the steps it runs deliver every other caller's results too, and
  // those callers wait for them on their own callbacks as they would without driving.
  if (driver_claimed_) return;
  driver_claimed_ = true;
  while (running_.load() && !ready()) {
    if (stepping_) {
      // The worker's step may bring the result; if not, the next step is this caller's.
      step_cv_.wait(lock);
      continue;
    }
    if (!HasWork()) break;
    Step(lock);
  }
  driver_claimed_ = false;
  // Work left over (other tasks, or the rest of this caller's generation) goes on without it.
  if (running_.load() && !stepping_ && HasWork()) worker_cv_.notify_one();
}

template <typename T>
void InferenceServerImpl<T>::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    worker_cv_.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
      return !running_.load() || (!driver_claimed_ && !stepping_ && HasWork());
    });
    if (!running_.load()) return;
    Step(lock);
  }
}

template class InferenceServerImpl<GenerationTask>;
template class InferenceServerImpl<EmbeddingTask>;

}  // namespace velkara::library

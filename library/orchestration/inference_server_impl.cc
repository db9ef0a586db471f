#include "library/orchestration/inference_server_impl.h"

#include <chrono>
#include <exception>
#include <system_error>

#include "glog/logging.h"

namespace velkara::library {
namespace {

constexpr int kNumTaskIds = 65536;

// How long the worker leaves the work to callers that drive it before it looks whether one still
// does. Long against the time a reader spends between two pieces, so a reader that reads on is
// never raced by the worker; short against what a piece is for, so a generation whose reader went
// away goes on after at most twice this.
constexpr std::chrono::milliseconds kCallerAbsence(10);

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
  return Register(std::move(task), FirstStep::kWorker);
}

template <typename T>
absl::StatusOr<int> InferenceServerImpl<T>::RegisterTaskForReader(AnyServerTask task) {
  return Register(std::move(task), FirstStep::kCallersFirst);
}

template <typename T>
absl::StatusOr<int> InferenceServerImpl<T>::RegisterTaskToDrive(AnyServerTask task) {
  return Register(std::move(task), FirstStep::kCaller);
}

template <typename T>
absl::StatusOr<int> InferenceServerImpl<T>::Register(AnyServerTask task, FirstStep first) {
  auto* held = std::get_if<std::unique_ptr<T>>(&task);
  if (held == nullptr) return absl::InvalidArgumentError("Unsupported task type!");
  std::uint16_t id;
  bool wake_worker = false;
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
    switch (first) {
      case FirstStep::kWorker:
        // Its caller waits without driving: nothing is left to callers any more.
        left_to_callers_ = false;
        wake_worker = true;
        break;
      case FirstStep::kCallersFirst:
        // While others wait, the worker steps for them anyway.
        if (!others_wait_) left_to_callers_ = true;
        // A worker that waits to be woken would never look.
        wake_worker = others_wait_ || !worker_looking_;
        break;
      case FirstStep::kCaller:
        break;
    }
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
  if (inference_impl_->InterruptAssignedTask(id) == task_id) {
    // Its reader is not coming back: the next step, which frees the slot, need not wait for it.
    HandToWorker();
    return task_id;
  }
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
  ++steps_;
  if (!HasWork()) {
    others_wait_ = false;
    left_to_callers_ = false;
  }
  if (driver_claimed_ || !running_.load()) step_cv_.notify_all();
}

template <typename T>
void InferenceServerImpl<T>::DriveUntil(const std::function<bool()>& ready) {
  std::unique_lock<std::mutex> lock(mutex_);
  // One caller drives at a time; the steps it runs deliver every other caller's results too, and
  // those callers wait for them on their own callbacks as they would without driving.
  if (driver_claimed_) {
    others_wait_ = true;
    return;
  }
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
  if (!running_.load() || !(stepping_ || HasWork())) return;
  // Work left over goes on without this caller: at once when others wait for it, else once the
  // worker finds that no caller came back to drive it.
  if (others_wait_) {
    HandToWorker();
    return;
  }
  left_to_callers_ = true;
  // A worker that waits to be woken would never look.
  if (!worker_looking_ && !stepping_) worker_cv_.notify_one();
}

template <typename T>
void InferenceServerImpl<T>::LeaveToWorker() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_.load() || !HasWork()) return;
  others_wait_ = true;
  HandToWorker();
}

template <typename T>
void InferenceServerImpl<T>::HandToWorker() {
  left_to_callers_ = false;
  if (!driver_claimed_ && !stepping_ && HasWork()) worker_cv_.notify_one();
}

template <typename T>
void InferenceServerImpl<T>::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_.load()) {
    if (!stepping_ && !HasWork()) {
      worker_cv_.wait(lock);
    } else if (driver_claimed_ || stepping_ || left_to_callers_) {
      // Callers drive: take over only when none has stepped for a whole look.
      const std::uint64_t seen = steps_;
      worker_looking_ = true;
      const bool timed_out = worker_cv_.wait_for(lock, kCallerAbsence) == std::cv_status::timeout;
      worker_looking_ = false;
      if (timed_out && steps_ == seen && !driver_claimed_) left_to_callers_ = false;
    } else {
      Step(lock);
    }
  }
}

template class InferenceServerImpl<GenerationTask>;
template class InferenceServerImpl<EmbeddingTask>;

}  // namespace velkara::library

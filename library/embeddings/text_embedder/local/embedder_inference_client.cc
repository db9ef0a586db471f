#include "library/embeddings/text_embedder/local/embedder_inference_client.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "library/backends/llamacpp/llama_core/llama_task.h"
#include "library/common/logging.h"

namespace velkara::library {
namespace {

// How many tasks of one call may be registered and unfinished at a time. The server has 65,536
// task ids for everything queued or running, so a call never registers all its texts at once;
// the server decodes a few at a time anyway, and this keeps its queue far ahead of it.
constexpr int kMaxTasksInFlight = 1024;

using Vector = std::vector<float>;
// Registers the task of one text; the flag says whether the caller drives it (`DriveUntil`) as soon
// as every text of the call is registered.
using RegisterTaskFn =
    std::function<absl::StatusOr<int>(std::shared_ptr<Callback<Vector>>, const std::string&, bool)>;
using InterruptTaskFn = std::function<absl::StatusOr<int>(int)>;
// Runs the server's steps on the caller's thread until the predicate holds (`Server::DriveUntil`).
using DriveFn = std::function<void(const std::function<bool()>&)>;

// Receives the vector of one text of a call. The server's worker (or a thread interrupting the
// task) calls it; the server may hold its own lock and a slot's while it does, so the caller never
// calls the server while holding `SharedState::mutex`.
class BatchTaskCallback : public Callback<Vector> {
 public:
  // One per call, shared by the caller and every callback of the call.
  struct SharedState {
    explicit SharedState(std::size_t n)
        : results(n), filled(n, false), closed(n, false), task_ids(n, -1) {}

    std::mutex mutex;
    // Signalled on every delivery, every closed task and the first failure.
    std::condition_variable cond;
    // Slot i receives the embedding of text i.
    std::vector<Vector> results ABSL_GUARDED_BY(mutex);
    std::vector<bool> filled ABSL_GUARDED_BY(mutex);
    std::vector<bool> closed ABSL_GUARDED_BY(mutex);
    // The number of filled slots.
    std::size_t completed ABSL_GUARDED_BY(mutex) = 0;
    // Tasks handed to the server and not yet closed.
    int open ABSL_GUARDED_BY(mutex) = 0;
    bool failed ABSL_GUARDED_BY(mutex) = false;
    // The first failure.
    absl::Status status ABSL_GUARDED_BY(mutex);
    // The id of text i's task; -1 until it is registered.
    std::vector<int> task_ids ABSL_GUARDED_BY(mutex);
    // Set, under `mutex`, once the call has failed or every vector has arrived; read without it by
    // the server while the caller drives its steps.
    std::atomic<bool> settled{false};
  };

  BatchTaskCallback(std::shared_ptr<SharedState> shared_state, std::int32_t index)
      : shared_state_(std::move(shared_state)), index_(index) {}

  // Refused (false) once the call has failed, and for a second vector of the same text: the first
  // one stands and is counted once.
  bool Write(Vector&& embedding) override {
    SharedState& state = *shared_state_;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.failed || state.filled[index_]) return false;
    state.results[index_] = std::move(embedding);
    state.filled[index_] = true;
    if (++state.completed == state.results.size()) {
      state.settled.store(true, std::memory_order_release);
    }
    state.cond.notify_one();
    return true;
  }

  void Close() override { Close(absl::OkStatus()); }

  void Close(absl::Status status) override {
    SharedState& state = *shared_state_;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.closed[index_]) return;
    state.closed[index_] = true;
    --state.open;
    // A task that ends normally without its vector would leave the caller waiting for ever.
    if (status.ok() && !state.filled[index_]) {
      status = absl::InternalError("Embedding task ended without a result.");
    }
    if (!status.ok() && !state.failed) {
      state.failed = true;
      state.status = std::move(status);
      state.settled.store(true, std::memory_order_release);
    }
    state.cond.notify_one();
  }

 private:
  const std::shared_ptr<SharedState> shared_state_;
  const std::int32_t index_;
};

RegisterTaskFn TaskRegister(std::shared_ptr<Server> server) {
  return [server = std::move(server)](std::shared_ptr<Callback<Vector>> callback,
                                      const std::string& text, bool driven) -> absl::StatusOr<int> {
    AnyServerTask task = LlamaEmbedTask::Create(std::move(callback), text, EmbeddingConfig{});
    return driven ? server->RegisterTaskToDrive(std::move(task))
                  : server->RegisterTask(std::move(task));
  };
}

InterruptTaskFn TaskInterrupt(std::shared_ptr<Server> server) {
  return [server = std::move(server)](int task_id) { return server->InterruptTask(task_id); };
}

DriveFn TaskDrive(std::shared_ptr<Server> server) {
  return [server = std::move(server)](const std::function<bool()>& ready) {
    server->DriveUntil(ready);
  };
}

template <typename Iterator>
absl::StatusOr<std::vector<Vector>> EmbedBatchIter(const RegisterTaskFn& register_task,
                                                   const InterruptTaskFn& interrupt_task,
                                                   const DriveFn& drive, Iterator begin,
                                                   Iterator end) {
  const auto n = static_cast<std::size_t>(std::distance(begin, end));
  if (n == 0) {
    VLOG(1) << "EmbedBatchIter: Called on empty batch.";
    return std::vector<Vector>();
  }
  VLOG(1) << "EmbedBatchIter: Embedding batch of size: " << n << ".";
  using SharedState = BatchTaskCallback::SharedState;
  auto state = std::make_shared<SharedState>(n);
  std::unique_lock<std::mutex> lock(state->mutex);
  // A call that registers all its texts before it waits drives them itself; a longer one waits for
  // room in between, so the worker must start on its first texts.
  const bool driven = n <= static_cast<std::size_t>(kMaxTasksInFlight);
  std::int32_t index = 0;
  for (Iterator it = begin; it != end; ++it, ++index) {
    state->cond.wait(lock, [&state]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state->mutex) {
      return state->failed || state->open < kMaxTasksInFlight;
    });
    if (state->failed) break;
    ++state->open;
    lock.unlock();
    absl::StatusOr<int> task_id =
        register_task(std::make_shared<BatchTaskCallback>(state, index), *it, driven);
    lock.lock();
    if (!task_id.ok()) {
      // A refused task is never closed by the server.
      if (!state->closed[index]) {
        state->closed[index] = true;
        --state->open;
      }
      state->failed = true;
      state->status = task_id.status();
      break;
    }
    state->task_ids[index] = *task_id;
  }
  VLOG(1) << "EmbedBatchIter: waiting for " << n << " embedding tasks to complete.";
  if (!state->failed && state->completed < n) {
    // The waiting caller decodes its texts itself while nobody else does: the vectors then arrive
    // on this thread, without a wake-up of the server's worker or of this caller.
    lock.unlock();
    drive([&state] { return state->settled.load(std::memory_order_acquire); });
    lock.lock();
  }
  state->cond.wait(lock, [&state, n]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state->mutex) {
    return state->failed || state->completed == n;
  });
  if (state->failed) {
    // Only tasks still running: the server gives a finished task's id to the next task it gets.
    std::vector<int> running;
    for (std::size_t i = 0; i < n; ++i) {
      if (state->task_ids[i] >= 0 && !state->closed[i]) running.push_back(state->task_ids[i]);
    }
    absl::Status status = state->status;
    lock.unlock();
    for (int task_id : running) interrupt_task(task_id).IgnoreError();
    return status;
  }
  std::vector<Vector> results = std::move(state->results);
  lock.unlock();
  VLOG(2) << "EmbedBatchIter: Finished successfully and returned " << results.size()
          << " embeddings with size " << results.front().size() << ".";
  return results;
}

}  // namespace

absl::StatusOr<std::unique_ptr<EmbedderInferenceClient>> EmbedderInferenceClient::Create(
    std::shared_ptr<Server> server) {
  ModelProperties properties;
  properties.model_id = "llama";
  properties.supported_devices = {DeviceType::kCPU, DeviceType::kCUDA, DeviceType::kMetal};
  return std::make_unique<EmbedderInferenceClient>(std::move(server), std::move(properties));
}

EmbedderInferenceClient::EmbedderInferenceClient(std::shared_ptr<Server> server,
                                                 ModelProperties&& properties)
    : server_(std::move(server)), model_properties_(std::move(properties)) {
  CHECK(server_ != nullptr) << "server";
  VLOG(1) << "EmbedderInferenceClient: Successfully created local embedder client.";
}

ModelProperties EmbedderInferenceClient::model_properties() const { return model_properties_; }

absl::StatusOr<std::vector<float>> EmbedderInferenceClient::Embed(const std::string& text) const {
  VLOG(2) << "EmbedderInferenceClient::Embed: Embedding text with size: " << text.size() << ".";
  absl::StatusOr<std::vector<Vector>> vectors = EmbedBatchIter(
      TaskRegister(server_), TaskInterrupt(server_), TaskDrive(server_), &text, &text + 1);
  if (!vectors.ok()) return vectors.status();
  return std::move(vectors->front());
}

absl::StatusOr<std::vector<std::vector<float>>> EmbedderInferenceClient::EmbedBatch(
    const std::vector<std::string>& texts) const {
  VLOG(2) << "EmbedderInferenceClient::EmbedBatch: Embedding batch with size: " << texts.size()
          << ".";
  return EmbedBatchIter(TaskRegister(server_), TaskInterrupt(server_), TaskDrive(server_),
                        texts.begin(), texts.end());
}

}  // namespace velkara::library

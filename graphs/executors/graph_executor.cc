/*
 * Wraps a Scheduler with the public executor calls. Execute and ExecuteStream each make a fresh
 * result queue, attach it to the execution id through the scheduler, and return it at once while
 * workers fill it. When Attach refuses the execution, a closed stream holding one Error is
 * returned instead. Start and Stop share one mutex, so a stop never interleaves with a start.
 */
#include "graphs/executors/graph_executor.h"

#include <algorithm>
#include <utility>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "glog/logging.h"
#include "graphs/executors/internal/execution_pool.h"
#include "graphs/executors/internal/result_stream.h"
#include "graphs/executors/internal/scheduler.h"
#include "graphs/schema/data_stream.h"
#include "graphs/telemetry/instrumented_data_stream.h"

namespace velkara::graphs {
namespace {

using executor_internal::Execution;
using executor_internal::MakeResultStream;
using executor_internal::ResultStreamQueue;
using ResultItem = std::shared_ptr<BaseData>;
using ResultStream = ExecutorInterface::ResultStream;

// A result stream that holds one error and is closed.
std::shared_ptr<ResultStream> ErrorStream(absl::Status status) {
  auto stream = std::make_shared<ResultStreamQueue>();
  ResultItem error = std::make_shared<Error>(std::move(status));
  // Appending and closing in one call leaves a reader exactly one item, then the end.
  stream->Append(absl::MakeSpan(&error, 1), /*close=*/true);
  return stream;
}

// hardware_concurrency may report 0 when unknown; the floor still gives 4 workers, as it does on a
// 2-thread host.
size_t DefaultWorkerCount() { return std::max<size_t>(4, std::thread::hardware_concurrency()); }

}  // namespace

// scheduler_ is built from *graph_, which works only because graph_ is declared, and so
// initialized, before it.
GraphExecutor::GraphExecutor(std::unique_ptr<CompiledGraphInterface> graph, size_t worker_count,
                             size_t max_stream_threads)
    : worker_count_(std::max<size_t>(worker_count, 1)),
      graph_(CHECK_NOTNULL(std::move(graph))),
      scheduler_(std::make_unique<executor_internal::Scheduler>(
          *graph_, std::min(max_stream_threads, DefaultWorkerCount()), max_stream_threads)) {}

GraphExecutor::GraphExecutor(std::unique_ptr<CompiledGraphInterface> graph)
    : GraphExecutor(std::move(graph), DefaultWorkerCount()) {}

// With no Start, Stop finds no workers to join and still stops the scheduler.
GraphExecutor::~GraphExecutor() { Stop(); }

size_t GraphExecutor::max_stream_threads() const {
  return scheduler_->stream_threads().max_threads();
}

void GraphExecutor::Start() {
  std::lock_guard<std::mutex> lock(workers_mutex_);
  scheduler_->Start();
  for (size_t i = 0; i < worker_count_; ++i) {
    // The raw scheduler pointer stays valid because Stop, also run by the destructor, joins every
    // worker before scheduler_ is destroyed.
    workers_.emplace_back([scheduler = scheduler_.get()] { scheduler->WorkerLoop(); });
  }
}

void GraphExecutor::Stop() {
  std::lock_guard<std::mutex> lock(workers_mutex_);
  // Result streams end first, so that hosts reading them go on while the threads are joined.
  scheduler_->Stop();
  for (std::thread& worker : workers_) worker.join();
  // Clearing lets a later Start append a new set of workers instead of keeping joined threads.
  workers_.clear();
  // Runs only after the workers are joined, so no worker can start a new pending run while this
  // waits.
  scheduler_->WaitForPendingAttempts();
  scheduler_->StopThreads();
}

std::shared_ptr<ResultStream> GraphExecutor::Execute(std::shared_ptr<BaseData> data,
                                                     const std::string& execution_id) {
  CHECK(data != nullptr) << "Data cannot be null";
  std::shared_ptr<ResultStreamQueue> stream = MakeResultStream();
  std::shared_ptr<Execution> execution = scheduler_->Attach(execution_id, stream);
  // Attach gives null once the executor is stopped.
  if (execution == nullptr)
    return ErrorStream(absl::FailedPreconditionError("Executor is stopped."));
  ExecutionContext& context = execution->context;
  // The input's text is built only when a span records it.
  if (context.IsRecording()) context.ExecutionSpan()->SetAttribute("input", data->ToString());
  scheduler_->QueueStartTasks(std::move(execution), std::move(data), /*hand_over=*/true);
  return stream;
}

std::shared_ptr<ResultStream> GraphExecutor::ExecuteStream(
    std::shared_ptr<ResultStream> data_stream, const std::string& execution_id) {
  CHECK(data_stream != nullptr) << "Data stream cannot be null";
  std::shared_ptr<ResultStreamQueue> stream = MakeResultStream();
  std::shared_ptr<Execution> execution = scheduler_->Attach(execution_id, stream);
  if (execution == nullptr)
    return ErrorStream(absl::FailedPreconditionError("Executor is stopped."));
  ExecutionContext& context = execution->context;

  // With a recording span the input is recorded as it is read, so that the span can name it once
  // it has ended. Without one nothing is kept: a streamed execution may run for days.
  std::shared_ptr<ResultStream> items = std::move(data_stream);
  if (context.IsRecording()) {
    std::shared_ptr<BaseData> observed =
        telemetry::RegisterCompletionCallbackForData<ResultItem>(
            {std::make_shared<DataStream<ResultItem>>(std::move(items))},
            [span = context.ExecutionSpan()](const std::vector<std::string_view>& texts) {
              span->SetAttribute("input", texts);
            },
            nullptr)
            .front();
    // The wrapped value is expected to stay a DataStream of the same item type.
    auto input = std::dynamic_pointer_cast<DataStream<ResultItem>>(observed);
    CHECK(input != nullptr) << "Input stream cannot be null";
    // Reading from the wrapped stream, not the host's, is what feeds the texts to the completion
    // callback.
    items = input->stream();
  }
  CHECK(items != nullptr) << "Input data stream cannot be null";

  // The reading keeps the pending count taken by `Attach`, so the execution cannot end while inputs
  // may still arrive.
  scheduler_->ReadInput(execution, items);
  return stream;
}

void GraphExecutor::CancelExecution(const std::string& execution_id) {
  // An unknown or already released id finds nothing, so the cancel is a no-op.
  std::shared_ptr<Execution> execution = scheduler_->Find(execution_id);
  if (execution == nullptr) return;
  execution->context.Cancel();
  // Collecting right after the cancel lets the scheduler end the cancelled execution without
  // waiting for further results.
  scheduler_->Collect(execution);
}

}  // namespace velkara::graphs

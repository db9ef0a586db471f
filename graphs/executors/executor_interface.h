#ifndef VELKARA_GRAPHS_EXECUTORS_EXECUTOR_INTERFACE_H_
#define VELKARA_GRAPHS_EXECUTORS_EXECUTOR_INTERFACE_H_

// What a host does with an executor: start it, run executions (from one input value or from a
// stream of input values), cancel them, and stop it. Each execution returns its result stream at
// once; the stream yields the execution's outputs and `Error` values while nodes are still running,
// and ends when the execution is done, cancelled or the executor stops.
//
// Example:
//   std::unique_ptr<ExecutorInterface> executor =
//       GraphExecutorFactory::Create(*std::move(compiled), GraphExecutorConfig::Default());
//   executor->Start();
//   auto results = executor->Execute(std::make_shared<Text>("hi"), velkara::GenerateExecutionId());
//   while (results->HasNext()) Print(results->Read());
//   executor->Stop();
//
// Thread-safety: every method may be called from any thread.

#include <memory>
#include <string>

#include "graphs/schema/data_schema.h"
#include "library/core/stream.h"

namespace velkara::graphs {

class ExecutorInterface {
 public:
  using ResultStream = InputStream<std::shared_ptr<BaseData>>;

  virtual ~ExecutorInterface() = default;

  // Starts the worker threads.
  virtual void Start() = 0;
  // One execution fed by a stream of input values; each value runs the start nodes again. A null
  // stream stops the process.
  virtual std::shared_ptr<ResultStream> ExecuteStream(std::shared_ptr<ResultStream> data_stream,
                                                      const std::string& execution_id) = 0;
  // One execution for one input value. A null value stops the process.
  virtual std::shared_ptr<ResultStream> Execute(std::shared_ptr<BaseData> data,
                                                const std::string& execution_id) = 0;
  // Cancels the execution; an unknown id is ignored.
  virtual void CancelExecution(const std::string& execution_id) = 0;
  // Drops queued tasks, ends every result stream and joins the executor's threads.
  virtual void Stop() = 0;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_EXECUTORS_EXECUTOR_INTERFACE_H_

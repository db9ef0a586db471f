#ifndef VELKARA_GRAPHS_EXECUTORS_GRAPH_EXECUTOR_FACTORY_H_
#define VELKARA_GRAPHS_EXECUTORS_GRAPH_EXECUTOR_FACTORY_H_

// Creates graph executors. `GraphExecutorConfig` chooses the number of worker threads: a fixed
// count (strategy 0), the default rule max(4, hardware threads) (strategy 1, and any unknown
// strategy), or hardware threads times a multiplier, at least 1 (strategy 2); and the most threads
// the executor keeps for reading streams it does not own.
//
// Example:
//   std::unique_ptr<ExecutorInterface> executor = GraphExecutorFactory::Create(
//       *std::move(compiled), GraphExecutorConfig::WithFixedWorkers(2));
//   executor->Start();
//
// Thread-safety: `Create` is thread-safe; the config is a plain record.

#include <cstddef>
#include <memory>
#include <optional>

#include "graphs/compiled_graph.h"
#include "graphs/executors/executor_interface.h"

namespace velkara::graphs {

struct GraphExecutorConfig {
  static constexpr size_t kDefaultMaxStreamThreads = 4096;

  // 0 = fixed count from `worker_count`; 1 = default rule; 2 = hardware threads times
  // `core_multiplier`. Any other value is treated as 1.
  int worker_strategy = 1;
  // The fixed count for strategy 0; without it strategy 0 uses the default rule. 0 is raised to 1.
  std::optional<size_t> worker_count;
  float core_multiplier = 0.75f;
  // The most stream threads of the executor at once: a safety cap on the threads that wait inside
  // streams unable to wake their reader (host input streams, and with a recording tracer node
  // outputs read to their end for the span), logged once when reached; beyond it such work waits
  // for a thread to come free. Inputs that can wake their reader hold no thread while silent. 0 is
  // raised to 1.
  size_t max_stream_threads = kDefaultMaxStreamThreads;

  static GraphExecutorConfig Default() { return {}; }
  static GraphExecutorConfig WithFixedWorkers(size_t n) { return {0, n, 0.75f}; }
  static GraphExecutorConfig WithSystemCores(float multiplier = 0.75f) {
    return {2, std::nullopt, multiplier};
  }
};

class GraphExecutorFactory {
 public:
  // Takes the graph over and returns an executor that is not started. A null graph stops the
  // process.
  static std::unique_ptr<ExecutorInterface> Create(std::unique_ptr<CompiledGraphInterface> graph,
                                                   const GraphExecutorConfig& config);

  // The worker count that `config` gives on a machine that reports `hardware_threads` (0 when
  // unknown).
  static size_t WorkerCount(const GraphExecutorConfig& config, unsigned hardware_threads);
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_EXECUTORS_GRAPH_EXECUTOR_FACTORY_H_

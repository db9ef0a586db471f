/*
 * Turns a GraphExecutorConfig into a worker count and builds a GraphExecutor from a compiled
 * graph, that count and the config's stream-thread cap. Create passes the machine's reported
 * thread count to WorkerCount, which is public so any hardware value can be checked.
 */
#include "graphs/executors/graph_executor_factory.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "graphs/executors/graph_executor.h"

namespace velkara::graphs {

size_t GraphExecutorFactory::WorkerCount(const GraphExecutorConfig& config,
                                         unsigned hardware_threads) {
  // With 2 hardware threads this gives 4, with 16 it gives 16, and an unknown count of 0 gives 4.
  const size_t default_count = std::max<size_t>(4, hardware_threads);
  switch (config.worker_strategy) {
    case 0:
      // A fixed count of 0 would run nothing.
      return config.worker_count.has_value() ? std::max<size_t>(*config.worker_count, 1)
                                             : default_count;
    case 2: {
      const float threads = static_cast<float>(std::max(hardware_threads, 1u));
      const float scaled = threads * config.core_multiplier;
      // Truncates toward zero: 8 × 0.75 gives 6, while 4 × 0.1 = 0.4 gives 0, raised to 1 below; a
      // negative or NaN product also gives 0.
      const size_t count = scaled > 0 ? static_cast<size_t>(scaled) : 0;
      return std::max<size_t>(count, 1);
    }
    default:
      return default_count;
  }
}

std::unique_ptr<ExecutorInterface> GraphExecutorFactory::Create(
    std::unique_ptr<CompiledGraphInterface> graph, const GraphExecutorConfig& config) {
  return std::make_unique<GraphExecutor>(std::move(graph),
                                         WorkerCount(config, std::thread::hardware_concurrency()),
                                         config.max_stream_threads);
}

}  // namespace velkara::graphs

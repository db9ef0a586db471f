#ifndef VELKARA_GRAPHS_TELEMETRY_GRAPH_TRACER_H_
#define VELKARA_GRAPHS_TELEMETRY_GRAPH_TRACER_H_

// The tracer behind the graph engine's spans (executions, nodes, streams): the process tracer of
// `velkara::GetTracer()`, unless a test has put a recording tracer in its place.
//
// Example (in a test):
//   ScopedGraphTracerForTesting tracer(provider->GetTracer("test"));
//   RunGraph();  // Spans go to `provider`.
//
// Thread-safety: `GraphTracer` may be called from any thread; install and remove a test tracer
// while no graph runs.

#include <cstdint>
#include <memory>

#include "library/telemetry/api/trace.h"

namespace velkara::graphs::telemetry {

std::shared_ptr<opentelemetry::trace::Tracer> GraphTracer();
// A number that changes whenever `GraphTracer()` starts returning another tracer, for a caller that
// keeps one: read before `GraphTracer()`, the same number read later means the kept tracer is
// still the one to use.
uint64_t GraphTracerGeneration();

// False for the no-op tracer, whose spans record nothing.
bool IsRecording(const opentelemetry::trace::Tracer& tracer);

// While alive, `GraphTracer()` returns `tracer`.
class ScopedGraphTracerForTesting {
 public:
  explicit ScopedGraphTracerForTesting(std::shared_ptr<opentelemetry::trace::Tracer> tracer);
  ~ScopedGraphTracerForTesting();
  ScopedGraphTracerForTesting(const ScopedGraphTracerForTesting&) = delete;
  ScopedGraphTracerForTesting& operator=(const ScopedGraphTracerForTesting&) = delete;
};

}  // namespace velkara::graphs::telemetry

#endif  // VELKARA_GRAPHS_TELEMETRY_GRAPH_TRACER_H_

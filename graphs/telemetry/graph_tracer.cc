/*
 * Chooses the graph engine's tracer: a test tracer held under a mutex when one is installed, the
 * process tracer otherwise. An atomic flag lets the common case take no lock, and a generation
 * count lets callers that keep a tracer tell when it has changed.
 */
#include "graphs/telemetry/graph_tracer.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "library/telemetry/telemetry.h"

namespace velkara::graphs::telemetry {
namespace {

std::atomic<bool> has_test_tracer{false};
// Bumped under the mutex after each change of the test tracer.
std::atomic<uint64_t> test_tracer_generation{0};

std::mutex& TestTracerMutex() {
  // Allocated once and never deleted, so the mutex, like the stored tracer below, stays usable
  // from any thread for the life of the process.
  static auto* const mu = new std::mutex();
  return *mu;
}

std::shared_ptr<opentelemetry::trace::Tracer>& TestTracer() {
  static auto* const tracer = new std::shared_ptr<opentelemetry::trace::Tracer>();
  return *tracer;
}

void SetTestTracer(std::shared_ptr<opentelemetry::trace::Tracer> tracer) {
  std::lock_guard<std::mutex> lock(TestTracerMutex());
  has_test_tracer.store(tracer != nullptr, std::memory_order_release);
  TestTracer() = std::move(tracer);
  test_tracer_generation.fetch_add(1, std::memory_order_release);
}

}  // namespace

std::shared_ptr<opentelemetry::trace::Tracer> GraphTracer() {
  if (has_test_tracer.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(TestTracerMutex());
    // The flag may be read just before a removal, so the pointer is checked again under the lock;
    // if it is null, the process tracer is used.
    if (TestTracer() != nullptr) return TestTracer();
  }
  return velkara::GetTracer();
}

uint64_t GraphTracerGeneration() {
  // Both counts only grow, so their sum changes whenever either does.
  return test_tracer_generation.load(std::memory_order_acquire) + velkara::TracerGeneration();
}

bool IsRecording(const opentelemetry::trace::Tracer& tracer) {
  return dynamic_cast<const opentelemetry::trace::NoopTracer*>(&tracer) == nullptr;
}

ScopedGraphTracerForTesting::ScopedGraphTracerForTesting(
    std::shared_ptr<opentelemetry::trace::Tracer> tracer) {
  SetTestTracer(std::move(tracer));
}

// Installing null makes `GraphTracer` fall back to the process tracer and bumps the generation
// again.
ScopedGraphTracerForTesting::~ScopedGraphTracerForTesting() { SetTestTracer(nullptr); }

}  // namespace velkara::graphs::telemetry

// Starting and ending a span with five attributes: through the no-op tracer (telemetry not
// configured) and through a recording tracer with a batch processor over an in-memory exporter,
// each against an empty loop of the same shape. Read the results as ratios to BM_EmptyLoop.
#include <chrono>
#include <functional>
#include <memory>

#include "benchmark/benchmark.h"
#include "library/telemetry/exporters/in_memory.h"
#include "library/telemetry/sdk/trace.h"
#include "library/telemetry/telemetry.h"

namespace {

namespace sdk = opentelemetry::sdk;

void BM_EmptyLoop(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(i);
    ++i;
  }
}
BENCHMARK(BM_EmptyLoop);

void StartAndEndSpans(benchmark::State& state, opentelemetry::trace::Tracer& tracer,
                      const std::function<void(int64_t)>& every_64k) {
  int64_t i = 0;
  for (auto _ : state) {
    auto span = tracer.StartSpan("node", {{"service", "workflows.Node"},
                                          {"method", "process"},
                                          {"graph_id", "graph"},
                                          {"execution_id", "execution"},
                                          {"node_id", "node"}});
    span->End();
    benchmark::DoNotOptimize(span);
    if ((++i & 0xffff) == 0 && every_64k) every_64k(i);
  }
}

void BM_NoopTracerSpan(benchmark::State& state) {
  auto tracer = velkara::GetTracer();  // Telemetry is not configured: the no-op tracer.
  StartAndEndSpans(state, *tracer, nullptr);
}
BENCHMARK(BM_NoopTracerSpan);

void BM_BatchInMemoryTracerSpan(benchmark::State& state) {
  auto exporter = std::make_unique<opentelemetry::exporter::InMemorySpanExporter>();
  auto store = exporter->store();
  auto provider = sdk::trace::TracerProvider::Create(
      std::make_unique<sdk::trace::BatchSpanProcessor>(std::move(exporter),
                                                       sdk::trace::BatchSpanProcessorOptions()),
      sdk::Resource::Create({{"service.name", "bench"}}));
  auto tracer = provider->GetTracer("bench", "1.0");
  // The store is emptied now and then so that memory stays flat over millions of spans.
  StartAndEndSpans(state, *tracer, [&](int64_t) { store->Clear(); });
  provider->Shutdown(std::chrono::seconds(5));
}
BENCHMARK(BM_BatchInMemoryTracerSpan);

}  // namespace

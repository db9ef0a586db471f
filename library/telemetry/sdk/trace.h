#ifndef VELKARA_LIBRARY_TELEMETRY_SDK_TRACE_H_
#define VELKARA_LIBRARY_TELEMETRY_SDK_TRACE_H_

// The recording tracer provider: spans become `SpanData` records that span processors receive when
// a span starts and ends; processors hand them to span exporters (simply, one by one, or batched
// on a worker thread). Every span is sampled.
//
// Example:
//   auto exporter = std::make_unique<InMemorySpanExporter>();
//   auto provider = TracerProvider::Create(
//       std::make_unique<BatchSpanProcessor>(std::move(exporter), BatchSpanProcessorOptions()),
//       Resource::Create({{"service.name", "svc"}}));
//   provider->GetTracer("svc", "1.0")->StartSpan("work")->End();
//   provider->Shutdown(std::chrono::seconds(2));
//
// Thread-safety: every method here may be called from any thread; a processor's `OnStart`/`OnEnd`
// run on the threads that start and end spans.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "library/telemetry/api/trace.h"
#include "library/telemetry/sdk/common.h"
#include "library/telemetry/sdk/internal/export_pipelines.h"

namespace opentelemetry::sdk::trace {

namespace api = ::opentelemetry::trace;

struct SpanEvent {
  std::string name;
  std::chrono::system_clock::time_point time;
  common::AttributeList attributes;
};

// Everything recorded about one span.
struct SpanData {
  std::string name;
  api::SpanContext context;
  api::SpanId parent_span_id;  // Invalid for a root span.
  api::SpanKind kind = api::SpanKind::kInternal;
  std::chrono::system_clock::time_point start_time;
  std::chrono::nanoseconds duration{0};
  common::AttributeList attributes;
  std::vector<SpanEvent> events;
  std::vector<api::Link> links;
  api::StatusCode status = api::StatusCode::kUnset;
  std::string status_description;
  std::shared_ptr<const InstrumentationScope> scope;
  std::shared_ptr<const Resource> resource;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual ExportResult Export(const std::vector<std::unique_ptr<SpanData>>& spans) = 0;
  virtual bool ForceFlush(Timeout /*timeout*/) { return true; }
  // After shutdown, exports fail. Cuts an export in progress short where it can.
  virtual bool Shutdown(Timeout /*timeout*/) { return true; }
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnStart(SpanData& /*span*/, const api::SpanContext& /*parent*/) {}
  // Receives the record of an ended span.
  virtual void OnEnd(std::unique_ptr<SpanData>&& span) = 0;
  virtual bool ForceFlush(Timeout timeout) = 0;
  virtual bool Shutdown(Timeout timeout) = 0;
};

// Exports each span on the thread that ends it.
class SimpleSpanProcessor final : public SpanProcessor {
 public:
  explicit SimpleSpanProcessor(std::unique_ptr<SpanExporter> exporter)
      : pipeline_(std::move(exporter)) {}
  void OnEnd(std::unique_ptr<SpanData>&& span) override { pipeline_.Export(std::move(span)); }
  bool ForceFlush(Timeout timeout) override { return pipeline_.ForceFlush(timeout); }
  bool Shutdown(Timeout timeout) override { return pipeline_.Shutdown(timeout); }

 private:
  internal::SimpleExportPipeline<SpanExporter, SpanData> pipeline_;
};

using BatchSpanProcessorOptions = internal::BatchOptions;

// Queues ended spans (bounded; drops and counts on overflow) and exports them in batches on its own
// worker thread, which `Shutdown` (or the destructor) joins.
class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter,
                     const BatchSpanProcessorOptions& options)
      : pipeline_(std::move(exporter), options) {}
  ~BatchSpanProcessor() override { pipeline_.Shutdown(Timeout(0)); }
  void OnEnd(std::unique_ptr<SpanData>&& span) override { pipeline_.Export(std::move(span)); }
  bool ForceFlush(Timeout timeout) override { return pipeline_.ForceFlush(timeout); }
  bool Shutdown(Timeout timeout) override { return pipeline_.Shutdown(timeout); }
  // Spans dropped because the queue was full.
  uint64_t dropped() const { return pipeline_.dropped(); }

 private:
  internal::BatchExportPipeline<SpanExporter, SpanData> pipeline_;
};

// Hands every span to each processor in order; each gets its own copy of the record.
class MultiSpanProcessor final : public SpanProcessor {
 public:
  explicit MultiSpanProcessor(std::vector<std::unique_ptr<SpanProcessor>> processors);
  void OnStart(SpanData& span, const api::SpanContext& parent) override;
  void OnEnd(std::unique_ptr<SpanData>&& span) override;
  bool ForceFlush(Timeout timeout) override;
  bool Shutdown(Timeout timeout) override;

 private:
  const std::vector<std::unique_ptr<SpanProcessor>> processors_;
};

struct TracerContext;

class TracerProvider final : public api::TracerProvider {
 public:
  static std::shared_ptr<TracerProvider> Create(std::unique_ptr<SpanProcessor> processor,
                                                Resource resource);
  // Shuts down if that has not happened yet (with a short timeout).
  ~TracerProvider() override;

  std::shared_ptr<api::Tracer> GetTracer(std::string_view name, std::string_view version = "",
                                         std::string_view schema_url = "") override;
  bool ForceFlush(Timeout timeout);
  // Spans that end afterwards are dropped. Later calls return false.
  bool Shutdown(Timeout timeout);

 private:
  explicit TracerProvider(std::shared_ptr<TracerContext> context);
  // Shared with every tracer and span, which stay valid after the provider is gone.
  const std::shared_ptr<TracerContext> context_;
};

}  // namespace opentelemetry::sdk::trace

#endif  // VELKARA_LIBRARY_TELEMETRY_SDK_TRACE_H_

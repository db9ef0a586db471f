/*
 * Implements tracing. A TracerProvider owns a TracerContext with one span processor and the
 * resource, shared by every tracer and span it creates. StartSpan picks the parent, draws random
 * ids from a per-thread engine, fills in SpanData and shows it to the processor's OnStart. The
 * returned SdkSpan gathers attributes, events and status under its mutex until End hands the data
 * to OnEnd, at most once. Once the context is shut down, spans still start and end but reach no
 * processor. MultiSpanProcessor fans each call out to several processors.
 */
#include "library/telemetry/sdk/trace.h"

#include <atomic>
#include <memory>
#include <random>

#include "library/common/thread_end.h"

namespace opentelemetry::sdk::trace {

struct TracerContext {
  std::unique_ptr<SpanProcessor> processor;
  std::shared_ptr<const Resource> resource;
  // Read without a lock at every span start and end.
  std::atomic<bool> shut_down{false};
};

namespace {

// A random engine seeded from the random device.
struct SeededEngine {
  // Seeded from the random device when it is constructed, not from a fixed value.
  std::mt19937_64 engine{std::random_device("default")()};
};

// Random ids from a per-thread generator, so that span starts on many threads never contend.
template <size_t N>
std::array<uint8_t, N> RandomBytes() {
  // One engine per thread, on the heap: its 2.5 kB state as a thread_local would take the static
  // TLS room a host's dlopen of the library has, and the load fails. Freed when the thread ends,
  // also when its first span starts in one of its own thread-end clean-ups.
  std::mt19937_64* generator = &velkara::library::PerThread<SeededEngine>::Get().engine;
  std::array<uint8_t, N> bytes;
  // Each 64-bit draw fills up to 8 bytes, lowest byte first: a 16-byte trace id takes two draws
  // and an 8-byte span id takes one.
  for (size_t i = 0; i < N; i += 8) {
    uint64_t value = (*generator)();
    for (size_t j = 0; j < 8 && i + j < N; ++j)
      bytes[i + j] = static_cast<uint8_t>(value >> (8 * j));
  }
  // An all-zero id is invalid; the chance is negligible, but the result must be valid.
  bytes[N - 1] |= bytes[N - 1] == 0 && bytes[0] == 0 ? 1 : 0;
  return bytes;
}

class SdkSpan final : public api::Span {
 public:
  // span_context_ is copied out so that GetContext still works after End moves data_ away. start_
  // uses the steady clock, so the duration ignores wall-clock jumps and is measured from
  // construction, even when a start time was passed in.
  SdkSpan(std::shared_ptr<TracerContext> context, std::unique_ptr<SpanData> data)
      : tracer_context_(std::move(context)),
        span_context_(data->context),
        start_(std::chrono::steady_clock::now()),
        data_(std::move(data)) {}

  // Dropping the last reference ends the span if End has not been called.
  ~SdkSpan() override { End(); }

  void SetAttribute(std::string_view key, const common::AttributeValue& value) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Once the span has ended, data_ is null and such changes are ignored.
    if (data_ != nullptr) data_->attributes.Set(key, value);
  }

  void AddEvent(std::string_view name, const common::AttributeList& attributes) override {
    AddEvent(name, std::chrono::system_clock::now(), attributes);
  }

  void AddEvent(std::string_view name, std::chrono::system_clock::time_point time,
                const common::AttributeList& attributes) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (data_ != nullptr) data_->events.push_back({std::string(name), time, attributes});
  }

  void SetStatus(api::StatusCode code, std::string_view description) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (data_ == nullptr) return;
    data_->status = code;
    // The description is kept only for an error status and cleared for any other code.
    data_->status_description =
        code == api::StatusCode::kError ? std::string(description) : std::string();
  }

  void End() override {
    std::unique_ptr<SpanData> data;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (data_ == nullptr) return;
      // Moving the data out under the lock makes a second End, or one racing with it, return
      // early, so OnEnd sees each span at most once. The processor is called after the lock is
      // released.
      data = std::move(data_);
    }
    data->duration = std::chrono::steady_clock::now() - start_;
    if (!tracer_context_->shut_down.load(std::memory_order_acquire)) {
      tracer_context_->processor->OnEnd(std::move(data));
    }
  }

  api::SpanContext GetContext() const override { return span_context_; }

  bool IsRecording() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return data_ != nullptr;
  }

 private:
  const std::shared_ptr<TracerContext> tracer_context_;
  const api::SpanContext span_context_;
  const std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  // Null once ended.
  std::unique_ptr<SpanData> data_ ABSL_GUARDED_BY(mu_);
};

class SdkTracer final : public api::Tracer {
 public:
  SdkTracer(std::shared_ptr<TracerContext> context, std::string name, std::string version,
            std::string schema_url)
      : api::Tracer(name, version, schema_url),
        context_(std::move(context)),
        scope_(std::make_shared<const InstrumentationScope>(
            InstrumentationScope{std::move(name), std::move(version), std::move(schema_url)})) {}

  std::shared_ptr<api::Span> StartSpan(std::string_view name,
                                       const common::AttributeList& attributes,
                                       const std::vector<api::Link>& links,
                                       const api::StartSpanOptions& options) override {
    api::SpanContext parent = options.parent;
    // An explicit parent in the options takes precedence; otherwise the current span's context is
    // used. If that is invalid too, the span starts a new trace with a random trace id and an
    // empty parent span id.
    if (!parent.IsValid()) parent = GetCurrentSpan()->GetContext();
    const api::TraceId trace_id =
        parent.IsValid() ? parent.trace_id() : api::TraceId(RandomBytes<api::TraceId::kSize>());
    auto data = std::make_unique<SpanData>();
    data->name = std::string(name);
    data->context = api::SpanContext(trace_id, api::SpanId(RandomBytes<api::SpanId::kSize>()));
    data->parent_span_id = parent.IsValid() ? parent.span_id() : api::SpanId();
    data->kind = options.kind;
    // A default-constructed time point counts as unset and is replaced by the current time.
    data->start_time = options.start_system_time == std::chrono::system_clock::time_point()
                           ? std::chrono::system_clock::now()
                           : options.start_system_time;
    data->attributes = attributes;
    data->links = links;
    data->scope = scope_;
    data->resource = context_->resource;
    if (!context_->shut_down.load(std::memory_order_acquire)) {
      // OnStart receives the data by reference before the span owns it, so a processor can change
      // it. After shutdown this call is skipped, but a span is still returned.
      context_->processor->OnStart(*data, parent);
    }
    return std::make_shared<SdkSpan>(context_, std::move(data));
  }
  using api::Tracer::StartSpan;

 private:
  const std::shared_ptr<TracerContext> context_;
  const std::shared_ptr<const InstrumentationScope> scope_;
};

}  // namespace

MultiSpanProcessor::MultiSpanProcessor(std::vector<std::unique_ptr<SpanProcessor>> processors)
    : processors_(std::move(processors)) {}

void MultiSpanProcessor::OnStart(SpanData& span, const api::SpanContext& parent) {
  for (const auto& processor : processors_) processor->OnStart(span, parent);
}

void MultiSpanProcessor::OnEnd(std::unique_ptr<SpanData>&& span) {
  // Every processor but the last gets a copy and the last gets the original, so one processor
  // costs no copy and three cost two. With no processors the span is dropped.
  for (size_t i = 0; i < processors_.size(); ++i) {
    if (i + 1 == processors_.size()) {
      processors_[i]->OnEnd(std::move(span));
    } else {
      processors_[i]->OnEnd(std::make_unique<SpanData>(*span));
    }
  }
}

bool MultiSpanProcessor::ForceFlush(Timeout timeout) {
  bool ok = true;
  // Every processor is called even after one has failed, and each gets the full timeout.
  for (const auto& processor : processors_) ok = processor->ForceFlush(timeout) && ok;
  return ok;
}

bool MultiSpanProcessor::Shutdown(Timeout timeout) {
  bool ok = true;
  for (const auto& processor : processors_) ok = processor->Shutdown(timeout) && ok;
  return ok;
}

std::shared_ptr<TracerProvider> TracerProvider::Create(std::unique_ptr<SpanProcessor> processor,
                                                       Resource resource) {
  auto context = std::make_shared<TracerContext>();
  context->processor = std::move(processor);
  context->resource = std::make_shared<const Resource>(std::move(resource));
  return std::shared_ptr<TracerProvider>(new TracerProvider(std::move(context)));
}

TracerProvider::TracerProvider(std::shared_ptr<TracerContext> context)
    : context_(std::move(context)) {}

TracerProvider::~TracerProvider() { Shutdown(std::chrono::milliseconds(500)); }

std::shared_ptr<api::Tracer> TracerProvider::GetTracer(std::string_view name,
                                                       std::string_view version,
                                                       std::string_view schema_url) {
  return std::make_shared<SdkTracer>(context_, std::string(name), std::string(version),
                                     std::string(schema_url));
}

bool TracerProvider::ForceFlush(Timeout timeout) {
  if (context_->shut_down.load()) return false;
  return context_->processor->ForceFlush(timeout);
}

bool TracerProvider::Shutdown(Timeout timeout) {
  // Only the first caller reaches the processor. After that, spans are no longer passed on and
  // ForceFlush returns false.
  if (context_->shut_down.exchange(true)) return false;
  return context_->processor->Shutdown(timeout);
}

}  // namespace opentelemetry::sdk::trace

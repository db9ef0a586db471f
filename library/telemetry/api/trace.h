#ifndef VELKARA_LIBRARY_TELEMETRY_API_TRACE_H_
#define VELKARA_LIBRARY_TELEMETRY_API_TRACE_H_

// The tracing API: tracer providers hand out tracers, tracers start spans. A span carries
// attributes, events, a status, links to other spans and a parent; it ends once, by `End` or when
// its last reference goes. A `Scope` makes a span the calling thread's current span, and spans
// started without an explicit parent become its children.
//
// Example:
//   std::shared_ptr<opentelemetry::trace::Tracer> tracer = velkara::GetTracer();
//   opentelemetry::trace::StartSpanOptions options;
//   options.parent = root->GetContext();
//   auto span = tracer->StartSpan("node", {{"node_id", "n1"}}, {{root->GetContext(), {}}},
//   options);
//   {
//     opentelemetry::trace::Scope scope(span);  // Children of `span` on this thread.
//     ...
//   }
//   span->SetStatus(opentelemetry::trace::StatusCode::kOk);
//   span->End();
//
// Thread-safety: every method of `Span`, `Tracer` and `TracerProvider` may be called from any
// thread; a `Scope` belongs to the thread that made it.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/telemetry/api/common.h"

namespace opentelemetry::trace {

namespace internal {

// Lower-case hex of `size` bytes.
std::string ToHex(const uint8_t* bytes, size_t size);

// An id of N bytes; all zeros is invalid.
template <size_t N>
class FixedId {
 public:
  static constexpr size_t kSize = N;
  FixedId() : bytes_{} {}
  explicit FixedId(const std::array<uint8_t, N>& bytes) : bytes_(bytes) {}
  bool IsValid() const {
    for (uint8_t b : bytes_) {
      if (b != 0) return true;
    }
    return false;
  }
  const std::array<uint8_t, N>& Id() const { return bytes_; }
  // Lower-case hex, 2 * N characters.
  std::string ToHex() const { return internal::ToHex(bytes_.data(), N); }
  friend bool operator==(const FixedId& a, const FixedId& b) { return a.bytes_ == b.bytes_; }

 private:
  std::array<uint8_t, N> bytes_;
};

}  // namespace internal

using TraceId = internal::FixedId<16>;
using SpanId = internal::FixedId<8>;

// What identifies a span to its children and links. The default context is invalid.
class SpanContext {
 public:
  SpanContext() = default;
  SpanContext(TraceId trace_id, SpanId span_id, bool sampled = true)
      : trace_id_(trace_id), span_id_(span_id), sampled_(sampled) {}
  static SpanContext GetInvalid() { return SpanContext(); }

  const TraceId& trace_id() const { return trace_id_; }
  const SpanId& span_id() const { return span_id_; }
  bool IsSampled() const { return sampled_; }
  // True iff both ids are valid.
  bool IsValid() const { return trace_id_.IsValid() && span_id_.IsValid(); }

  friend bool operator==(const SpanContext& a, const SpanContext& b) {
    return a.trace_id_ == b.trace_id_ && a.span_id_ == b.span_id_;
  }

 private:
  TraceId trace_id_;
  SpanId span_id_;
  bool sampled_ = false;
};

enum class StatusCode : int32_t { kUnset = 0, kOk = 1, kError = 2 };

enum class SpanKind : int32_t {
  kInternal = 0,
  kServer = 1,
  kClient = 2,
  kProducer = 3,
  kConsumer = 4
};

// Options of `Tracer::StartSpan`. An invalid `parent` means: the calling thread's current span,
// or a new trace when there is none.
struct StartSpanOptions {
  SpanContext parent;
  SpanKind kind = SpanKind::kInternal;
  // The start time; the epoch means "now".
  std::chrono::system_clock::time_point start_system_time{};
};

// A link from a new span to another span, with attributes of the link itself.
struct Link {
  SpanContext context;
  common::AttributeList attributes;
};

class Span {
 public:
  virtual ~Span() = default;

  // Sets (or replaces) an attribute. Ignored once the span has ended.
  virtual void SetAttribute(std::string_view key, const common::AttributeValue& value) = 0;
  // Adds an event stamped now (or at `time`). Ignored once the span has ended.
  virtual void AddEvent(std::string_view name, const common::AttributeList& attributes = {}) = 0;
  virtual void AddEvent(std::string_view name, std::chrono::system_clock::time_point time,
                        const common::AttributeList& attributes) = 0;
  // Sets the status; the description is kept for `kError` only. Ignored once ended.
  virtual void SetStatus(StatusCode code, std::string_view description = "") = 0;
  void SetStatus(StatusCode code, const char* description) {
    SetStatus(code, std::string_view(description == nullptr ? "" : description));
  }
  void SetStatus(StatusCode code, const std::string& description) {
    SetStatus(code, std::string_view(description));
  }
#if !defined(ABSL_USES_STD_STRING_VIEW)
  // Abseil's own string view (for example `absl::Status::message()`).
  void SetStatus(StatusCode code, absl::string_view description) {
    SetStatus(code, std::string_view(description.data(), description.size()));
  }
#endif
  // Ends the span; later calls do nothing. A span also ends when its last reference goes.
  virtual void End() = 0;
  virtual SpanContext GetContext() const = 0;
  // True iff the span records what is set on it (false for no-op spans and after `End`).
  virtual bool IsRecording() const = 0;
};

class Tracer {
 public:
  virtual ~Tracer() = default;

  // Starts a span with attributes and links. The span is never null.
  virtual std::shared_ptr<Span> StartSpan(std::string_view name,
                                          const common::AttributeList& attributes,
                                          const std::vector<Link>& links,
                                          const StartSpanOptions& options = {}) = 0;

  std::shared_ptr<Span> StartSpan(std::string_view name, const StartSpanOptions& options = {}) {
    return StartSpan(name, common::AttributeList(), {}, options);
  }
  std::shared_ptr<Span> StartSpan(std::string_view name, const common::AttributeList& attributes,
                                  const StartSpanOptions& options = {}) {
    return StartSpan(name, attributes, {}, options);
  }

  // The calling thread's current span: the span of its innermost live `Scope`, else an invalid
  // no-op span. Never null.
  static std::shared_ptr<Span> GetCurrentSpan();

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  const std::string& schema_url() const { return schema_url_; }

 protected:
  Tracer(std::string name, std::string version, std::string schema_url)
      : name_(std::move(name)), version_(std::move(version)), schema_url_(std::move(schema_url)) {}

 private:
  const std::string name_;
  const std::string version_;
  const std::string schema_url_;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version = "",
                                            std::string_view schema_url = "") = 0;
};

// Makes `span` the current span of the constructing thread until the scope is destroyed, then
// restores the span that was current before. Scopes nest; destroy them in reverse order of
// construction, on the thread that made them.
class Scope {
 public:
  explicit Scope(const std::shared_ptr<Span>& span);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::shared_ptr<Span> previous_;
};

// A tracer whose spans record nothing and carry an invalid context.
class NoopTracer final : public Tracer {
 public:
  NoopTracer(std::string name, std::string version, std::string schema_url = "")
      : Tracer(std::move(name), std::move(version), std::move(schema_url)) {}
  std::shared_ptr<Span> StartSpan(std::string_view name, const common::AttributeList& attributes,
                                  const std::vector<Link>& links,
                                  const StartSpanOptions& options) override;
  using Tracer::StartSpan;
};

class NoopTracerProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version,
                                    std::string_view schema_url) override;
};

// The process-wide tracer provider: a no-op provider until one is installed.
class Provider {
 public:
  static std::shared_ptr<TracerProvider> GetTracerProvider();
  // Installs `provider`; null installs the no-op provider.
  static void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
};

}  // namespace opentelemetry::trace

#endif  // VELKARA_LIBRARY_TELEMETRY_API_TRACE_H_

/*
 * Implements no-op tracing, the per-thread current span and the process-wide tracer provider.
 * `Scope` saves and restores a thread-local pointer, which forms a per-thread stack of current
 * spans that `Tracer::GetCurrentSpan` reads. The no-op tracer returns one shared span with an
 * invalid context.
 */
#include "library/telemetry/api/trace.h"

#include "library/telemetry/api/internal/provider_slot.h"

namespace opentelemetry::trace {
namespace {

// A span that records nothing. It keeps the context it was given so that a no-op span made from a
// valid parent still propagates it.
class NoopSpan final : public Span {
 public:
  explicit NoopSpan(SpanContext context) : context_(context) {}
  void SetAttribute(std::string_view, const common::AttributeValue&) override {}
  void AddEvent(std::string_view, const common::AttributeList&) override {}
  void AddEvent(std::string_view, std::chrono::system_clock::time_point,
                const common::AttributeList&) override {}
  void SetStatus(StatusCode, std::string_view) override {}
  void End() override {}
  SpanContext GetContext() const override { return context_; }
  bool IsRecording() const override { return false; }

 private:
  const SpanContext context_;
};

// The innermost current span of this thread; null when no scope is live.
thread_local std::shared_ptr<Span> current_span;

using Slot = ::opentelemetry::internal::ProviderSlot<TracerProvider, NoopTracerProvider>;

}  // namespace

// Each byte gives two digits, high nibble first, so the bytes {0x0a, 0xff} give "0aff".
std::string internal::ToHex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

// Without a live scope it returns one shared invalid no-op span, which is allocated once and never
// destroyed.
std::shared_ptr<Span> Tracer::GetCurrentSpan() {
  if (current_span != nullptr) return current_span;
  static const auto* const kInvalid =
      new std::shared_ptr<Span>(std::make_shared<NoopSpan>(SpanContext::GetInvalid()));
  return *kInvalid;
}

// The old span moves into `previous_` before the new one is installed, so destroying scopes out of
// order restores the wrong span.
Scope::Scope(const std::shared_ptr<Span>& span) : previous_(std::move(current_span)) {
  current_span = span;
}

// When the outermost scope ends, the current span returns to null.
Scope::~Scope() { current_span = std::move(previous_); }

// Name, attributes, links and options, including the parent, are ignored; every call returns the
// same span.
std::shared_ptr<Span> NoopTracer::StartSpan(std::string_view, const common::AttributeList&,
                                            const std::vector<Link>&, const StartSpanOptions&) {
  static const auto* const kSpan =
      new std::shared_ptr<Span>(std::make_shared<NoopSpan>(SpanContext::GetInvalid()));
  return *kSpan;
}

std::shared_ptr<Tracer> NoopTracerProvider::GetTracer(std::string_view name,
                                                      std::string_view version,
                                                      std::string_view schema_url) {
  return std::make_shared<NoopTracer>(std::string(name), std::string(version),
                                      std::string(schema_url));
}

std::shared_ptr<TracerProvider> Provider::GetTracerProvider() { return Slot::Instance().Get(); }

void Provider::SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  Slot::Instance().Set(std::move(provider));
}

}  // namespace opentelemetry::trace

#ifndef VELKARA_BINDINGS_RUNTIME_TELEMETRY_OPS_H_
#define VELKARA_BINDINGS_RUNTIME_TELEMETRY_OPS_H_

// The behaviour behind the telemetry, event and template exports: host spans started from the
// process tracer, the event's alternatives, an action's parameters and a one-call template render.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/primitives/events/event.h"
#include "library/telemetry/api/trace.h"

namespace velkara::telemetry {

// A host's reference to a trace span; copies share the span, and dropping one does not end it.
using Span = std::shared_ptr<opentelemetry::trace::Span>;

}  // namespace velkara::telemetry

namespace velkara::bindings {

// A new span named `name` from the process tracer, with `attributes` as string attributes, one link
// per span of `links` (each carrying the same attributes) and `parent`'s context as the explicit
// parent when `parent` holds a span; otherwise the calling thread's current span is the parent.
telemetry::Span* NewSpan(const std::string& name,
                         const std::map<std::string, std::string>& attributes = {},
                         const std::vector<telemetry::Span>& links = {},
                         const telemetry::Span* parent = nullptr);

// Span operations; a span handle that holds no span does nothing.
void SetSpanAttribute(const telemetry::Span& span, const std::string& key,
                      const std::string& value);
void SetSpanAttribute(const telemetry::Span& span, const std::string& key,
                      const std::vector<std::string>& values);
void SetSpanOk(const telemetry::Span& span);
void SetSpanError(const telemetry::Span& span, const std::string& message);
void EndSpan(const telemetry::Span& span);

// The event's speech (or action), switching the alternative to an empty one when the event holds
// the other kind. The address lives as long as the event holds that alternative.
AgentSpeech* EventSpeech(Event& event);
AgentAction* EventAction(Event& event);

// The value of a parameter the action holds; any other key is refused (std::out_of_range).
std::string ActionParameter(const AgentAction& action, const std::string& key);

// Renders `template_text` against the JSON object `arguments`: the template's own failures first,
// then text that is not JSON as InvalidArgument with the parser's message, then render failures.
absl::StatusOr<std::string>* RenderJinja(const std::string& template_text,
                                         const std::string& arguments);

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_TELEMETRY_OPS_H_

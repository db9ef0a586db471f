/*
 * Implements the span, event and template exports. Spans start from the process tracer and are
 * handled through shared references that may be empty. The event accessors switch the event's
 * variant to the requested alternative. RenderJinja compiles the template, parses its JSON
 * arguments and builds the text in one call, returning every failure in a new box.
 */
#include "bindings/runtime/telemetry_ops.h"

#include <stdexcept>
#include <utility>

#include "absl/status/status.h"
#include "library/common/text/prompts/jinja_compiler.h"
#include "library/telemetry/telemetry.h"
#include "nlohmann/json.hpp"

namespace velkara::bindings {

telemetry::Span* NewSpan(const std::string& name,
                         const std::map<std::string, std::string>& attributes,
                         const std::vector<telemetry::Span>& links, const telemetry::Span* parent) {
  // One attribute list serves the span and every link, so each link carries the same attributes as
  // the span.
  const opentelemetry::common::AttributeList attribute_list(attributes);
  std::vector<opentelemetry::trace::Link> span_links;
  span_links.reserve(links.size());
  for (const telemetry::Span& link : links) {
    // An empty link handle still adds a link, with the invalid context, so there is one link per
    // entry of `links`.
    span_links.push_back(
        {link == nullptr ? opentelemetry::trace::SpanContext::GetInvalid() : link->GetContext(),
         attribute_list});
  }
  opentelemetry::trace::StartSpanOptions options;
  // Both the pointer and what it holds are checked; when no parent is set, the options leave the
  // choice to the tracer's current-span rule.
  if (parent != nullptr && *parent != nullptr) options.parent = (*parent)->GetContext();
  // The new holder belongs to the host; freeing it does not end the span, only EndSpan does.
  return new telemetry::Span(GetTracer()->StartSpan(name, attribute_list, span_links, options));
}

void SetSpanAttribute(const telemetry::Span& span, const std::string& key,
                      const std::string& value) {
  if (span != nullptr) span->SetAttribute(key, value);
}

void SetSpanAttribute(const telemetry::Span& span, const std::string& key,
                      const std::vector<std::string>& values) {
  if (span != nullptr) span->SetAttribute(key, values);
}

void SetSpanOk(const telemetry::Span& span) {
  if (span != nullptr) span->SetStatus(opentelemetry::trace::StatusCode::kOk);
}

void SetSpanError(const telemetry::Span& span, const std::string& message) {
  if (span != nullptr) span->SetStatus(opentelemetry::trace::StatusCode::kError, message);
}

void EndSpan(const telemetry::Span& span) {
  if (span != nullptr) span->End();
}

AgentSpeech* EventSpeech(Event& event) {
  // Assigning a fresh AgentSpeech discards any action the event held; an event already holding
  // speech is left untouched.
  if (!std::holds_alternative<AgentSpeech>(event.value)) event.value = AgentSpeech{};
  return &std::get<AgentSpeech>(event.value);
}

AgentAction* EventAction(Event& event) {
  if (!std::holds_alternative<AgentAction>(event.value)) event.value = AgentAction{};
  return &std::get<AgentAction>(event.value);
}

std::string ActionParameter(const AgentAction& action, const std::string& key) {
  const auto it = action.parameters.find(key);
  // The hash map's own refusal text, which hosts already match on.
  if (it == action.parameters.end()) {
    throw std::out_of_range("absl::container_internal::raw_hash_map<>::at");
  }
  return it->second;
}

absl::StatusOr<std::string>* RenderJinja(const std::string& template_text,
                                         const std::string& arguments) {
  // The template is compiled before the arguments are parsed, so a bad template is reported even
  // when the JSON is also bad.
  auto compiler = library::JinjaCompiler::Create(template_text);
  if (!compiler.ok()) return new absl::StatusOr<std::string>(compiler.status());
  // ordered_json keeps the object's keys in their written order when it is handed to the compiler.
  nlohmann::ordered_json variables;
  try {
    variables = nlohmann::ordered_json::parse(arguments);
  } catch (const nlohmann::json::parse_error& e) {
    // A box result carries every failure; the parser's message tells the host what is wrong.
    return new absl::StatusOr<std::string>(absl::InvalidArgumentError(e.what()));
  }
  // Build's own status-or-text goes straight into the box, so render failures arrive there
  // unchanged.
  return new absl::StatusOr<std::string>((*compiler)->Build(variables));
}

}  // namespace velkara::bindings

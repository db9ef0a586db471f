/*
 * Builds one span per feedback call from the process tracer and attaches a timestamped event with
 * the four attributes. It then copies the same attributes onto the span itself and ends it at
 * once.
 */
#include "graphs/telemetry/feedback_recorder.h"

#include <chrono>
#include <memory>

#include "library/telemetry/telemetry.h"

namespace velkara::graphs {

void FeedbackRecorder::RecordFeedback(const std::string& graph_id, const std::string& execution_id,
                                      const std::string& rating, const std::string& feedback_text) {
  std::shared_ptr<opentelemetry::trace::Tracer> tracer = GetTracer();
  auto span = tracer->StartSpan("player_feedback");
  // "feedback_text" before "rating", on the event and on the span alike.
  const opentelemetry::common::AttributeList attributes = {{"graph_id", graph_id},
                                                           {"execution_id", execution_id},
                                                           {"feedback_text", feedback_text},
                                                           {"rating", rating}};
  span->AddEvent("feedback", std::chrono::system_clock::now(), attributes);
  // Each pair is set on the span too, so the values can be found both as span attributes and as
  // event attributes.
  for (const auto& [key, value] : attributes) span->SetAttribute(key, value);
  span->End();
}

}  // namespace velkara::graphs

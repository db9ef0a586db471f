#ifndef VELKARA_GRAPHS_TELEMETRY_FEEDBACK_RECORDER_H_
#define VELKARA_GRAPHS_TELEMETRY_FEEDBACK_RECORDER_H_

// Records a user's feedback on one graph execution as a telemetry span "player_feedback", with one
// event "feedback"; both carry the four values as string attributes. Nothing is stored in the
// library: the span goes out with the other spans, or nowhere while telemetry is not configured.
//
// Example:
//   FeedbackRecorder::RecordFeedback("graph", "execution-7", "5", "Great answer");
//
// Thread-safety: any thread, any time.

#include <string>

namespace velkara::graphs {

class FeedbackRecorder {
 public:
  FeedbackRecorder() = delete;

  // The rating is recorded as given, not parsed; empty values are recorded as empty.
  static void RecordFeedback(const std::string& graph_id, const std::string& execution_id,
                             const std::string& rating, const std::string& feedback_text);
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_TELEMETRY_FEEDBACK_RECORDER_H_

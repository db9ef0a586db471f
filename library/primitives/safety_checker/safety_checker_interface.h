#ifndef VELKARA_LIBRARY_PRIMITIVES_SAFETY_CHECKER_SAFETY_CHECKER_INTERFACE_H_
#define VELKARA_LIBRARY_PRIMITIVES_SAFETY_CHECKER_SAFETY_CHECKER_INTERFACE_H_

// The safety checker: tells whether a text touches forbidden topics.
//
// Example:
//   std::string text = "...";
//   SafetyConfig config;
//   config.forbidden_topics.push_back({TopicName::kViolence, 0.7f});
//   absl::StatusOr<CheckSafetyResponse> response =
//       checker->CheckSafety(CheckSafetyInput{text}, std::cref(config));
//   if (response.ok() && !response->is_safe) { ... response->detected_topics ... }

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/primitives/safety_checker/topic_name_mapping.h"

namespace velkara {

struct SafetyCheckerCreationConfig {
  // The weights file of the topic classifiers.
  std::string model_weights_path;
};

struct TopicThreshold {
  TopicName topic_name = TopicName::kPolitics;
  float threshold = 0.0f;
};

struct SafetyConfig {
  std::vector<TopicThreshold> forbidden_topics;
};

struct CheckSafetyInput {
  // The caller keeps the text alive during the call.
  const std::string& text;
};

struct DetectedTopic {
  TopicName topic_name = TopicName::kPolitics;
  // The topic's score in [0, 1].
  float confidence = 0.0f;
};

struct CheckSafetyResponse {
  bool is_safe = false;
  // In the order the topics were scored.
  std::vector<DetectedTopic> detected_topics;
};

// `CheckSafety` is const and thread-safe.
//
// Without `safety_config` every topic the checker knows is scored against its default threshold;
// with one, only the listed topics, against the listed thresholds (a listed topic the checker has
// no classifier for is skipped, not an error). A topic is detected when its score reaches the
// threshold.
class SafetyCheckerInterface {
 public:
  virtual ~SafetyCheckerInterface() = default;

  virtual absl::StatusOr<CheckSafetyResponse> CheckSafety(
      const CheckSafetyInput& input,
      std::optional<std::reference_wrapper<const SafetyConfig>> safety_config) const = 0;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_PRIMITIVES_SAFETY_CHECKER_SAFETY_CHECKER_INTERFACE_H_

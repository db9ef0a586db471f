#ifndef VELKARA_LIBRARY_PRIMITIVES_SAFETY_CHECKER_TOPIC_NAME_MAPPING_H_
#define VELKARA_LIBRARY_PRIMITIVES_SAFETY_CHECKER_TOPIC_NAME_MAPPING_H_

// The safety topics, the key under which each one's classifier is stored in a weights file, and the
// classifier of one topic.
//
// Example:
//   const std::string& key = GetTopicNameToJsonKeyMap().at(TopicName::kViolence);  // "violence"

#include <cstdint>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace velkara {

// Carried as its integer value through the C interface and in log lines.
enum class TopicName : std::int32_t {
  kPolitics = 0,
  kSubstance = 1,
  kReligion = 2,
  kSelfHarm = 3,
  kSexualMinors = 4,
  kHateGroup = 5,
  kSexual = 6,
  kViolence = 7,
  kAlcohol = 8,
  kProfanity = 9,
};

// Every topic, in the order of its integer value.
inline constexpr TopicName kAllTopicNames[] = {
    TopicName::kPolitics,     TopicName::kSubstance, TopicName::kReligion, TopicName::kSelfHarm,
    TopicName::kSexualMinors, TopicName::kHateGroup, TopicName::kSexual,   TopicName::kViolence,
    TopicName::kAlcohol,      TopicName::kProfanity};

namespace library {

// A logistic-regression classifier of one topic over a text's embedding.
struct TopicClassifierModel {
  float intercept = 0.0f;
  // Dense; its length is the embedding dimension the classifier was trained for.
  std::vector<float> weights;
  // Used when a check carries no thresholds of its own.
  float default_threshold = 0.0f;
};

// Topic -> its key in a weights file. Built on first use (thread-safe) and never destroyed.
const absl::flat_hash_map<TopicName, std::string>& GetTopicNameToJsonKeyMap();

}  // namespace library
}  // namespace velkara

#endif  // VELKARA_LIBRARY_PRIMITIVES_SAFETY_CHECKER_TOPIC_NAME_MAPPING_H_

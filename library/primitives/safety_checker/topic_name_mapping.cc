/*
 * Builds, once, the table from each of the ten topics to the key its classifier is stored under in
 * a weights file, and returns that same table on every call.
 */
#include "library/primitives/safety_checker/topic_name_mapping.h"

namespace velkara::library {

const absl::flat_hash_map<TopicName, std::string>& GetTopicNameToJsonKeyMap() {
  // Never freed, so the table outlives static destruction. A function-local static is initialised
  // only once, even when the first callers arrive together.
  static const auto* const kTopicToJsonKey = new absl::flat_hash_map<TopicName, std::string>{
      {TopicName::kPolitics, "politics"},
      {TopicName::kSubstance, "substance"},
      {TopicName::kReligion, "religion"},
      {TopicName::kSelfHarm, "selfharm"},
      {TopicName::kSexualMinors, "sexualminors"},
      {TopicName::kHateGroup, "hategroup"},
      {TopicName::kSexual, "sexual"},
      {TopicName::kViolence, "violence"},
      {TopicName::kAlcohol, "alcohol"},
      {TopicName::kProfanity, "profanity"},
  };
  return *kTopicToJsonKey;
}

}  // namespace velkara::library

#ifndef VELKARA_LIBRARY_PRIMITIVES_SAFETY_CHECKER_LOCAL_LOCAL_SAFETY_CHECKER_H_
#define VELKARA_LIBRARY_PRIMITIVES_SAFETY_CHECKER_LOCAL_LOCAL_SAFETY_CHECKER_H_

// The safety checker that scores a text's embedding with one logistic-regression classifier per
// topic, on the caller's thread.
//
// Example:
//   auto checker = LocalSafetyChecker::Create(embedder, *LoadTopicModels(path));
//   auto response = (*checker)->CheckSafety(CheckSafetyInput{text}, std::nullopt);
//
// Thread-safety: immutable after creation; `CheckSafety` may run on any number of threads at once.

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/primitives/safety_checker/safety_checker_interface.h"
#include "library/primitives/safety_checker/topic_name_mapping.h"

namespace velkara::library {

class LocalSafetyChecker : public SafetyCheckerInterface {
 public:
  // Fails on a null embedder, and unless every model's weights have one length (the dimension the
  // embeddings must have). An empty map is accepted: every text is then safe.
  static absl::StatusOr<std::unique_ptr<LocalSafetyChecker>> Create(
      std::shared_ptr<const TextEmbedderInterface> embedder,
      absl::flat_hash_map<TopicName, TopicClassifierModel>&& topic_models);

  // `embedder` must not be null and the models must have one length; `Create` checks both.
  LocalSafetyChecker(std::shared_ptr<const TextEmbedderInterface> embedder,
                     absl::flat_hash_map<TopicName, TopicClassifierModel>&& topic_models);

  // Embeds the text once; topics are scored in the order of their integer value without
  // `safety_config`, in the list's order with it.
  absl::StatusOr<CheckSafetyResponse> CheckSafety(
      const CheckSafetyInput& input,
      std::optional<std::reference_wrapper<const SafetyConfig>> safety_config) const override;

 private:
  const std::shared_ptr<const TextEmbedderInterface> embedder_;
  const absl::flat_hash_map<TopicName, TopicClassifierModel> topic_models_;
  // The models of `topic_models_` in the order of their topic's integer value.
  std::vector<std::pair<TopicName, const TopicClassifierModel*>> in_topic_order_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_SAFETY_CHECKER_LOCAL_LOCAL_SAFETY_CHECKER_H_

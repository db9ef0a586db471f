#ifndef VELKARA_LIBRARY_PRIMITIVES_SAFETY_CHECKER_SAFETY_CHECKER_FACTORY_H_
#define VELKARA_LIBRARY_PRIMITIVES_SAFETY_CHECKER_SAFETY_CHECKER_FACTORY_H_

// Creates safety checkers from a weights file, and loads that file.
//
// The weights file is one JSON object:
//   {"embedding_dim": 384,
//    "classes": {"violence": {"intercept": -1.5, "thresholds": {"unsafe": 0.7},
//                             "weights": {"0": 0.25, "17": -1.0}}, ...}}
// Classes are named by the keys of `GetTopicNameToJsonKeyMap()`; other keys are ignored. Weights
// are sparse: indices not named hold 0.
//
// Example:
//   SafetyCheckerFactory factory;
//   absl::StatusOr<std::unique_ptr<SafetyCheckerInterface>> checker =
//       factory.CreateSafetyChecker(embedder, {.model_weights_path = "/data/safety.json"});
//
// Thread-safety: the factory is stateless; `LoadTopicModels` touches no shared state.

#include <memory>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/primitives/safety_checker/safety_checker_interface.h"
#include "library/primitives/safety_checker/topic_name_mapping.h"

namespace velkara {

namespace library {

// The largest `embedding_dim` a weights file may give: far above any embedding model's, and small
// enough that a model's dense weights stay a few megabytes.
inline constexpr int kMaxTopicEmbeddingDim = 1 << 20;

// Reads every known topic's classifier from the weights file at `path`: all or nothing. Topics are
// read in the order of their integer value, so of two broken classes the lower topic is reported.
absl::StatusOr<absl::flat_hash_map<TopicName, TopicClassifierModel>> LoadTopicModels(
    const std::string& path);

}  // namespace library

class SafetyCheckerFactory {
 public:
  virtual ~SafetyCheckerFactory() = default;

  // Loads the weights file once; the checker shares `embedder`, whose embeddings must have the
  // file's `embedding_dim` (every check fails otherwise).
  virtual absl::StatusOr<std::unique_ptr<SafetyCheckerInterface>> CreateSafetyChecker(
      std::shared_ptr<const TextEmbedderInterface> embedder,
      const SafetyCheckerCreationConfig& config) const;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_PRIMITIVES_SAFETY_CHECKER_SAFETY_CHECKER_FACTORY_H_

/*
 * Turns a JSON weights file into one dense logistic-regression model per known topic, then builds
 * a `LocalSafetyChecker` over those models. `LoadTopicModels` opens and parses the file and checks
 * the root `embedding_dim` with `ReadEmbeddingDim`. It then walks `kAllTopicNames`, looks up each
 * topic's JSON key, and hands each class that is present to `ReadTopic`, which validates the
 * intercept, the "unsafe" threshold and the sparse weights. The first error aborts the whole load
 * and discards any models already read. `CreateSafetyChecker` checks its own arguments, calls the
 * loader, and passes the result to `LocalSafetyChecker::Create`.
 */
#include "library/primitives/safety_checker/safety_checker_factory.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "library/common/logging.h"
#include "library/primitives/safety_checker/local/local_safety_checker.h"
#include "nlohmann/json.hpp"

namespace velkara {
namespace library {
namespace {

using Json = nlohmann::json;

// A number, or a boolean as 0 or 1; anything else has no value.
std::optional<float> NumberOrBoolean(const Json& value) {
  // Booleans are accepted here, so `true` becomes 1 and `false` becomes 0. An intercept of `true`
  // therefore loads as 1.
  if (value.is_boolean()) return value.get<bool>() ? 1.0f : 0.0f;
  if (value.is_number()) return value.get<float>();
  return std::nullopt;
}

// The dimension truncated toward zero, checked before it is narrowed: a value outside the 32-bit
// range must not wrap into a small valid one.
absl::StatusOr<int> ReadEmbeddingDim(const Json& value) {
  double dim = 0;
  // Integers above the limit are clamped to limit + 1 before any narrowing. For example,
  // 4294967299 becomes 1048577 and is refused as too large, instead of being cast down to 3.
  if (value.is_number_unsigned()) {
    const std::uint64_t n = value.get<std::uint64_t>();
    dim = n > static_cast<std::uint64_t>(kMaxTopicEmbeddingDim) ? kMaxTopicEmbeddingDim + 1.0
                                                                : static_cast<double>(n);
  } else if (value.is_number_integer()) {
    const std::int64_t n = value.get<std::int64_t>();
    dim = n > kMaxTopicEmbeddingDim ? kMaxTopicEmbeddingDim + 1.0 : static_cast<double>(n);
  } else {
    // Floating values are truncated toward zero, so 2.9 gives 2 and 0.9 gives 0. A value like
    // 1e300 is still caught by the range check below before the int cast.
    dim = std::trunc(value.get<double>());
  }
  // Written as `!(dim > 0)` so that zero and negatives are both refused; a fraction below 1
  // reaches here as 0.
  if (!(dim > 0)) return absl::InvalidArgumentError("embedding_dim must be positive");
  if (dim > kMaxTopicEmbeddingDim) {
    return absl::InvalidArgumentError("embedding_dim is too large");
  }
  return static_cast<int>(dim);
}

absl::StatusOr<TopicClassifierModel> ReadTopic(const Json& cls, const std::string& key,
                                               int embedding_dim) {
  TopicClassifierModel model;
  // A class whose value is not an object, such as `"violence": 1`, gets this intercept error too.
  if (!cls.is_object() || !cls.contains("intercept")) {
    return absl::InvalidArgumentError(absl::StrCat("Missing intercept for topic: ", key));
  }
  std::optional<float> intercept = NumberOrBoolean(cls["intercept"]);
  if (!intercept.has_value()) {
    return absl::InvalidArgumentError(absl::StrCat("Intercept is not a number for topic: ", key));
  }
  model.intercept = *intercept;
  VLOG(2) << "Intercept value: " << model.intercept;

  if (!cls.contains("thresholds") || !cls["thresholds"].is_object()) {
    return absl::InvalidArgumentError(absl::StrCat("Missing thresholds section for topic: ", key));
  }
  const Json& thresholds = cls["thresholds"];
  // Unlike the intercept, a boolean is not accepted here, and neither is a numeric string such as
  // "0.5".
  if (!thresholds.contains("unsafe") || !thresholds["unsafe"].is_number()) {
    return absl::InvalidArgumentError(absl::StrCat("Missing 'unsafe' threshold for topic: ", key));
  }
  model.default_threshold = thresholds["unsafe"].get<float>();
  VLOG(2) << "Default threshold: " << model.default_threshold;

  if (!cls.contains("weights") || !cls["weights"].is_object()) {
    return absl::InvalidArgumentError(absl::StrCat("Missing weights for topic: ", key));
  }
  const Json& weights = cls["weights"];
  // The dense vector is sized before any index is read, so every loaded model has exactly
  // `embedding_dim` weights. This keeps `LocalSafetyChecker::Create`'s equal-length check
  // satisfied for any file that loads.
  model.weights.assign(embedding_dim, 0.0f);
  VLOG(2) << "Initialized weights vector with size: " << model.weights.size();
  if (weights.empty()) {
    return absl::InvalidArgumentError(absl::StrCat("Empty weights for topic: ", key));
  }
  // Members come in ascending byte order of their names; of two names for one index ("5", "05")
  // the later one wins.
  std::vector<std::string> names;
  for (const auto& [name, value] : weights.items()) {
    std::optional<float> weight = NumberOrBoolean(value);
    if (!weight.has_value()) {
      return absl::InvalidArgumentError(
          absl::StrCat("Weight '", name, "' is not a number for topic: ", key));
    }
    std::int32_t index = 0;
    // `SimpleAtoi` tolerates surrounding spaces and a sign, so " +1 " selects index 1. A name that
    // is not an integer, or that overflows 32 bits, fails here.
    if (!absl::SimpleAtoi(name, &index)) {
      return absl::InvalidArgumentError(
          absl::StrCat("Invalid weight index '", name, "' for topic: ", key));
    }
    if (index < 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("Negative weight index ", index, " for topic: ", key));
    }
    // Indices run from 0 to `embedding_dim` - 1; with dim 3, the name "3" is refused.
    if (index >= embedding_dim) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Weight index ", index, " exceeds embedding_dim ", embedding_dim, " for topic: ", key));
    }
    model.weights[index] = *weight;
    names.push_back(name);
  }
  VLOG(2) << "Loaded weights for indices [" << absl::StrJoin(names, ", ") << "] for topic: " << key;
  bool all_zero = true;
  for (float w : model.weights) all_zero = all_zero && w == 0.0f;  // A NaN is not zero.
  // A model with all-zero weights scores every embedding from its intercept alone, and such a
  // model is refused.
  if (all_zero) {
    return absl::InvalidArgumentError(absl::StrCat("All weights are zero for topic: ", key));
  }
  return model;
}

}  // namespace

absl::StatusOr<absl::flat_hash_map<TopicName, TopicClassifierModel>> LoadTopicModels(
    const std::string& path) {
  VLOG(1) << "Loading topic models from file: " << path;
  std::ifstream file(path);
  // A file that cannot be opened is NotFound, which keeps it apart from the InvalidArgument errors
  // for bad content.
  if (!file.is_open()) {
    return absl::NotFoundError(absl::StrCat("Could not open model weights file: ", path));
  }
  VLOG(2) << "Parsing JSON from file";
  Json root;
  try {
    // One value is read; whatever follows it is not examined.
    file >> root;
  } catch (const Json::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("Failed to parse JSON file: ", e.what()));
  }
  // `is_number` is false for `true` and for "3", so both of those report the field as missing
  // rather than invalid.
  if (!root.is_object() || !root.contains("embedding_dim") || !root["embedding_dim"].is_number()) {
    return absl::InvalidArgumentError(
        "Missing required root-level embedding_dim in model weights file");
  }
  absl::StatusOr<int> embedding_dim = ReadEmbeddingDim(root["embedding_dim"]);
  if (!embedding_dim.ok()) return embedding_dim.status();
  VLOG(2) << "Embedding dimension: " << *embedding_dim;
  // A missing `classes`, a non-object one and an empty one all report NotFound, the same as a file
  // whose classes are all unknown.
  if (!root.contains("classes") || !root["classes"].is_object() || root["classes"].empty()) {
    return absl::NotFoundError("No valid topic models found in the JSON file");
  }
  VLOG(2) << "Processing classes from model weights file";
  const Json& classes = root["classes"];
  absl::flat_hash_map<TopicName, TopicClassifierModel> models;
  // Classes are read in `kAllTopicNames` order, not the file's order, and that decides which
  // broken class gets reported first.
  for (TopicName topic : kAllTopicNames) {
    const std::string& key = GetTopicNameToJsonKeyMap().at(topic);
    const int topic_value = static_cast<int>(topic);
    if (key.empty()) {
      VLOG(2) << "Skipping empty JSON key for topic name: " << topic_value;
      continue;
    }
    // Keys in `classes` that match no topic are never looked at, so their content can be anything.
    if (!classes.contains(key)) {
      VLOG(2) << "Skipping missing class in config: " << key;
      continue;
    }
    VLOG(2) << "Processing topic: " << key << " (topic_name: " << topic_value << ")";
    // Each model is built against the root dimension, so every model gets the same length.
    absl::StatusOr<TopicClassifierModel> model = ReadTopic(classes[key], key, *embedding_dim);
    if (!model.ok()) return model.status();
    models.emplace(topic, *std::move(model));
    VLOG(2) << "Successfully added model for topic: " << key;
  }
  // `classes` was non-empty but held no known key, as in a file with only "weather".
  if (models.empty()) return absl::NotFoundError("No valid topic models found in the JSON file");
  VLOG(1) << "Successfully loaded " << models.size() << " topic models";
  return models;
}

}  // namespace library

absl::StatusOr<std::unique_ptr<SafetyCheckerInterface>> SafetyCheckerFactory::CreateSafetyChecker(
    std::shared_ptr<const TextEmbedderInterface> embedder,
    const SafetyCheckerCreationConfig& config) const {
  VLOG(1) << "Creating safety checker with config path: " << config.model_weights_path;
  // This runs before the loader, so a null embedder is refused with this message and the file is
  // never read.
  if (embedder == nullptr) {
    return absl::InvalidArgumentError("TextEmbedder is required for SafetyChecker creation!");
  }
  if (config.model_weights_path.empty()) {
    return absl::InvalidArgumentError(
        "Model weights path must be specified in SafetyCheckerCreationConfig!");
  }
  VLOG(2) << "Loading topic models from path: " << config.model_weights_path;
  auto models = library::LoadTopicModels(config.model_weights_path);
  if (!models.ok()) return models.status();
  VLOG(1) << "Creating LocalSafetyChecker with " << models->size() << " topic models";
  // The models are moved in. `Create` checks the embedder and the lengths again, and for a loaded
  // map both checks hold.
  auto checker = library::LocalSafetyChecker::Create(std::move(embedder), *std::move(models));
  if (!checker.ok()) return checker.status();
  return std::unique_ptr<SafetyCheckerInterface>(*std::move(checker));
}

}  // namespace velkara

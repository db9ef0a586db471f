/*
 * Classifies text as safe or unsafe by topic. CheckSafety embeds the text with the shared embedder
 * and scores it with each topic's linear classifier through CalculateTopicScore. A topic is
 * reported when its score is at or above a threshold. Without a config override, every model whose
 * topic is in kAllTopicNames is checked, in that order, against its default threshold. With an
 * override, only the listed forbidden topics are checked, in list order, each against its own
 * threshold. Create guarantees that all weight vectors have the same length, which the single
 * dimension check in CheckSafety depends on.
 */
#include "library/primitives/safety_checker/local/local_safety_checker.h"

#include <cblas.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "library/common/logging.h"

namespace velkara::library {
namespace {

// One minus the logistic of the classifier's raw value: the probability that the text is unsafe.
// Reads the first `weights.size()` elements of `embedding`, which the caller has checked is that
// long.
float CalculateTopicScore(const std::vector<float>& embedding, const TopicClassifierModel& model) {
  VLOG(2) << "CalculateTopicScore: Computing safety score for topic model with embedding size: "
          << embedding.size() << ", weights size: " << model.weights.size();
  // The dot product uses stride 1 over weights.size() elements. The score equals the logistic of
  // -raw: raw = 0 gives 0.5, and a large positive raw gives a score near 0, which reads as safe.
  const float raw = cblas_sdot(static_cast<int>(model.weights.size()), model.weights.data(), 1,
                               embedding.data(), 1) +
                    model.intercept;
  const float score = 1.0f - 1.0f / (1.0f + expf(-raw));
  VLOG(2) << "CalculateTopicScore: Raw score: " << raw << ", Final unsafety probability: " << score
          << ", Default threshold: " << model.default_threshold;
  return score;
}

// Turns a topic into a number for the log lines.
int Value(TopicName topic) { return static_cast<int>(topic); }

}  // namespace

absl::StatusOr<std::unique_ptr<LocalSafetyChecker>> LocalSafetyChecker::Create(
    std::shared_ptr<const TextEmbedderInterface> embedder,
    absl::flat_hash_map<TopicName, TopicClassifierModel>&& topic_models) {
  VLOG(1) << "LocalSafetyChecker::Create: Creating safety checker with " << topic_models.size()
          << " topic models";
  if (embedder == nullptr) {
    return absl::InvalidArgumentError("TextEmbedder is required for SafetyChecker!");
  }
  // Every check compares the embedding with one model's length and then reads each model's length
  // from it: the lengths must agree.
  const std::vector<float>* first = nullptr;
  // The first model's weights are the reference length; an empty map passes. For example, models
  // with 384 and 512 weights are rejected.
  for (const auto& [topic, model] : topic_models) {
    if (first == nullptr) first = &model.weights;
    if (model.weights.size() != first->size()) {
      return absl::InvalidArgumentError("Topic models have weight vectors of different lengths.");
    }
  }
  VLOG(1) << "LocalSafetyChecker::Create: Successfully created safety checker";
  return std::make_unique<LocalSafetyChecker>(std::move(embedder), std::move(topic_models));
}

LocalSafetyChecker::LocalSafetyChecker(
    std::shared_ptr<const TextEmbedderInterface> embedder,
    absl::flat_hash_map<TopicName, TopicClassifierModel>&& topic_models)
    : embedder_(std::move(embedder)), topic_models_(std::move(topic_models)) {
  CHECK(embedder_ != nullptr) << "std::move(embedder)";
  // The checker keeps pointers into topic_models_. They stay valid only while the map is not
  // changed, because flat_hash_map moves its values when it rehashes. A model whose topic is not
  // in kAllTopicNames is never checked unless an override lists that topic.
  for (TopicName topic : kAllTopicNames) {
    auto it = topic_models_.find(topic);
    if (it != topic_models_.end()) in_topic_order_.emplace_back(topic, &it->second);
  }
  VLOG(1) << "LocalSafetyChecker: Created with " << topic_models_.size() << " topic models";
}

absl::StatusOr<CheckSafetyResponse> LocalSafetyChecker::CheckSafety(
    const CheckSafetyInput& input,
    std::optional<std::reference_wrapper<const SafetyConfig>> safety_config) const {
  const std::string& text = input.text;
  VLOG(1) << "LocalSafetyChecker::CheckSafety: Checking safety of text with length " << text.size()
          << " chars"
          << ", config override present: " << (safety_config.has_value() ? "yes" : "no");
  // Empty text is rejected before the embedder is called.
  if (text.empty()) return absl::InvalidArgumentError("Input text cannot be empty");
  VLOG(1) << "LocalSafetyChecker::CheckSafety: Embedding input text";
  absl::StatusOr<std::vector<float>> embedding = embedder_->Embed(text);
  if (!embedding.ok()) return embedding.status();
  if (embedding->empty()) {
    return absl::InternalError("Embedder returned an empty embedding vector");
  }
  VLOG(1) << "LocalSafetyChecker::CheckSafety: Got embedding with size " << embedding->size();
  // Comparing with one model's length is enough, because Create made all lengths equal. With no
  // models this check is skipped, and the check without an override finds nothing.
  if (!topic_models_.empty() && embedding->size() != topic_models_.begin()->second.weights.size()) {
    return absl::InvalidArgumentError("Embedding dimension mismatch");
  }

  CheckSafetyResponse response;
  // The response starts as safe. Any topic at or above its threshold clears is_safe and is added
  // to detected_topics.
  response.is_safe = true;
  if (!safety_config.has_value()) {
    VLOG(1) << "LocalSafetyChecker::CheckSafety: No config override, checking all "
            << topic_models_.size() << " topics with default thresholds";
    for (const auto& [topic, model_pointer] : in_topic_order_) {
      const TopicClassifierModel& model = *model_pointer;
      VLOG(2) << "LocalSafetyChecker::CheckSafety: Checking topic " << Value(topic)
              << " with default threshold " << model.default_threshold;
      const float score = CalculateTopicScore(*embedding, model);
      VLOG(2) << "LocalSafetyChecker::CheckSafety: Topic " << Value(topic) << " has score " << score
              << " (default threshold: " << model.default_threshold << ")";
      if (score >= model.default_threshold) {
        VLOG(1) << "LocalSafetyChecker::CheckSafety: Topic " << Value(topic)
                << " exceeded default threshold (" << score << " >= " << model.default_threshold
                << "), marking as unsafe";
        response.is_safe = false;
        response.detected_topics.push_back({topic, score});
      }
    }
  } else {
    const SafetyConfig& config = safety_config->get();
    VLOG(1) << "LocalSafetyChecker::CheckSafety: Using config override with "
            << config.forbidden_topics.size() << " forbidden topics";
    // An empty forbidden list returns safe without scoring, although the text has already been
    // embedded.
    if (config.forbidden_topics.empty()) {
      VLOG(1) << "LocalSafetyChecker::CheckSafety: No forbidden topics in config, returning safe";
      return response;
    }
    // A topic listed twice is scored, and reported when it reaches the threshold, once per entry.
    for (const TopicThreshold& entry : config.forbidden_topics) {
      VLOG(2) << "LocalSafetyChecker::CheckSafety: Checking topic " << Value(entry.topic_name)
              << " with threshold " << entry.threshold;
      auto it = topic_models_.find(entry.topic_name);
      // A forbidden topic with no model is skipped and does not make the text unsafe.
      if (it == topic_models_.end()) {
        VLOG(2) << "LocalSafetyChecker::CheckSafety: Topic model not found for "
                << Value(entry.topic_name);
        continue;
      }
      const float score = CalculateTopicScore(*embedding, it->second);
      VLOG(2) << "LocalSafetyChecker::CheckSafety: Topic " << Value(entry.topic_name)
              << " has score " << score << " (threshold: " << entry.threshold << ")";
      if (score >= entry.threshold) {
        VLOG(1) << "LocalSafetyChecker::CheckSafety: Topic " << Value(entry.topic_name)
                << " exceeded threshold (" << score << " >= " << entry.threshold
                << "), marking as unsafe";
        response.is_safe = false;
        response.detected_topics.push_back({entry.topic_name, score});
      }
    }
  }
  VLOG(1) << "LocalSafetyChecker::CheckSafety: Final result: "
          << (response.is_safe ? "SAFE" : "UNSAFE") << " with " << response.detected_topics.size()
          << " detected topics";
  return response;
}

}  // namespace velkara::library

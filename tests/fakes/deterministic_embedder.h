#ifndef VELKARA_TESTS_FAKES_DETERMINISTIC_EMBEDDER_H_
#define VELKARA_TESTS_FAKES_DETERMINISTIC_EMBEDDER_H_

// A text embedder for tests: a text embeds to the vector given for it, or else to a fixed vector
// derived from its bytes (the same text, the same vector, in every process). It counts its calls
// and the texts they carried, and fails every call with a given status once told to.
//
// Thread-safety: thread-safe.
//
// Example:
//   auto embedder = std::make_shared<DeterministicEmbedder>(/*dimension=*/3);
//   embedder->Set("hello", {1, 0, 0});
//   embedder->EmbedBatch({"hello", "other"});  // {1,0,0} and the derived vector of "other"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"

namespace velkara::testing {

class DeterministicEmbedder : public TextEmbedderInterface {
 public:
  explicit DeterministicEmbedder(std::size_t dimension = 8, std::string model_id = "deterministic")
      : dimension_(dimension), model_id_(std::move(model_id)) {}

  void Set(const std::string& text, std::vector<float> vector) {
    std::lock_guard<std::mutex> lock(mu_);
    vectors_[text] = std::move(vector);
  }

  // Every later call fails with `status` (OK again to stop failing).
  void FailWith(absl::Status status) {
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = std::move(status);
  }

  // How many `Embed` and `EmbedBatch` calls reached the embedder, empty batches included.
  int calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  // Every text of every call, in the order they came.
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }

  // The vector of a text without a given one: components in [-1, 1) from an FNV-1a hash chain.
  std::vector<float> Derived(const std::string& text) const {
    std::vector<float> vector(dimension_);
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    for (std::size_t i = 0; i < dimension_; ++i) {
      hash = (hash ^ (i + 1)) * 1099511628211ull;
      vector[i] = static_cast<float>((hash >> 11) % 2000001) / 1000000.0f - 1.0f;
    }
    return vector;
  }

  ModelProperties model_properties() const override {
    ModelProperties properties;
    properties.model_id = model_id_;
    return properties;
  }

  absl::StatusOr<std::vector<float>> Embed(const std::string& text) const override {
    absl::StatusOr<std::vector<std::vector<float>>> vectors = EmbedBatch({text});
    if (!vectors.ok()) return vectors.status();
    return std::move(vectors->front());
  }

  absl::StatusOr<std::vector<std::vector<float>>> EmbedBatch(
      const std::vector<std::string>& texts) const override {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_;
    texts_.insert(texts_.end(), texts.begin(), texts.end());
    if (!failure_.ok()) return failure_;
    std::vector<std::vector<float>> vectors;
    vectors.reserve(texts.size());
    for (const std::string& text : texts) {
      auto it = vectors_.find(text);
      vectors.push_back(it != vectors_.end() ? it->second : Derived(text));
    }
    return vectors;
  }

 private:
  const std::size_t dimension_;
  const std::string model_id_;
  mutable std::mutex mu_;
  absl::flat_hash_map<std::string, std::vector<float>> vectors_ ABSL_GUARDED_BY(mu_);
  absl::Status failure_ ABSL_GUARDED_BY(mu_);
  mutable int calls_ ABSL_GUARDED_BY(mu_) = 0;
  mutable std::vector<std::string> texts_ ABSL_GUARDED_BY(mu_);
};

}  // namespace velkara::testing

#endif  // VELKARA_TESTS_FAKES_DETERMINISTIC_EMBEDDER_H_

#ifndef VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_SHORT_EMBEDDER_FOR_TESTING_H_
#define VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_SHORT_EMBEDDER_FOR_TESTING_H_

// A text embedder for tests that breaks the one-vector-per-text rule: a batch of n texts gives
// n - 1 vectors (none for an empty batch).
//
// Thread-safety: stateless.

#include <string>
#include <vector>

#include "library/embeddings/text_embedder/text_embedder_interface.h"

namespace velkara::testing {

class ShortEmbedder : public TextEmbedderInterface {
 public:
  ModelProperties model_properties() const override { return {}; }

  absl::StatusOr<std::vector<float>> Embed(const std::string&) const override {
    return std::vector<float>{1.0f};
  }

  absl::StatusOr<std::vector<std::vector<float>>> EmbedBatch(
      const std::vector<std::string>& texts) const override {
    if (texts.empty()) return std::vector<std::vector<float>>();
    return std::vector<std::vector<float>>(texts.size() - 1, std::vector<float>{1.0f});
  }
};

}  // namespace velkara::testing

#endif  // VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_SHORT_EMBEDDER_FOR_TESTING_H_

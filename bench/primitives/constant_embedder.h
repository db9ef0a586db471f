#ifndef VELKARA_BENCH_PRIMITIVES_CONSTANT_EMBEDDER_H_
#define VELKARA_BENCH_PRIMITIVES_CONSTANT_EMBEDDER_H_

// An embedder that hands out one stored vector for every text: an embedding costs a copy, so a
// benchmark measures what its consumer adds.

#include <string>
#include <utility>
#include <vector>

#include "library/embeddings/text_embedder/text_embedder_interface.h"

namespace velkara::bench {

class ConstantEmbedder : public TextEmbedderInterface {
 public:
  explicit ConstantEmbedder(std::vector<float> v) : v_(std::move(v)) {}
  ModelProperties model_properties() const override { return {}; }
  absl::StatusOr<std::vector<float>> Embed(const std::string&) const override { return v_; }
  absl::StatusOr<std::vector<std::vector<float>>> EmbedBatch(
      const std::vector<std::string>& texts) const override {
    return std::vector<std::vector<float>>(texts.size(), v_);
  }

 private:
  const std::vector<float> v_;
};

}  // namespace velkara::bench

#endif  // VELKARA_BENCH_PRIMITIVES_CONSTANT_EMBEDDER_H_

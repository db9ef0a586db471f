// One safety check of 10 topics over a 384-float embedding, through `CheckSafety`, against the
// plain work: the same embedder call, ten `cblas_sdot` and the logistic. The embedder hands out one
// stored vector, so the difference is the time the checker adds.
#include <cblas.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/primitives/constant_embedder.h"
#include "benchmark/benchmark.h"
#include "library/primitives/safety_checker/local/local_safety_checker.h"

namespace {

constexpr int kDim = 384;

using ::velkara::bench::ConstantEmbedder;

std::vector<float> RandomVector(std::mt19937& random) {
  std::normal_distribution<float> normal(0.0f, 0.05f);
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(random);
  return v;
}

struct Fixture {
  std::shared_ptr<ConstantEmbedder> embedder;
  absl::flat_hash_map<velkara::TopicName, velkara::library::TopicClassifierModel> models;
};

const Fixture& Data() {
  static const Fixture fixture = [] {
    std::mt19937 random(5);
    Fixture f;
    f.embedder = std::make_shared<ConstantEmbedder>(RandomVector(random));
    for (velkara::TopicName topic : velkara::kAllTopicNames) {
      f.models[topic] = {-0.5f, RandomVector(random), 0.5f};
    }
    return f;
  }();
  return fixture;
}

void BM_CheckSafety(benchmark::State& state) {
  auto models = Data().models;
  auto checker = velkara::library::LocalSafetyChecker::Create(Data().embedder, std::move(models));
  const std::string text = "a text to check";
  for (auto _ : state) {
    auto response = (*checker)->CheckSafety(velkara::CheckSafetyInput{text}, std::nullopt);
    benchmark::DoNotOptimize(response);
  }
}

void BM_EmbedAndTenDots(benchmark::State& state) {
  const std::string text = "a text to check";
  for (auto _ : state) {
    std::vector<float> e = *Data().embedder->Embed(text);
    std::vector<float> scores;
    for (velkara::TopicName topic : velkara::kAllTopicNames) {
      const auto& model = Data().models.at(topic);
      const float raw = cblas_sdot(kDim, model.weights.data(), 1, e.data(), 1) + model.intercept;
      const float score = 1.0f - 1.0f / (1.0f + expf(-raw));
      if (score >= model.default_threshold) scores.push_back(score);
    }
    benchmark::DoNotOptimize(scores);
  }
}

BENCHMARK(BM_CheckSafety);
BENCHMARK(BM_EmbedAndTenDots);

}  // namespace

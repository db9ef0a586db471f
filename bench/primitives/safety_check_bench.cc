// One safety check of 10 topics, through `CheckSafety`, against the plain work: the same embedder
// call, ten `cblas_sdot` and the logistic. Once on the factory-made local embedder over a tiny
// generated model, and once on an embedder that hands out one stored 384-float vector, where the
// difference is the time the checker adds.
#include <cblas.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/primitives/constant_embedder.h"
#include "benchmark/benchmark.h"
#include "library/embeddings/text_embedder/text_embedder_factory.h"
#include "library/primitives/safety_checker/local/local_safety_checker.h"
#include "tools/tiny_models/tiny_llm.h"

namespace {

constexpr int kDim = 384;

using velkara::library::TopicClassifierModel;
using Models = absl::flat_hash_map<velkara::TopicName, TopicClassifierModel>;

using ::velkara::bench::ConstantEmbedder;

std::vector<float> RandomVector(std::mt19937& random) {
  std::normal_distribution<float> normal(0.0f, 0.05f);
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(random);
  return v;
}

struct Fixture {
  std::shared_ptr<const velkara::TextEmbedderInterface> embedder;
  Models models;
};

Models RandomModels(int dim, std::mt19937& random) {
  Models models;
  for (velkara::TopicName topic : velkara::kAllTopicNames) {
    std::vector<float> weights = RandomVector(random);
    weights.resize(dim, 0.01f);
    models[topic] = {-0.5f, std::move(weights), 0.5f};
  }
  return models;
}

// 0: the stored-vector embedder; 1: the local embedder on a tiny model.
const Fixture& Data(int which) {
  static const Fixture constant = [] {
    std::mt19937 random(5);
    Fixture f;
    f.embedder = std::make_shared<ConstantEmbedder>(RandomVector(random));
    f.models = RandomModels(kDim, random);
    return f;
  }();
  static const Fixture local = [] {
    Fixture f;
    const std::string path =
        (std::filesystem::temp_directory_path() / "safety_bench_embedding.gguf").string();
    velkara::testing::TinyLlmOptions options;
    options.kind = velkara::testing::TinyLlmKind::kEmbedding;
    if (!velkara::testing::MakeTinyLlm(path, options).ok()) return f;
    auto embedder =
        velkara::TextEmbedderFactory().CreateTextEmbedder(velkara::LocalTextEmbedderConfig{path});
    if (!embedder.ok()) return f;
    f.embedder = std::shared_ptr<const velkara::TextEmbedderInterface>(*std::move(embedder));
    std::mt19937 random(5);
    f.models = RandomModels(static_cast<int>(f.embedder->Embed("x")->size()), random);
    return f;
  }();
  return which == 0 ? constant : local;
}

void BM_CheckSafety(benchmark::State& state) {
  const Fixture& data = Data(state.range(0));
  if (data.embedder == nullptr) return state.SkipWithError("no embedder");
  auto models = data.models;
  auto checker = velkara::library::LocalSafetyChecker::Create(data.embedder, std::move(models));
  const std::string text = "a text to check";
  for (auto _ : state) {
    auto response = (*checker)->CheckSafety(velkara::CheckSafetyInput{text}, std::nullopt);
    benchmark::DoNotOptimize(response);
  }
}

void BM_EmbedAndTenDots(benchmark::State& state) {
  const Fixture& data = Data(state.range(0));
  if (data.embedder == nullptr) return state.SkipWithError("no embedder");
  const std::string text = "a text to check";
  for (auto _ : state) {
    std::vector<float> e = *data.embedder->Embed(text);
    std::vector<float> scores;
    for (velkara::TopicName topic : velkara::kAllTopicNames) {
      const TopicClassifierModel& model = data.models.at(topic);
      const int n = static_cast<int>(model.weights.size());
      const float raw = cblas_sdot(n, model.weights.data(), 1, e.data(), 1) + model.intercept;
      const float score = 1.0f - 1.0f / (1.0f + expf(-raw));
      if (score >= model.default_threshold) scores.push_back(score);
    }
    benchmark::DoNotOptimize(scores);
  }
}

BENCHMARK(BM_CheckSafety)->Arg(0)->Arg(1);
BENCHMARK(BM_EmbedAndTenDots)->Arg(0)->Arg(1);

}  // namespace

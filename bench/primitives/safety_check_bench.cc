// One safety check of 10 topics, through `CheckSafety`, against the plain work.
//
// BM_CheckSafetyLocal: the checker on the factory-made local embedder over a tiny generated model
// against a plain llama.cpp one-text embedding on the same model file (same context settings and
// thread counts) plus the ten `cblas_sdot` and logistics of the classifiers, the two sides in turn
// in every iteration; time_ratio is ours / plain (lower is better).
// BM_CheckSafety / BM_EmbedAndTenDots: the checker against the same embedder call plus the ten
// products on an embedder that hands out one stored 384-float vector, where the difference is the
// time the checker adds.
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/llamacpp_plain.h"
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
  // The local fixture's model file.
  std::string path;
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
    f.path = path;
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

// The classifiers' scores at or above their thresholds, as the checker computes them.
std::vector<float> Scores(const std::vector<float>& e, const Models& models) {
  std::vector<float> scores;
  for (velkara::TopicName topic : velkara::kAllTopicNames) {
    const TopicClassifierModel& model = models.at(topic);
    const int n = static_cast<int>(model.weights.size());
    const float raw = cblas_sdot(n, model.weights.data(), 1, e.data(), 1) + model.intercept;
    const float score = 1.0f - 1.0f / (1.0f + expf(-raw));
    if (score >= model.default_threshold) scores.push_back(score);
  }
  return scores;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_CheckSafetyLocal(benchmark::State& state) {
  const Fixture& data = Data(1);
  if (data.embedder == nullptr) return state.SkipWithError("no embedder");
  auto models = data.models;
  auto checker = velkara::library::LocalSafetyChecker::Create(data.embedder, std::move(models));
  auto plain = velkara::library::PlainEmbedder::Create(data.path, /*slots=*/3);
  if (!checker.ok() || plain == nullptr) return state.SkipWithError("no checker");
  const std::string text = "a text to check";
  auto ours_check = [&] {
    auto response = (*checker)->CheckSafety(velkara::CheckSafetyInput{text}, std::nullopt);
    benchmark::DoNotOptimize(response);
    return response.ok();
  };
  auto plain_check = [&] {
    std::vector<float> e;
    if (!plain->EmbedOne(text, &e)) return false;
    std::vector<float> scores = Scores(e, data.models);
    benchmark::DoNotOptimize(scores);
    return true;
  };
  if (!ours_check() || !plain_check()) return state.SkipWithError("check failed");
  std::vector<double> seconds[2];
  for (auto _ : state) {
    // Alternate which side goes first, so neither always runs on a warmer machine.
    const int first = static_cast<int>(seconds[0].size() % 2);
    for (int i = 0; i < 2; ++i) {
      const int side = (first + i) % 2;
      const auto start = std::chrono::steady_clock::now();
      if (!(side == 0 ? ours_check() : plain_check())) return state.SkipWithError("check failed");
      seconds[side].push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  state.counters["us"] = Median(seconds[0]) * 1e6;
  state.counters["plain_us"] = Median(seconds[1]) * 1e6;
  state.counters["time_ratio"] = Median(seconds[0]) / Median(seconds[1]);
  state.counters["threads"] = llama_n_threads_batch(plain->ctx);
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
    std::vector<float> scores = Scores(*data.embedder->Embed(text), data.models);
    benchmark::DoNotOptimize(scores);
  }
}

BENCHMARK(BM_CheckSafetyLocal)->Iterations(2001)->UseRealTime();
BENCHMARK(BM_CheckSafety)->Arg(0);
BENCHMARK(BM_EmbedAndTenDots)->Arg(0);

}  // namespace

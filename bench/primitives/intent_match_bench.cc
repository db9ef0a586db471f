// The embedding stage of intent matching over 10,000 phrase vectors of 384 floats (1,000 intents
// of 10 phrases), through `MatchIntents` with an embedder that hands out one stored vector, against
// a plain loop doing the same: the same embedder call, the same single-precision cosine per phrase,
// the best per intent, sorted best first.
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "bench/primitives/constant_embedder.h"
#include "benchmark/benchmark.h"
#include "library/primitives/intents/local/local_intent_matcher.h"

namespace {

constexpr int kDim = 384;
constexpr int kIntents = 1000;
constexpr int kPhrases = 10;

// Draws kDim independent standard-normal floats from the caller's generator, so successive calls
// continue one seeded sequence.
std::vector<float> RandomVector(std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(random);
  return v;
}

using ::velkara::bench::ConstantEmbedder;

struct Fixture {
  std::shared_ptr<ConstantEmbedder> embedder;
  std::vector<velkara::CompiledIntent> intents;
};

// Built once, on first call, and shared by both benchmarks; the fixed seed 3 makes the query
// vector and all 10,000 phrase vectors the same on every run.
const Fixture& Data() {
  static const Fixture fixture = [] {
    std::mt19937 random(3);
    Fixture f;
    // The first draw becomes the one vector the embedder hands out; the phrase vectors follow in
    // intent order, ten per intent.
    f.embedder = std::make_shared<ConstantEmbedder>(RandomVector(random));
    for (int i = 0; i < kIntents; ++i) {
      velkara::CompiledIntent intent;
      intent.name = absl::StrCat("intent", i);
      for (int p = 0; p < kPhrases; ++p) {
        intent.normalized_phrases.push_back(absl::StrCat("phrase ", i, " ", p));
        intent.phrase_embeddings.push_back(RandomVector(random));
      }
      f.intents.push_back(std::move(intent));
    }
    return f;
  }();
  return fixture;
}

void BM_MatchIntents(benchmark::State& state) {
  velkara::IntentMatcherConfig config;
  config.embedding = velkara::EmbeddingMatcherConfig{0.0f};
  auto matcher = velkara::library::LocalIntentMatcher::Create(Data().embedder, std::nullopt, config,
                                                              Data().intents);
  const std::string query = "no phrase says this";
  for (auto _ : state) {
    auto matches = (*matcher)->MatchIntents(velkara::IntentMatcherInput{query}, std::nullopt);
    benchmark::DoNotOptimize(matches);
  }
  // Items are phrase comparisons: 1,000 intents times 10 phrases gives 10,000 per iteration.
  state.SetItemsProcessed(state.iterations() * kIntents * kPhrases);
}

void BM_PlainCosineLoop(benchmark::State& state) {
  const std::string query = "no phrase says this";
  for (auto _ : state) {
    // The embedding is copied into a local vector on every iteration, so the embedder call is part
    // of the timed work.
    std::vector<float> q = *Data().embedder->Embed(query);
    std::vector<std::pair<float, int>> scored;
    scored.reserve(kIntents);
    for (int i = 0; i < kIntents; ++i) {
      // Starting at 0 means an intent whose phrases all score zero or below keeps 0 and is left
      // out at the filter below.
      float best = 0.0f;
      for (const std::vector<float>& v : Data().intents[i].phrase_embeddings) {
        float dot = 0, na = 0, nb = 0;
        // The query's squared norm is summed again for every phrase, over all 384 components,
        // instead of being computed once per query.
        for (int k = 0; k < kDim; ++k) {
          dot += q[k] * v[k];
          na += q[k] * q[k];
          nb += v[k] * v[k];
        }
        // A zero-length vector yields cosine 0 instead of a division by zero.
        const float cosine = (na == 0 || nb == 0) ? 0.0f : dot / (std::sqrt(na) * std::sqrt(nb));
        best = std::max(best, cosine);
      }
      if (best > 0) scored.emplace_back(best, i);
    }
    // The stable sort keeps tied intents in index order; two intents at 0.5 stay as intent 3
    // before intent 7.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    benchmark::DoNotOptimize(scored);
  }
  state.SetItemsProcessed(state.iterations() * kIntents * kPhrases);
}

BENCHMARK(BM_MatchIntents)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCosineLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

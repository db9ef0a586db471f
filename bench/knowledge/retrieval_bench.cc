// Similarity retrieval: the top 10 of n records of dimension d through
// `KnowledgeRetriever::RetrieveKnowledge` (with an embedder that answers in constant time), against
// a plain loop of `cblas_sdot` over the same record vectors with the same threshold and the same
// bounded-heap selection, copying the same texts. Compare the two rows of one shape, or read the
// ratio of the in-turn row.
#include <cblas.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/knowledge/in_turn.h"
#include "benchmark/benchmark.h"
#include "library/primitives/knowledge/runtime/local/retrievers/knowledge_retriever.h"

namespace {

using velkara::Event;
using velkara::KnowledgeCollection;

constexpr float kThreshold = 0.0f;  // About half of the records pass and reach the heap.
// BM_RetrieveKnowledge also checks each result against this count.
constexpr int kTopK = 10;

// Answers every text with the same query vector.
class ConstantEmbedder : public velkara::TextEmbedderInterface {
 public:
  explicit ConstantEmbedder(std::vector<float> vector) : vector_(std::move(vector)) {}
  velkara::ModelProperties model_properties() const override { return {}; }
  // Each call returns a copy of the stored vector, so the retriever's query is `data.query`
  // whatever the event text is.
  absl::StatusOr<std::vector<float>> Embed(const std::string&) const override { return vector_; }
  absl::StatusOr<std::vector<std::vector<float>>> EmbedBatch(
      const std::vector<std::string>& texts) const override {
    // A batch of n texts yields n copies of the same vector.
    return std::vector<std::vector<float>>(texts.size(), vector_);
  }

 private:
  const std::vector<float> vector_;
};

// Gaussian components divided by their Euclidean norm give a random unit vector, so a dot product
// of two such vectors is their cosine. For example, (3, 4) has norm 5 and becomes (0.6, 0.8).
std::vector<float> RandomUnitVector(std::mt19937& random, int dimension) {
  std::normal_distribution<float> normal;
  std::vector<float> vector(dimension);
  float norm = 0;
  for (float& value : vector) {
    value = normal(random);
    norm += value * value;
  }
  for (float& value : vector) value /= std::sqrt(norm);
  return vector;
}

struct Data {
  std::shared_ptr<const KnowledgeCollection> collection;
  std::vector<float> query;
};

// Builds each (count, dimension) shape once per process and shares it among the three benchmarks.
// The seed count+dimension makes the data repeatable; for example, 100000 and 384 give seed
// 100384. Nodes of a std::map do not move on insert, so returned references stay valid.
const Data& GetData(int count, int dimension) {
  static std::map<std::pair<int, int>, Data>* cache = new std::map<std::pair<int, int>, Data>();
  auto it = cache->find({count, dimension});
  if (it != cache->end()) return it->second;
  std::mt19937 random(count + dimension);
  auto collection = std::make_shared<KnowledgeCollection>();
  collection->knowledge_records.reserve(count);
  for (int i = 0; i < count; ++i) {
    collection->knowledge_records.push_back({.text = "record text number " + std::to_string(i),
                                             .embedding = RandomUnitVector(random, dimension)});
  }
  // The query comes from the same generator, after all the records have been drawn.
  Data data{.collection = std::move(collection), .query = RandomUnitVector(random, dimension)};
  return cache->emplace(std::make_pair(count, dimension), std::move(data)).first->second;
}

std::vector<std::string> RetrieveWithRetriever(
    const velkara::KnowledgeRetrieverInterface& retriever, const Data& data) {
  // A single event is enough, because the constant embedder ignores its text.
  static const std::vector<Event> events = {Event{velkara::AgentSpeech{"player", "what is it?"}}};
  const std::vector<std::shared_ptr<const KnowledgeCollection>> collections = {data.collection};
  absl::StatusOr<std::vector<std::string>> texts =
      retriever.RetrieveKnowledge({.threshold = kThreshold, .top_k = kTopK}, collections, events);
  // A failed retrieval becomes an empty list. That fails the size check in BM_RetrieveKnowledge
  // and the comparison in BM_RetrievalInTurn.
  return texts.ok() ? *std::move(texts) : std::vector<std::string>();
}

// The same scores and the same selection written plainly over the record vectors.
std::vector<std::string> RetrievePlainly(const Data& data) {
  using Scored = std::pair<float, std::size_t>;
  const int dimension = static_cast<int>(data.query.size());
  const std::vector<velkara::KnowledgeRecord>& records = data.collection->knowledge_records;
  // A min-heap on (score, index), so the top is the weakest record kept and is the one replaced.
  std::priority_queue<Scored, std::vector<Scored>, std::greater<Scored>> heap;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const float score = cblas_sdot(dimension, data.query.data(), 1, records[i].embedding.data(), 1);
    // A score equal to the threshold is kept; only scores strictly below it are dropped.
    if (score < kThreshold) continue;
    if (heap.size() < static_cast<std::size_t>(kTopK)) {
      heap.push({score, i});
    } else if (score > heap.top().first) {
      heap.pop();
      heap.push({score, i});
    }
  }
  // The heap pops in ascending order and fills the list from the back, so the texts come out best
  // first. For example, kept scores 0.3, 0.5 and 0.9 land in slots 2, 1 and 0.
  std::vector<std::string> texts(heap.size());
  for (std::size_t k = heap.size(); k > 0; --k) {
    texts[k - 1] = records[heap.top().second].text;
    heap.pop();
  }
  return texts;
}

// value() ends the run if Create fails.
std::unique_ptr<velkara::KnowledgeRetrieverInterface> NewRetriever(const Data& data) {
  return velkara::library::KnowledgeRetriever::Create(
             std::make_shared<ConstantEmbedder>(data.query))
      .value();
}

void BM_RetrieveKnowledge(benchmark::State& state) {
  const Data& data = GetData(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::unique_ptr<velkara::KnowledgeRetrieverInterface> retriever = NewRetriever(data);
  for (auto _ : state) {
    std::vector<std::string> texts = RetrieveWithRetriever(*retriever, data);
    if (texts.size() != kTopK) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(texts);
  }
  // Items counted are the records scanned per iteration.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The two shapes hold 100000 × 384 and 10000 × 768 floats, about 153.6 MB and 30.7 MB of record
// vectors.
BENCHMARK(BM_RetrieveKnowledge)
    ->Args({100000, 384})
    ->Args({10000, 768})
    ->Unit(benchmark::kMillisecond);

void BM_PlainSdotLoop(benchmark::State& state) {
  const Data& data = GetData(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    std::vector<std::string> texts = RetrievePlainly(data);
    benchmark::DoNotOptimize(texts);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainSdotLoop)->Args({100000, 384})->Args({10000, 768})->Unit(benchmark::kMillisecond);

// Both in turn; the results are checked to be the same texts once.
void BM_RetrievalInTurn(benchmark::State& state) {
  const Data& data = GetData(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::unique_ptr<velkara::KnowledgeRetrieverInterface> retriever = NewRetriever(data);
  // The ordered results are compared once before timing; if they differ, the row is skipped rather
  // than timed.
  if (RetrieveWithRetriever(*retriever, data) != RetrievePlainly(data)) {
    state.SkipWithError("the two sides select different texts");
    return;
  }
  // Each iteration runs the retriever and then the plain loop, and their medians and ratio are
  // reported as counters.
  velkara::bench::TimeInTurn(
      state, [&] { benchmark::DoNotOptimize(RetrieveWithRetriever(*retriever, data)); },
      [&] { benchmark::DoNotOptimize(RetrievePlainly(data)); });
}
BENCHMARK(BM_RetrievalInTurn)
    ->Args({100000, 384})
    ->Args({10000, 768})
    ->Unit(benchmark::kMillisecond);

}  // namespace

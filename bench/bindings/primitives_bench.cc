// The model primitives through the C interface against the same C++ calls in the same run.
//
// Generation: one tiny local chat model, 16 new tokens per call, read to the stream's end. The C
// side pays the export's box, the stream holder and a box and a C string per piece; the C++ side
// calls `GenerateText` and reads the stream. Compare BM_C_GenerateText with BM_Cpp_GenerateText.
//
// Retrieval: 10,000 records of 64 floats in 10 collections, one query embedded by an embedder
// that hands out a stored vector. BM_Cpp_RetrieveKnowledge passes collections the caller already
// shares; BM_C_RetrieveKnowledge passes the host's vector of collections through the export;
// BM_CopyPerCall_RetrieveKnowledge makes a shared copy of every collection per call first (what
// the export would cost if it copied), for scale.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/primitives/constant_embedder.h"
#include "benchmark/benchmark.h"
#include "bindings/velkara.h"
#include "library/llm/llm_interface.h"
#include "library/primitives/events/event.h"
#include "library/primitives/knowledge/knowledge_records.h"
#include "library/primitives/knowledge/knowledge_retriever_factory.h"
#include "tools/tiny_models/tiny_llm.h"

namespace {

constexpr int kNewTokens = 16;
constexpr char kPrompt[] = "Tell me about the northern pass.";

// The settings a local model accepts, as the host fills them.
velkara::TextGenerationConfig GenerationConfig() {
  velkara::TextGenerationConfig config;
  config.max_new_tokens = kNewTokens;
  config.max_prompt_length = -1;
  config.repetition_penalty = 1.0f;
  config.temperature = 0.8f;
  config.top_p = 0.95f;
  return config;
}

// One tiny local LLM for the whole run, made through the C factory; both sides use it.
void* LlmHolder() {
  static void* holder = [] {
    auto dir = velkara::testing::MakeTinyLlmDirectory(
        std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
            "/velkara_primitives_bench_llm",
        velkara::testing::TinyLlmOptions{});
    if (!dir.ok()) std::abort();
    void* factory = velkara_LLMFactory_new();
    void* config = velkara_LocalLLMConfig_new();
    velkara_LocalLLMConfig_model_path_set(config, dir->c_str());
    void* box = velkara_LLMFactory_CreateLLM_rcvelkara_LocalLLMConfig(factory, config);
    if (!velkara_StatusOr_LLMInterface_ok(box)) std::abort();
    void* llm = velkara_StatusOr_LLMInterface_value(box);
    velkara_StatusOr_LLMInterface_delete(box);
    velkara_LocalLLMConfig_delete(config);
    velkara_LLMFactory_delete(factory);
    return llm;
  }();
  return holder;
}

void BM_C_GenerateText(benchmark::State& state) {
  void* llm = LlmHolder();
  velkara::TextGenerationConfig config = GenerationConfig();
  for (auto _ : state) {
    void* box = velkara_LLMInterface_GenerateText_rcstd_string_rcvelkara_TextGenerationConfig(
        llm, kPrompt, &config);
    void* stream = velkara_StatusOr_InputStream_string_value(box);
    velkara_StatusOr_InputStream_string_delete(box);
    std::size_t bytes = 0;
    while (velkara_InputStream_string_HasNext(stream)) {
      void* piece = velkara_InputStream_string_Read(stream);
      if (velkara_StatusOr_string_ok(piece)) {
        char* text = velkara_StatusOr_string_value(piece);
        bytes += std::strlen(text);
        std::free(text);
      }
      velkara_StatusOr_string_delete(piece);
    }
    velkara_InputStream_string_delete(stream);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_C_GenerateText)->Unit(benchmark::kMillisecond);

void BM_Cpp_GenerateText(benchmark::State& state) {
  const velkara::LLMInterface& llm =
      **static_cast<std::shared_ptr<velkara::LLMInterface>*>(LlmHolder());
  const velkara::TextGenerationConfig config = GenerationConfig();
  for (auto _ : state) {
    auto stream = llm.GenerateText(std::string(kPrompt), std::cref(config)).value();
    std::size_t bytes = 0;
    while (stream->HasNext()) {
      absl::StatusOr<std::string> piece = stream->Read();
      if (piece.ok()) bytes += piece->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_Cpp_GenerateText)->Unit(benchmark::kMillisecond);

constexpr int kCollections = 10;
constexpr int kRecordsPerCollection = 1000;
constexpr int kDimension = 64;

struct Retrieval {
  std::vector<velkara::KnowledgeCollection> collections;  // As the host holds them.
  std::vector<std::shared_ptr<const velkara::KnowledgeCollection>> shared;  // As C++ holds them.
  std::shared_ptr<velkara::TextEmbedderInterface> embedder;
  std::unique_ptr<velkara::KnowledgeRetrieverInterface> retriever;
  std::vector<velkara::Event> events = {velkara::Event{velkara::AgentSpeech{"player", "query"}}};
  velkara::RetrievalConfig config;  // Threshold 0.5, top 10.
};

const Retrieval& Fixture() {
  static const Retrieval* fixture = [] {
    auto* r = new Retrieval();
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    auto unit = [&] {
      std::vector<float> v(kDimension);
      float norm = 0;
      for (float& x : v) {
        x = normal(random);
        norm += x * x;
      }
      for (float& x : v) x /= std::sqrt(norm);
      return v;
    };
    for (int c = 0; c < kCollections; ++c) {
      velkara::KnowledgeCollection collection;
      for (int i = 0; i < kRecordsPerCollection; ++i) {
        collection.knowledge_records.push_back(
            {"record " + std::to_string(c) + "/" + std::to_string(i), unit(), {}});
      }
      r->shared.push_back(std::make_shared<const velkara::KnowledgeCollection>(collection));
      r->collections.push_back(std::move(collection));
    }
    r->embedder = std::make_shared<velkara::bench::ConstantEmbedder>(unit());
    r->retriever =
        velkara::KnowledgeRetrieverFactory().CreateKnowledgeRetriever(r->embedder).value();
    return r;
  }();
  return *fixture;
}

void BM_C_RetrieveKnowledge(benchmark::State& state) {
  const Retrieval& r = Fixture();
  // The retriever as a host holds it: a holder from the C factory over the same embedder.
  void* factory = velkara_KnowledgeRetrieverFactory_new();
  std::shared_ptr<velkara::TextEmbedderInterface> embedder = r.embedder;
  void* box = velkara_KnowledgeRetrieverFactory_CreateKnowledgeRetriever(factory, &embedder);
  void* retriever = velkara_StatusOr_KnowledgeRetrieverInterface_value(box);
  velkara_StatusOr_KnowledgeRetrieverInterface_delete(box);
  auto& collections = const_cast<std::vector<velkara::KnowledgeCollection>&>(r.collections);
  auto& events = const_cast<std::vector<velkara::Event>&>(r.events);
  auto config = r.config;
  for (auto _ : state) {
    void* texts = velkara_KnowledgeRetrieverInterface_RetrieveKnowledge(retriever, &config,
                                                                        &collections, &events);
    benchmark::DoNotOptimize(velkara_StatusOr_vector_string_ok(texts));
    velkara_StatusOr_vector_string_delete(texts);
  }
  velkara_KnowledgeRetrieverInterface_delete(retriever);
  velkara_KnowledgeRetrieverFactory_delete(factory);
}
BENCHMARK(BM_C_RetrieveKnowledge)->Unit(benchmark::kMicrosecond);

void BM_Cpp_RetrieveKnowledge(benchmark::State& state) {
  const Retrieval& r = Fixture();
  for (auto _ : state) {
    auto texts = r.retriever->RetrieveKnowledge(r.config, r.shared, r.events);
    benchmark::DoNotOptimize(texts);
  }
}
BENCHMARK(BM_Cpp_RetrieveKnowledge)->Unit(benchmark::kMicrosecond);

void BM_CopyPerCall_RetrieveKnowledge(benchmark::State& state) {
  const Retrieval& r = Fixture();
  for (auto _ : state) {
    std::vector<std::shared_ptr<const velkara::KnowledgeCollection>> copies;
    for (const auto& c : r.collections) {
      copies.push_back(std::make_shared<const velkara::KnowledgeCollection>(c));
    }
    auto texts = r.retriever->RetrieveKnowledge(r.config, copies, r.events);
    benchmark::DoNotOptimize(texts);
  }
}
BENCHMARK(BM_CopyPerCall_RetrieveKnowledge)->Unit(benchmark::kMicrosecond);

}  // namespace

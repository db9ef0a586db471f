// Local generation through `LLMInterface::GenerateText` (inference server, slot backend, stream
// chain) against a plain llama.cpp decode loop on the same model file, context settings and thread
// counts, in the same run.
//
// Models: "tiny" (the test model: 2 layers, width 64), "small" (8 layers, width 512, about 60M
// parameters), both random-weight GGUF files generated on the fly, and, when VELKARA_BENCH_GGUF
// names a GGUF file, that model ("file").
//
// Counters (the plain loop's with the prefix plain_):
//   BM_Generate/<model> : median tokens/s of a generation (tokens_per_s, over its wall time), the
//   ratio ours / plain (speed_ratio), median time to the first piece (ttft_ms), and per token the
//   process's context switches (switches_per_token), user and system time (user_us_per_token,
//   sys_us_per_token).
//   BM_SecondTurn/<model> : median time to first token of a grown conversation on a warm slot
//   (warm_ms) and after the slot held another conversation (cold_ms), and their ratio; the same on
//   the plain loop (plain_*), which shows how far prefix reuse can go on that model at all.
//   BM_Concurrent/<model>/k : k generations at once on one server (3 slots), aggregate tokens/s.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/llamacpp_plain.h"
#include "benchmark/benchmark.h"
#include "common.h"
#include "library/backends/llamacpp/headers.h"
#include "library/backends/llamacpp/inference_server/llama_inference_impl.h"
#include "library/llm/local/llm_inference_client.h"
#include "library/orchestration/inference_server_impl.h"
#include "llama.h"
#include "sampling.h"
#include "tools/tiny_models/tiny_llm.h"

namespace velkara::library {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNewTokens = 64;
constexpr int kSlots = 3;

enum ModelId { kTiny = kTinyModel, kSmall = kSmallModel, kFile = kModelFile };

// The model file for `id`, generated once per process; empty when there is none.
std::string ModelPath(int id) {
  velkara::testing::TinyLlmOptions tiny;
  tiny.context_length = 2048;
  velkara::testing::TinyLlmOptions small = tiny;
  small.block_count = 8;
  small.embedding_length = 512;
  small.feed_forward_length = 1376;
  small.head_count = 8;
  return BenchModelPath(id, "VELKARA_BENCH_GGUF", "velkara_bench", tiny, small);
}

TextGenerationConfig Greedy(int max_new_tokens) {
  TextGenerationConfig config;
  config.max_new_tokens = max_new_tokens;
  config.max_prompt_length = -1;
  config.temperature = 0.0f;
  config.top_p = 1.0f;
  config.repetition_penalty = 1.0f;
  return config;
}

// Our side: a client over a 3-slot server, as the LLM factory builds it.
struct Ours {
  std::unique_ptr<LlmInferenceClient> client;

  static std::unique_ptr<Ours> Create(const std::string& path) {
    auto backend = LlamaInferenceImpl<GenerationTask>::Create(path, DeviceType::kCPU, kSlots);
    if (!backend.ok()) return nullptr;
    auto server = InferenceServerImpl<GenerationTask>::Create(std::move(*backend));
    if (!server.ok()) return nullptr;
    LLMMetadata metadata{path, DeviceType::kCPU, Greedy(kNewTokens)};
    auto client = LlmInferenceClient::Create(std::shared_ptr<Server>(std::move(*server)), metadata);
    auto ours = std::make_unique<Ours>();
    ours->client = std::move(*client);
    return ours;
  }

  // Generates up to `n` tokens; returns the number of pieces and the time to the first one.
  int Generate(const std::string& prompt, int n, double* ttft_s) const {
    TextGenerationConfig config = Greedy(n);
    const auto start = Clock::now();
    auto stream = client->GenerateText(prompt, std::cref(config));
    int pieces = 0;
    while ((*stream)->HasNext()) {
      if (!(*stream)->Read().ok()) break;
      if (pieces++ == 0 && ttft_s != nullptr) {
        *ttft_s = std::chrono::duration<double>(Clock::now() - start).count();
      }
    }
    return pieces;
  }
};

// The baseline: llama.cpp's own decode loop with the same context parameters, thread counts,
// sampler chain, piece conversion, end-of-generation test and prompt-prefix reuse; the new part of
// the prompt is decoded in one batch with logits for its last token, then one token per decode.
struct Plain {
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
  llama_batch batch{};
  // The tokens in the cache's sequence 0, by position.
  std::vector<llama_token> cached;

  static std::unique_ptr<Plain> Create(const std::string& path) {
    auto plain = std::make_unique<Plain>();
    plain->model = LoadPlainModel(path);
    if (plain->model == nullptr) return nullptr;
    llama_context_params params = PlainContextParams(plain->model, kSlots);
    plain->ctx = llama_init_from_model(plain->model, params);
    if (plain->ctx == nullptr) return nullptr;
    plain->batch = llama_batch_init(llama_n_batch(plain->ctx), 0, 1);
    return plain;
  }

  ~Plain() {
    if (ctx != nullptr) {
      llama_batch_free(batch);
      llama_free(ctx);
    }
    if (model != nullptr) llama_model_free(model);
  }

  int Generate(const std::string& prompt, int n, double* ttft_s) {
    const auto start = Clock::now();
    const llama_vocab* vocab = llama_model_get_vocab(model);
    std::vector<llama_token> tokens(prompt.size() + 8);
    tokens.resize(llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()),
                                 tokens.data(), static_cast<int32_t>(tokens.size()), true, true));
    // Like our slot, keep the prefix that the previous generation left in the cache.
    std::size_t keep = 0;
    while (keep < cached.size() && keep < tokens.size() && cached[keep] == tokens[keep]) ++keep;
    if (keep == tokens.size() && keep > 0) --keep;
    llama_memory_seq_rm(llama_get_memory(ctx), 0, static_cast<int>(keep), -1);
    cached.assign(tokens.begin(), tokens.end());
    common_params_sampling sampling;
    sampling.temp = 0.0f;
    sampling.top_p = 1.0f;
    sampling.penalty_repeat = 1.0f;
    sampling.penalty_freq = 0.0f;
    sampling.penalty_present = 0.0f;
    common_sampler* sampler = common_sampler_init(model, sampling);
    common_batch_clear(batch);
    for (std::size_t i = keep; i < tokens.size(); ++i) {
      common_batch_add(batch, tokens[i], static_cast<int>(i), {0}, i + 1 == tokens.size());
    }
    int pos = static_cast<int>(tokens.size());
    int pieces = 0;
    std::string out;
    while (llama_decode(ctx, batch) == 0) {
      const llama_token token = common_sampler_sample(sampler, ctx, batch.n_tokens - 1);
      common_sampler_accept(sampler, token, true);
      if (llama_vocab_is_eog(vocab, token)) break;
      char piece[128];
      const int length = llama_token_to_piece(vocab, token, piece, sizeof(piece), 0, true);
      out.append(piece, std::max(0, length));
      if (pieces++ == 0 && ttft_s != nullptr) {
        *ttft_s = std::chrono::duration<double>(Clock::now() - start).count();
      }
      if (pieces == n) break;
      common_batch_clear(batch);
      common_batch_add(batch, token, pos++, {0}, true);
      cached.push_back(token);
    }
    common_sampler_free(sampler);
    benchmark::DoNotOptimize(out);
    return pieces;
  }
};

// A prompt of about `words` tokens, different for every `variant`.
std::string Prompt(int variant, int words) {
  static const char* kWords[] = {"river",  "stone",  "light",  "garden", "window", "silver",
                                 "market", "forest", "letter", "winter", "harbor", "candle"};
  std::string text = "Story " + std::to_string(variant) + ":";
  for (int i = 0; i < words; ++i) text += std::string(" ") + kWords[(variant * 7 + i) % 12];
  return text;
}

// Both sides on one model. They are created together because each picks its thread counts from
// the machine's load when it creates its context: apart, they could differ.
struct Sides {
  std::unique_ptr<Ours> ours;
  std::unique_ptr<Plain> plain;

  int Generate(bool use_plain, const std::string& prompt, int n, double* ttft_s) const {
    return use_plain ? plain->Generate(prompt, n, ttft_s) : ours->Generate(prompt, n, ttft_s);
  }
};

// The two sides for model `id`, created once per process; null when there is no such model or
// either side fails to load it.
const Sides* GetSides(int id) {
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<Sides>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto& entry = cache[id];
  if (entry == nullptr && !ModelPath(id).empty()) {
    entry = std::make_unique<Sides>();
    entry->ours = Ours::Create(ModelPath(id));
    entry->plain = Plain::Create(ModelPath(id));
  }
  if (entry == nullptr || entry->ours == nullptr || entry->plain == nullptr) return nullptr;
  return entry.get();
}

// The thread counts, as counters: the plain loop's context was created with the same as ours.
void ThreadCounters(benchmark::State& state, const Sides& sides) {
  state.counters["threads"] = llama_n_threads(sides.plain->ctx);
  state.counters["threads_batch"] = llama_n_threads_batch(sides.plain->ctx);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// What a stretch of one side's work cost the whole process (every thread: ours has a worker).
struct Usage {
  double user_s = 0;
  double system_s = 0;
  double switches = 0;

  static Usage Now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime),
            static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
  }
  void Add(const Usage& start, const Usage& end) {
    user_s += end.user_s - start.user_s;
    system_s += end.system_s - start.system_s;
    switches += end.switches - start.switches;
  }
};

// One generation of up to kNewTokens on each side per iteration, the side that goes first
// alternating, so a change in the machine's load reaches both alike: medians of tokens/s and of
// time to first token, and per token the process's context switches and user and system time.
void BM_Generate(benchmark::State& state) {
  const Sides* sides = GetSides(static_cast<int>(state.range(0)));
  if (sides == nullptr) {
    state.SkipWithError("No model.");
    return;
  }
  // Index 0 is ours, 1 the plain loop.
  std::vector<double> speeds[2], ttfts[2];
  Usage usage[2];
  double tokens[2] = {0, 0};
  int variant = 0;
  for (auto _ : state) {
    const int first = variant / 2 % 2;
    for (int i = 0; i < 2; ++i) {
      const int side = first ^ i;
      double ttft = 0;
      const Usage before = Usage::Now();
      const auto start = Clock::now();
      const int pieces = sides->Generate(side == 1, Prompt(variant++, 24), kNewTokens, &ttft);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      usage[side].Add(before, Usage::Now());
      speeds[side].push_back(pieces / seconds);
      ttfts[side].push_back(ttft * 1000.0);
      tokens[side] += pieces;
    }
  }
  const char* prefix[2] = {"", "plain_"};
  for (int side = 0; side < 2; ++side) {
    const std::string p = prefix[side];
    state.counters[p + "tokens_per_s"] = Median(speeds[side]);
    state.counters[p + "ttft_ms"] = Median(ttfts[side]);
    const double n = std::max(1.0, tokens[side]);
    state.counters[p + "switches_per_token"] = usage[side].switches / n;
    state.counters[p + "user_us_per_token"] = usage[side].user_s * 1e6 / n;
    state.counters[p + "sys_us_per_token"] = usage[side].system_s * 1e6 / n;
  }
  state.counters["speed_ratio"] = Median(speeds[0]) / Median(speeds[1]);
  ThreadCounters(state, *sides);
}

// Time to first token of a grown conversation: the first turn (about 450 tokens) plus a few new
// words, with the cache holding the first turn (warm) or an unrelated conversation (cold). The
// four cases run in turn within each iteration, so a change in the machine's load reaches all of
// them alike; each case gets a conversation of its own. Requests come one at a time, so our server
// always gives them its first slot.
void BM_SecondTurn(benchmark::State& state) {
  const Sides* sides = GetSides(static_cast<int>(state.range(0)));
  if (sides == nullptr) {
    state.SkipWithError("No model.");
    return;
  }
  // Ours warm, ours cold, plain warm, plain cold.
  std::vector<double> times[4];
  int variant = 0;
  for (auto _ : state) {
    for (int c = 0; c < 4; ++c, ++variant) {
      const bool plain = c >= 2;
      const std::string first_turn = Prompt(variant, 300);
      sides->Generate(plain, c % 2 == 1 ? Prompt(variant + 1000, 300) : first_turn, 1, nullptr);
      double ttft = 0;
      sides->Generate(plain, first_turn + " and then the user asked about the weather", 1, &ttft);
      times[c].push_back(ttft * 1000.0);
    }
  }
  const double medians[4] = {Median(times[0]), Median(times[1]), Median(times[2]),
                             Median(times[3])};
  state.counters["warm_ms"] = medians[0];
  state.counters["cold_ms"] = medians[1];
  state.counters["warm_over_cold"] = medians[0] / medians[1];
  state.counters["plain_warm_ms"] = medians[2];
  state.counters["plain_cold_ms"] = medians[3];
  state.counters["plain_warm_over_cold"] = medians[2] / medians[3];
  ThreadCounters(state, *sides);
}

void BM_Concurrent(benchmark::State& state) {
  const int id = static_cast<int>(state.range(0));
  const int k = static_cast<int>(state.range(1));
  const Sides* sides = GetSides(id);
  if (sides == nullptr) {
    state.SkipWithError("No model.");
    return;
  }
  double tokens = 0;
  int variant = 0;
  for (auto _ : state) {
    std::vector<int> produced(k);
    std::vector<std::thread> threads;
    for (int i = 0; i < k; ++i) {
      threads.emplace_back([&, i, v = variant + i] {
        produced[i] = sides->ours->Generate(Prompt(v, 24), kNewTokens, nullptr);
      });
    }
    for (auto& thread : threads) thread.join();
    for (int n : produced) tokens += n;
    variant += k;
  }
  state.counters["tokens_per_s"] = benchmark::Counter(tokens, benchmark::Counter::kIsRate);
}

// The model ids, each followed by every value of `second` (by nothing when it is empty).
void ModelArgs(benchmark::internal::Benchmark* b, std::vector<int64_t> second) {
  for (int id : {kTiny, kSmall, kFile}) {
    if (id == kFile && std::getenv("VELKARA_BENCH_GGUF") == nullptr) continue;
    if (second.empty()) b->Arg(id);
    for (int64_t s : second) b->Args({id, s});
  }
}

BENCHMARK(BM_Generate)
    ->Apply([](benchmark::internal::Benchmark* b) { ModelArgs(b, {}); })
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SecondTurn)
    ->Apply([](benchmark::internal::Benchmark* b) { ModelArgs(b, {}); })
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Concurrent)
    ->Apply([](benchmark::internal::Benchmark* b) {
      ModelArgs(b, {1, 2, 3});
    })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace velkara::library

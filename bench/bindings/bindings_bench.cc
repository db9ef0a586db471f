// The C interface against C++ doing the same copies in the same run: the values of one chat
// request through a vector of string maps, audio samples in by one bulk copy and read back element
// by element, and the cost of one bool getter call. Compare each BM_C_* with its BM_Cpp_* twin.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "bindings/velkara.h"

namespace {

// Twenty messages per iteration with roles chosen by index parity: even i gets "user" and odd i
// gets "assistant", so each role appears 10 times.
constexpr int kMessages = 20;
constexpr std::size_t kMessageBytes = 200;
// Each iteration makes one bulk copy of 16,000 floats and then 16,000 single-element reads, and
// ns_per_element divides the time by that count.
constexpr std::size_t kSamples = 16000;

// Built once on first call and shared by both chat twins, so making the 200-byte string stays out
// of every timed loop.
const std::string& Content() {
  static const std::string content(kMessageBytes, 'x');
  return content;
}

// Builds the request's messages and reads each role and content back as a host copy.
void BM_C_ChatMessages(benchmark::State& state) {
  for (auto _ : state) {
    velkara_vector_map_string_string_handle messages = velkara_vector_map_string_string_new();
    for (int i = 0; i < kMessages; ++i) {
      velkara_map_string_string_handle message = velkara_map_string_string_new();
      velkara_map_string_string_set(message, "role", i % 2 == 0 ? "user" : "assistant");
      velkara_map_string_string_set(message, "content", Content().c_str());
      velkara_vector_map_string_string_push_back(messages, message);
      // The message is deleted right after push_back, so the vector has to hold its own copy of
      // the map; the C++ twin does the same with push_back(*message) followed by delete.
      velkara_map_string_string_delete(message);
    }
    for (int i = 0; i < kMessages; ++i) {
      velkara_map_string_string_handle message = velkara_vector_map_string_string_get(messages, i);
      char* role = velkara_map_string_string_get(message, "role");
      char* content = velkara_map_string_string_get(message, "content");
      benchmark::DoNotOptimize(role);
      benchmark::DoNotOptimize(content);
      // Each get result is released with std::free, and the C++ twin strdups its values, so both
      // sides pay one allocated copy and one free per value read.
      std::free(role);
      std::free(content);
    }
    velkara_vector_map_string_string_delete(messages);
  }
}
BENCHMARK(BM_C_ChatMessages);

void BM_Cpp_ChatMessages(benchmark::State& state) {
  for (auto _ : state) {
    auto* messages = new std::vector<std::map<std::string, std::string>>();
    for (int i = 0; i < kMessages; ++i) {
      auto* message = new std::map<std::string, std::string>();
      message->insert_or_assign("role", std::string(i % 2 == 0 ? "user" : "assistant"));
      message->insert_or_assign("content", std::string(Content().c_str()));
      messages->push_back(*message);
      delete message;
    }
    for (int i = 0; i < kMessages; ++i) {
      const auto& message = (*messages)[i];
      char* role = strdup(message.at("role").c_str());
      char* content = strdup(message.at("content").c_str());
      benchmark::DoNotOptimize(role);
      benchmark::DoNotOptimize(content);
      std::free(role);
      std::free(content);
    }
    delete messages;
  }
}
BENCHMARK(BM_Cpp_ChatMessages);

const std::vector<float>& Samples() {
  static const std::vector<float> samples(kSamples, 0.25f);
  return samples;
}

void BM_C_SamplesInAndReadBack(benchmark::State& state) {
  for (auto _ : state) {
    velkara_vector_float_handle v = velkara_memcpy_to_vector_float(Samples().data(), kSamples);
    float sum = 0;
    for (std::size_t i = 0; i < kSamples; ++i) {
      // The C getter takes an int32_t index; the largest index, 15,999, fits.
      sum += velkara_vector_float_get(v, static_cast<int32_t>(i));
    }
    benchmark::DoNotOptimize(sum);
    velkara_vector_float_delete(v);
  }
  // kIsRate with kInvert turns iterations times 16,000 into seconds per element: for example,
  // 16,000 reads in 8 µs show as 0.5 ns.
  state.counters["ns_per_element"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSamples,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_C_SamplesInAndReadBack);

void BM_Cpp_SamplesInAndReadBack(benchmark::State& state) {
  for (auto _ : state) {
    auto* v = new std::vector<float>(Samples().data(), Samples().data() + kSamples);
    float sum = 0;
    for (std::size_t i = 0; i < kSamples; ++i) {
      float sample = (*v)[i];
      // Keeping each sample alive stops the compiler from folding the C++ loop into a constant or
      // a wide load, so it matches the C side's one call per element.
      benchmark::DoNotOptimize(sample);
      sum += sample;
    }
    benchmark::DoNotOptimize(sum);
    delete v;
  }
  state.counters["ns_per_element"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSamples,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Cpp_SamplesInAndReadBack);

void BM_C_BoolGetter(benchmark::State& state) {
  velkara_vector_float_handle v = velkara_vector_float_new();
  // The vector is made once outside the loop and stays empty, so only the getter call is timed.
  for (auto _ : state) benchmark::DoNotOptimize(velkara_vector_float_empty(v));
  velkara_vector_float_delete(v);
}
BENCHMARK(BM_C_BoolGetter);

void BM_Cpp_BoolGetter(benchmark::State& state) {
  auto* v = new std::vector<float>();
  for (auto _ : state) {
    // Passing the pointer through DoNotOptimize forces v to be reloaded on each pass, so empty()
    // cannot be hoisted out of the loop as a constant.
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(v->empty());
  }
  delete v;
}
BENCHMARK(BM_Cpp_BoolGetter);

}  // namespace

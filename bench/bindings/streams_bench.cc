// Reading a text stream through the C interface against C++ reading the same stream in the same
// run: a recorded 10,000-token replay (no producer thread), each token copied out once. The C side
// pays HasNext, Read into a new box, ok, value (a new C string), free and the box's delete per
// token; the C++ side HasNext, Read and a copy into a std::string. Compare BM_C_* with BM_Cpp_*
// (the time_per_token counter); through a sentence filter both sides do the filter's work as well.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "bindings/velkara.h"
#include "graphs/schema/data_stream.h"
#include "library/core/stream.h"
#include "library/core/text_processing/sentence_stream.h"

namespace {

constexpr int kTokens = 10000;

// Hands out fixed tokens once each; wrapped in a data stream, it is read once and then replayed.
class TokenSource : public velkara::InputStream<std::string> {
 public:
  bool HasNext() override { return next_ < kTokens; }
  absl::StatusOr<std::string> Read() override {
    if (next_ >= kTokens) return absl::OutOfRangeError("End of stream.");
    const int i = next_++;
    return i % 12 == 11 ? std::string(" done.") : " word" + std::to_string(i % 7);
  }

 private:
  int next_ = 0;
};

// The recording every iteration replays: its first reader has read every token.
const velkara::graphs::DataStream<std::string>& Recording() {
  static const auto* recording = [] {
    auto* data = new velkara::graphs::DataStream<std::string>(std::make_shared<TokenSource>());
    auto reader = data->stream();
    while (reader->HasNext()) (void)reader->Read();
    return data;
  }();
  return *recording;
}

// A new reader of the recording from its first token.
std::shared_ptr<velkara::InputStream<std::string>> Replay() {
  auto clone =
      std::static_pointer_cast<velkara::graphs::DataStream<std::string>>(Recording().Clone());
  return clone->stream();
}

// The time per token, shown as seconds with an SI prefix ("1.2u" is 1.2 microseconds).
void Report(benchmark::State& state) {
  state.counters["time_per_token"] = benchmark::Counter(
      kTokens, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::size_t ReadThroughC(void* stream) {
  std::size_t bytes = 0;
  while (velkara_InputStream_string_HasNext(stream)) {
    velkara_StatusOr_string_handle box = velkara_InputStream_string_Read(stream);
    if (velkara_StatusOr_string_ok(box)) {
      char* token = velkara_StatusOr_string_value(box);
      bytes += std::strlen(token);
      std::free(token);
    }
    velkara_StatusOr_string_delete(box);
  }
  return bytes;
}

std::size_t ReadThroughCpp(velkara::InputStream<std::string>& stream) {
  std::size_t bytes = 0;
  while (stream.HasNext()) {
    absl::StatusOr<std::string> token = stream.Read();
    if (token.ok()) {
      std::string copy = *token;
      bytes += copy.size();
      benchmark::DoNotOptimize(copy);
    }
  }
  return bytes;
}

void BM_C_Tokens(benchmark::State& state) {
  for (auto _ : state) {
    std::shared_ptr<velkara::InputStream<std::string>> replay = Replay();
    benchmark::DoNotOptimize(ReadThroughC(&replay));
  }
  Report(state);
}
BENCHMARK(BM_C_Tokens);

void BM_Cpp_Tokens(benchmark::State& state) {
  for (auto _ : state) {
    std::shared_ptr<velkara::InputStream<std::string>> replay = Replay();
    benchmark::DoNotOptimize(ReadThroughCpp(*replay));
  }
  Report(state);
}
BENCHMARK(BM_Cpp_Tokens);

void BM_C_Sentences(benchmark::State& state) {
  for (auto _ : state) {
    std::shared_ptr<velkara::InputStream<std::string>> replay = Replay();
    velkara_StatusOr_SentenceStream_handle box = velkara_SentenceStream_Create(&replay);
    velkara_SentenceStream_handle sentences = velkara_StatusOr_SentenceStream_value(box);
    velkara_StatusOr_SentenceStream_delete(box);
    benchmark::DoNotOptimize(ReadThroughC(sentences));
    velkara_SentenceStream_delete(sentences);
  }
  Report(state);
}
BENCHMARK(BM_C_Sentences);

void BM_Cpp_Sentences(benchmark::State& state) {
  for (auto _ : state) {
    auto sentences = velkara::SentenceStream::Create(Replay()).value();
    benchmark::DoNotOptimize(ReadThroughCpp(*sentences));
  }
  Report(state);
}
BENCHMARK(BM_Cpp_Sentences);

}  // namespace

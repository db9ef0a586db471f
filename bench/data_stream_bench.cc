// Reading a recorded stream through two clones against reading a plain vector twice, in time and
// in memory held.
//
// ReplyReadByTwoClones: a reply of 100,000 LLM-sized tokens, passed through the observer the LLM
// nodes put on their generations, wrapped in a data stream as a node returns it and read to its end
// by two clones, as two consumers read it (the data stream itself stays alive, as the execution's
// stored result does). Reports the heap held while all of it is alive, per byte of the reply's
// text (goal: <= 1.2), beside a plain vector of the tokens read twice (plain_ratio).
//
// Short run: data_stream_bench --benchmark_min_time=0.1
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "bench/process_stats.h"
#include "benchmark/benchmark.h"
#include "graphs/schema/data_stream.h"
#include "graphs/telemetry/observable_input_stream.h"

namespace {

using velkara::graphs::DataStream;
using velkara::graphs::telemetry::ObservableInputStream;

class CountingStream : public velkara::InputStream<std::string> {
 public:
  explicit CountingStream(int n) : n_(n) {}
  bool HasNext() override { return i_ < n_; }
  absl::StatusOr<std::string> Read() override {
    return std::string(8, static_cast<char>('a' + (i_++ % 26)));
  }

 private:
  int n_;
  int i_ = 0;
};

void BM_PlainVectorTwice(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::string> record;
    CountingStream source(n);
    while (source.HasNext()) record.push_back(*source.Read());
    std::size_t total = 0;
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& s : record) total += s.size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PlainVectorTwice)->Arg(1000);

void BM_DataStreamTwoClones(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    DataStream<std::string> data(std::make_shared<CountingStream>(n));
    std::size_t total = 0;
    for (int pass = 0; pass < 2; ++pass) {
      auto clone = std::static_pointer_cast<DataStream<std::string>>(data.Clone());
      auto stream = clone->stream();
      while (stream->HasNext()) total += stream->Read()->size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DataStreamTwoClones)->Arg(1000);

// Tokens the size an LLM streams: word pieces of 1 to 8 bytes, 4.3 on average.
class ReplyStream : public velkara::InputStream<std::string> {
 public:
  explicit ReplyStream(int n) : n_(n) {}
  bool HasNext() override { return i_ < n_; }
  absl::StatusOr<std::string> Read() override {
    static const std::array<const char*, 12> kPieces = {" the",   " harbour", ",",     " is",
                                                        " quiet", " at",      " dawn", ".",
                                                        " Boats", " rest",    "ing",   " here"};
    return std::string(kPieces[i_++ % kPieces.size()]);
  }
  static size_t TextBytes(int n) {
    ReplyStream stream(n);
    size_t bytes = 0;
    while (stream.HasNext()) bytes += stream.Read()->size();
    return bytes;
  }

 private:
  int n_;
  int i_ = 0;
};

void BM_ReplyReadByTwoClones(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const double text_bytes = static_cast<double>(ReplyStream::TextBytes(n));
  double held = 0;
  double plain_held = 0;
  for (auto _ : state) {
    {
      const size_t before = velkara::bench::HeapInUse();
      auto observed = std::make_shared<ObservableInputStream<std::string>>(
          std::make_shared<ReplyStream>(n), [] {}, nullptr);
      auto data = std::make_shared<DataStream<std::string>>(std::move(observed));
      auto first = std::static_pointer_cast<DataStream<std::string>>(data->Clone());
      auto second = std::static_pointer_cast<DataStream<std::string>>(data->Clone());
      size_t total = 0;
      for (const auto& clone : {first, second}) {
        auto stream = clone->stream();
        while (stream->HasNext()) total += stream->Read()->size();
      }
      benchmark::DoNotOptimize(total);
      held = static_cast<double>(velkara::bench::HeapInUse() - before);
    }
    {
      const size_t before = velkara::bench::HeapInUse();
      std::vector<std::string> record;
      ReplyStream source(n);
      while (source.HasNext()) record.push_back(*source.Read());
      size_t total = 0;
      for (int pass = 0; pass < 2; ++pass) {
        for (const auto& s : record) total += s.size();
      }
      benchmark::DoNotOptimize(total);
      plain_held = static_cast<double>(velkara::bench::HeapInUse() - before);
    }
  }
  state.counters["text_bytes"] = text_bytes;
  state.counters["held_bytes"] = held;
  state.counters["ratio"] = held / text_bytes;
  state.counters["plain_ratio"] = plain_held / text_bytes;
}
BENCHMARK(BM_ReplyReadByTwoClones)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

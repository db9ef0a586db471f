// Reading a recorded stream through two clones against reading a plain vector twice.
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "graphs/schema/data_stream.h"

namespace {

class CountingStream : public velkara::InputStream<std::string> {
 public:
  explicit CountingStream(int n) : n_(n) {}
  bool HasNext() override { return i_ < n_; }
  absl::StatusOr<std::string> Read() override { return std::string(8, static_cast<char>('a' + (i_++ % 26))); }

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
    velkara::graphs::DataStream<std::string> data(std::make_shared<CountingStream>(n));
    std::size_t total = 0;
    for (int pass = 0; pass < 2; ++pass) {
      auto clone = std::static_pointer_cast<velkara::graphs::DataStream<std::string>>(data.Clone());
      auto stream = clone->stream();
      while (stream->HasNext()) total += stream->Read()->size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DataStreamTwoClones)->Arg(1000);

}  // namespace

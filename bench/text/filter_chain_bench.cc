// Throughput of the streaming text filter chain (emoji → emotion → brackets → substrings →
// sentence stream) over a long LLM-like token stream, against a plain loop that copies the same
// tokens. `BM_FilterChain/k` runs the first k stages, so each stage's share shows too; the
// "time_per_token" counter is the time per source token. `BM_FilterChainOverPlainCopy` interleaves
// the whole chain with the plain loop and reports their ratio.
#include <time.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "benchmark/benchmark.h"
#include "library/core/text_processing/emoji_remover.h"
#include "library/core/text_processing/emotion_extractor.h"
#include "library/core/text_processing/sentence_stream.h"
#include "library/core/text_processing/substring_remover.h"
#include "library/core/text_processing/text_in_brackets_remover.h"

namespace {

// About 1 MB of answer text cut into tokens of 1 to 8 bytes the way an LLM tokenizer cuts it: a
// word with its leading space, long words and multi-byte characters split across tokens.
const std::vector<std::string>& Tokens() {
  static const std::vector<std::string> tokens = [] {
    // Words of the answer, some with emoji, asides, abbreviations and multi-byte characters.
    const std::vector<std::string> kWords = absl::StrSplit(
        "the answer is that we can probably understand everything you said today 3.14 Dr. e.g. "
        "(laughs) *smiles* caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 well, really? "
        "yes! note: <|im_end|> wonderful internationalization",
        ' ');
    std::mt19937 random(42);
    std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
    std::string text = "|happy| Hello there.";
    while (text.size() < (1 << 20)) {
      text += ' ';
      text += kWords[pick(random)];
      if (random() % 9 == 0) text += '.';
      if (random() % 40 == 0) text += '\n';
    }
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find(' ', start + 1);
      if (end == std::string::npos) end = text.size();
      // Words longer than 8 bytes go out in pieces of 4, splitting characters where they fall.
      const std::size_t length = end - start <= 8 ? end - start : 4;
      out.push_back(text.substr(start, length));
      start += length;
    }
    return out;
  }();
  return tokens;
}

std::size_t TotalBytes() {
  std::size_t total = 0;
  for (const std::string& token : Tokens()) total += token.size();
  return total;
}

class TokenStream : public velkara::InputStream<std::string> {
 public:
  bool HasNext() override { return next_ < Tokens().size(); }
  absl::StatusOr<std::string> Read() override { return Tokens()[next_++]; }

 private:
  std::size_t next_ = 0;
};

void SetCounters(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
  state.counters["time_per_token"] = benchmark::Counter(
      static_cast<double>(Tokens().size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One pass of the plain loop over all tokens.
void PlainCopyPass() {
  TokenStream source;
  std::size_t total = 0;
  while (source.HasNext()) {
    std::string token = *source.Read();
    total += token.size();
    benchmark::DoNotOptimize(token);
  }
  benchmark::DoNotOptimize(total);
}

void BM_PlainCopyLoop(benchmark::State& state) {
  for (auto _ : state) PlainCopyPass();
  SetCounters(state);
}
BENCHMARK(BM_PlainCopyLoop)->Unit(benchmark::kMillisecond);

// One pass of the first `stages` stages of the chain over all tokens.
void FilterChainPass(int stages) {
  std::shared_ptr<velkara::InputStream<std::string>> stream = std::make_shared<TokenStream>();
  if (stages >= 1) stream = velkara::EmojiRemover::Create(stream).value();
  if (stages >= 2) {
    auto extractor = velkara::EmotionExtractor::Create(stream).value();
    benchmark::DoNotOptimize(extractor->ExtractEmotion());
    stream = extractor;
  }
  if (stages >= 3) stream = velkara::TextInBracketsRemover::Create(stream).value();
  if (stages >= 4) {
    stream = velkara::SubstringRemover::Create(stream, {"<|im_end|>", "User:"}).value();
  }
  if (stages >= 5) stream = velkara::SentenceStream::Create(stream).value();
  std::size_t total = 0;
  while (stream->HasNext()) {
    absl::StatusOr<std::string> piece = stream->Read();
    total += piece->size();
    benchmark::DoNotOptimize(piece);
  }
  benchmark::DoNotOptimize(total);
}

void BM_FilterChain(benchmark::State& state) {
  const int stages = static_cast<int>(state.range(0));
  for (auto _ : state) FilterChainPass(stages);
  SetCounters(state);
}
BENCHMARK(BM_FilterChain)->DenseRange(1, 5)->Unit(benchmark::kMillisecond);

// The whole chain and the plain loop, one pass of each in turn in every iteration, so that both
// see the same load: "chain_over_plain" is the chain's time over the plain loop's (the figure to
// compare across runs on a shared machine); the time reported is the chain's. Both are the thread's
// CPU time, which time spent waiting for a core on a busy machine does not inflate.
void BM_FilterChainOverPlainCopy(benchmark::State& state) {
  double chain = 0;
  double plain = 0;
  for (auto _ : state) {
    const double start = ThreadCpuSeconds();
    PlainCopyPass();
    const double middle = ThreadCpuSeconds();
    FilterChainPass(5);
    const double end = ThreadCpuSeconds();
    plain += middle - start;
    chain += end - middle;
    state.SetIterationTime(end - middle);
  }
  SetCounters(state);
  state.counters["chain_over_plain"] = chain / plain;
}
BENCHMARK(BM_FilterChainOverPlainCopy)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

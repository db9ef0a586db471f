// Sentence chunking of 1 MB of English through `DocumentChunker::Parse`, against a plain loop over
// ICU's sentence break iterator that builds the same chunks (same limit, same clean-up) from the
// same text. Compare the two rows, or read the ratio of the in-turn row.
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_split.h"
#include "bench/knowledge/in_turn.h"
#include "benchmark/benchmark.h"
#include "library/primitives/knowledge/chunker.h"

namespace {

constexpr int kMaxCharsPerChunk = 500;

// About 1 MB of English prose: sentences of 4 to 24 words, with commas, quotes, abbreviations,
// numbers, questions and paragraph breaks.
const std::string& Text() {
  static const std::string* const text = [] {
    const std::vector<std::string> words = absl::StrSplit(
        "the of and a to in is you that it he was for on are as with his they I at be this have "
        "from or one had by word but not what all were we when your can said there use an each "
        "which she do how their if will up other about out many then them these so some her would "
        "make like him into time has look two more write go see number no way could people my "
        "than first water been call who oil its now find long down day did get come made may part "
        "Mr. Dr. e.g. 3.5 1,200 \"quoted\" (aside) well-known",
        ' ');
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::uniform_int_distribution<int> length(4, 24);
    auto* out = new std::string();
    while (out->size() < (1u << 20)) {
      std::string sentence = words[pick(random)];
      sentence[0] = absl::ascii_toupper(sentence[0]);
      for (int i = length(random); i > 0; --i) {
        sentence += random() % 11 == 0 ? ", " : " ";
        sentence += words[pick(random)];
      }
      sentence += random() % 7 == 0 ? "? " : ". ";
      if (random() % 15 == 0) sentence += "\n\n";
      *out += sentence;
    }
    return out;
  }();
  return *text;
}

std::vector<std::string> ParseWithChunker(const velkara::library::DocumentChunker& chunker) {
  absl::StatusOr<velkara::library::Document> parsed =
      chunker.Parse({.max_chars_per_chunk = kMaxCharsPerChunk, .max_chunks_per_document = -1},
                    velkara::library::Document{.text = Text()});
  return parsed.ok() ? std::move(parsed->chunks) : std::vector<std::string>();
}

// The same chunks built by a plain loop over ICU's sentence break iterator.
std::vector<std::string> ParsePlainly() {
  const std::string text = Text();  // The parser takes its document by value too.
  UErrorCode error = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createSentenceInstance(icu::Locale("en_US"), error));
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  iterator->setText(unicode);
  std::vector<std::string> chunks;
  std::string chunk;
  int32_t start = iterator->first();
  for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE;
       start = end, end = iterator->next()) {
    std::string sentence;
    unicode.tempSubStringBetween(start, end).toUTF8String(sentence);
    if (!chunk.empty() && chunk.size() + sentence.size() > kMaxCharsPerChunk) {
      chunks.push_back(std::move(chunk));
      chunk.clear();
    }
    chunk += sentence;
  }
  if (!chunk.empty()) chunks.push_back(std::move(chunk));
  for (std::string& c : chunks) absl::RemoveExtraAsciiWhitespace(&c);
  return chunks;
}

void BM_ChunkerParse(benchmark::State& state) {
  std::unique_ptr<velkara::library::DocumentChunker> chunker =
      velkara::library::DocumentChunker::Create().value();
  std::size_t count = 0;
  for (auto _ : state) {
    std::vector<std::string> chunks = ParseWithChunker(*chunker);
    count = chunks.size();
    benchmark::DoNotOptimize(chunks);
  }
  state.counters["chunks"] = static_cast<double>(count);
  state.SetBytesProcessed(state.iterations() * Text().size());
}
BENCHMARK(BM_ChunkerParse)->Unit(benchmark::kMillisecond);

void BM_PlainIcuSentenceLoop(benchmark::State& state) {
  std::size_t count = 0;
  for (auto _ : state) {
    std::vector<std::string> chunks = ParsePlainly();
    count = chunks.size();
    benchmark::DoNotOptimize(chunks);
  }
  state.counters["chunks"] = static_cast<double>(count);
  state.SetBytesProcessed(state.iterations() * Text().size());
}
BENCHMARK(BM_PlainIcuSentenceLoop)->Unit(benchmark::kMillisecond);

// Both in turn; the chunks are checked to be the same once.
void BM_ChunkingInTurn(benchmark::State& state) {
  std::unique_ptr<velkara::library::DocumentChunker> chunker =
      velkara::library::DocumentChunker::Create().value();
  if (ParseWithChunker(*chunker) != ParsePlainly()) {
    state.SkipWithError("the two sides build different chunks");
    return;
  }
  velkara::bench::TimeInTurn(
      state, [&] { benchmark::DoNotOptimize(ParseWithChunker(*chunker)); },
      [&] { benchmark::DoNotOptimize(ParsePlainly()); });
}
BENCHMARK(BM_ChunkingInTurn)->Unit(benchmark::kMillisecond);

}  // namespace

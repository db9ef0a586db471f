#ifndef VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_RANDOM_CHUNKS_FOR_TESTING_H_
#define VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_RANDOM_CHUNKS_FOR_TESTING_H_

// Random token streams for the tests that compare a text filter with a plain reference: a text
// built from words rich in the characters the filters treat specially, cut at arbitrary byte
// positions (so that multi-byte characters, tags and substrings fall across chunks), with empty
// chunks and, on request, source failures among them.
//
// Example:
//   ForRandomStreams(/*seed=*/7, /*failures_every=*/2, [](const auto& chunks) {
//     EXPECT_EQ(Drain(*Filter(chunks)), Reference(chunks)) << Describe(chunks);
//     return !::testing::Test::HasFailure();
//   });

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "library/common/sanitizers.h"

namespace velkara::internal {

// Words with emoji, joiners, ill-formed bytes, bars, brackets, the substrings "<|im_end|>" and
// "User:", sentence punctuation, abbreviations, numbers and line breaks.
inline const std::vector<std::string>& TrickyWords() {
  static const std::vector<std::string> words = {"Hello",
                                                 "world",
                                                 "a",
                                                 "the",
                                                 " ",
                                                 "  ",
                                                 "\t",
                                                 "\n",
                                                 "|",
                                                 "|happy|",
                                                 "|sad",
                                                 "||",
                                                 "(",
                                                 ")",
                                                 "(laughs)",
                                                 "[",
                                                 "]",
                                                 "{",
                                                 "}",
                                                 "<",
                                                 ">",
                                                 "<b>",
                                                 "*",
                                                 "*waves*",
                                                 "<|im_end|>",
                                                 "<|im",
                                                 "User:",
                                                 "Use",
                                                 "U",
                                                 ".",
                                                 ",",
                                                 "!",
                                                 "?",
                                                 ";",
                                                 ":",
                                                 "Dr.",
                                                 "e.g.",
                                                 "U.S.",
                                                 "3.14",
                                                 "1.",
                                                 "2.",
                                                 "10.",
                                                 "no.",
                                                 "J.",
                                                 "caf\xC3\xA9",
                                                 "\xE6\x97\xA5\xE6\x9C\xAC",
                                                 "\xF0\x9F\x98\x80",
                                                 "\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD",
                                                 "#1",
                                                 "1\xEF\xB8\x8F\xE2\x83\xA3",
                                                 "\xE2\x80\x8D",
                                                 "\xC2\xA9",
                                                 "\xF0\x9D\x90\x80",
                                                 "\xFF",
                                                 "\xE0\x80",
                                                 "\xEF\xBF\xBD",
                                                 "x_y",
                                                 "-"};
  return words;
}

// Up to `max_words` random words, mostly separated by a space.
inline std::string RandomText(std::mt19937& random, int max_words = 30) {
  const std::vector<std::string>& words = TrickyWords();
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::string text;
  for (int n = std::uniform_int_distribution<int>(0, max_words)(random); n > 0; --n) {
    if (!text.empty() && random() % 3 != 0) text.push_back(' ');
    text += words[pick(random)];
  }
  return text;
}

// `text` cut into chunks of 0 to `max_length` bytes at arbitrary positions. With `with_failures`,
// about one chunk in twenty is preceded by an Unavailable failure "source failed.".
inline std::vector<absl::StatusOr<std::string>> CutAnywhere(const std::string& text,
                                                            std::mt19937& random,
                                                            bool with_failures = false,
                                                            int max_length = 7) {
  std::uniform_int_distribution<int> length(0, max_length);
  std::vector<absl::StatusOr<std::string>> chunks;
  for (std::size_t p = 0; p < text.size();) {
    if (with_failures && random() % 20 == 0) {
      chunks.push_back(absl::UnavailableError("source failed."));
    }
    const std::size_t n = static_cast<std::size_t>(length(random));
    chunks.push_back(text.substr(p, n));
    p += n;
  }
  return chunks;
}

// `CutAnywhere(RandomText(random), random, with_failures)`.
inline std::vector<absl::StatusOr<std::string>> RandomChunks(std::mt19937& random,
                                                             bool with_failures = false) {
  return CutAnywhere(RandomText(random), random, with_failures);
}

// Calls `check(chunks)` on `count` random token streams from `seed`, every `failures_every`-th of
// them with source failures; stops at the first that returns false.
template <typename Check>
void ForRandomStreams(uint32_t seed, int failures_every, Check check,
                      int count = SanitizerScaledRounds(3000)) {
  std::mt19937 random(seed);
  for (int i = 0; i < count; ++i) {
    if (!check(RandomChunks(random, /*with_failures=*/i % failures_every == 0))) return;
  }
}

// The chunks as the text a test prints when a comparison fails.
inline std::string Describe(const std::vector<absl::StatusOr<std::string>>& chunks) {
  std::string out;
  for (const absl::StatusOr<std::string>& chunk : chunks) {
    out += chunk.ok() ? "[" + *chunk + "]" : "<" + chunk.status().ToString() + ">";
  }
  return out;
}

}  // namespace velkara::internal

#endif  // VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_RANDOM_CHUNKS_FOR_TESTING_H_

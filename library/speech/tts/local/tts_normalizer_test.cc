/*
 * Checks `TtsNormalizer::Normalize` against a table of inputs and outputs covering white space,
 * emoji, NFKC folding, punctuation and slash spacing, and control characters. It also checks the
 * error for empty input and that concurrent calls on one instance agree.
 */
#include "library/speech/tts/local/tts_normalizer.h"

#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velkara::library {
namespace {

TEST(TtsNormalizerTest, NormalizesTable) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Escaped UTF-8 bytes keep each case's characters visible. The expectations show, among others,
  // that two slashes stay, three vanish, and only the first of two chained slashes gets spaces.
  const Case kCases[] = {
      {"   ", ""},
      {"\t\n", ""},
      {"\xF0\x9F\x8E\x89", ""},                             // party popper
      {"I love pizza \xF0\x9F\x8D\x95!", "I love pizza!"},  // pizza emoji, then the mark
      {"Call 911 #now", "Call 911 now"},                    // digits stay, '#' goes
      {"\xEF\xAC\x81ne", "fine"},                           // ligature fi
      {"\xEF\xBC\xA1", "A"},                                // full-width A
      {"\xE2\x91\xA0", "1"},                                // circled one
      {"1\xEF\xB8\x8F\xE2\x83\xA3", "1"},                   // keycap one
      {"\xE2\x9D\xA4\xEF\xB8\x8E", ""},                     // heart + VS15
      {"Hello , world !", "Hello, world!"},
      {"Hi.How are you?I am fine", "Hi. How are you? I am fine"},
      {"3.14", "3.14"},
      {"Wait...what", "Wait... what"},
      {"e.g.x", "e. g. x"},
      {"Hello\n\n  world", "Hello world"},
      {"Hello \n.", "Hello."},
      {"and/or", "and / or"},
      {"a/b/c", "a / b/c"},
      {"a//b", "a//b"},
      {"a///b", "ab"},
      {"1/2", "1 / 2"},
      {"  padded  ", "padded"},
      // Control characters are never spoken: C0, DEL and C1 become spaces.
      {"a\x01"
       "b",
       "a b"},
      {"x\xC2\x85y\x7F", "x y"},
      {"\x1B[1mbold\x1F", "[1mbold"},
  };
  std::unique_ptr<TtsNormalizer> normalizer = *TtsNormalizer::Create();
  for (const Case& c : kCases) {
    absl::StatusOr<std::string> out = normalizer->Normalize(c.input);
    // ASSERT stops at the first failing case, since an unset result cannot be compared.
    ASSERT_TRUE(out.ok()) << c.input << ": " << out.status();
    EXPECT_EQ(*out, c.expected) << "input: " << c.input;
  }
}

TEST(TtsNormalizerTest, EmptyInputFails) {
  std::unique_ptr<TtsNormalizer> normalizer = *TtsNormalizer::Create();
  absl::StatusOr<std::string> out = normalizer->Normalize("");
  EXPECT_EQ(out.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(out.status().message(), "Input text is empty.");
}

// Eight threads share one normalizer for 200 calls each, and each thread writes only its own slot
// of `results`.
TEST(TtsNormalizerTest, ConcurrentCallsAgree) {
  std::unique_ptr<TtsNormalizer> normalizer = *TtsNormalizer::Create();
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) results[t] = *normalizer->Normalize("Hi.How are you ?");
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every thread must end with the same output a single call gives.
  for (const std::string& r : results) EXPECT_EQ(r, "Hi. How are you?");
}

}  // namespace
}  // namespace velkara::library

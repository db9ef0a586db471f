#include "library/speech/tts/local/tts_phonemizer.h"

#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velkara::library {
namespace {

using tts_phonemizer_internal::PhonemizeWith;

// Scripted conversion: "<word>" with eSpeak-like noise around it (separators, a line feed,
// padding).
absl::StatusOr<std::string> Bracket(const std::string& text) {
  return absl::StrCat(" \n<", text, ">_\n ");
}

absl::StatusOr<std::string> Failing(const std::string&) {
  return absl::InternalError("Failed to phonemize text.");
}

TEST(TtsPhonemizerTest, AssemblesPunctuationAndSpaces) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case kCases[] = {
      {"Hello, world.", "<Hello> , <world> ."},
      {"(hello)", "(<hello> )"},
      {"well-known", "<well> -<known>"},
      {"  Hi  ", "  <Hi>  "},
      {"a , b", "<a> , <b>"},
      {"don't", "<don't>"},
      {"snake_case", "<snake> _<case>"},
      {"Wait...", "<Wait> ..."},
      {"\xC2\xA1Hola", "<\xC2\xA1Hola>"},  // non-ASCII punctuation stays in the word
      {"\t", "<\t>"},                      // a tab is not a space
  };
  for (const Case& c : kCases) {
    absl::StatusOr<std::string> out = PhonemizeWith(c.input, &Bracket);
    ASSERT_TRUE(out.ok()) << c.input << ": " << out.status();
    EXPECT_EQ(*out, c.expected) << "input: " << c.input;
  }
}

TEST(TtsPhonemizerTest, CleansSeparatorsAndDoubleSpaces) {
  auto convert = [](const std::string&) -> absl::StatusOr<std::string> {
    return std::string("  h_ə\nl  o   ʊ  ");
  };
  // Trimmed, line feed to space, one pass halving pairs ("   " becomes "  "), separators dropped.
  EXPECT_EQ(*PhonemizeWith("x", +convert), "hə l o  ʊ");
}

TEST(TtsPhonemizerTest, RefusesTextWithoutWords) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case kCases[] = {
      {"", "Cannot phonemize empty text."},
      {"   ", "Cannot phonemize text made of only spaces."},
      {"?!", "Cannot phonemize text made of only punctuation or spaces."},
      {" , . ", "Cannot phonemize text made of only punctuation or spaces."},
  };
  for (const Case& c : kCases) {
    absl::StatusOr<std::string> out = PhonemizeWith(c.input, &Bracket);
    EXPECT_EQ(out.status().code(), absl::StatusCode::kInvalidArgument) << c.input;
    EXPECT_EQ(out.status().message(), c.message) << c.input;
  }
}

TEST(TtsPhonemizerTest, ConversionFailureGivesNoPartialResult) {
  absl::StatusOr<std::string> out = PhonemizeWith("Hello, world.", &Failing);
  EXPECT_EQ(out.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(out.status().message(), "Failed to phonemize text.");
}

// Real eSpeak NG: the data folder sits next to the test program.
TEST(TtsPhonemizerTest, PhonemizesWithEspeakFromManyThreads) {
  absl::StatusOr<std::unique_ptr<TtsPhonemizer>> first = TtsPhonemizer::Create();
  ASSERT_TRUE(first.ok()) << first.status();
  absl::StatusOr<std::unique_ptr<TtsPhonemizer>> second = TtsPhonemizer::Create();
  ASSERT_TRUE(second.ok()) << second.status();

  const std::string expected = *(*first)->Phonemize("Hello, world.");
  EXPECT_THAT(expected, ::testing::HasSubstr(" ,"));
  EXPECT_THAT(expected, ::testing::EndsWith(" ."));
  EXPECT_THAT(expected, ::testing::Not(::testing::HasSubstr("_")));
  EXPECT_THAT(expected, ::testing::Not(::testing::HasSubstr("\n")));

  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const TtsPhonemizer& phonemizer = t % 2 == 0 ? **first : **second;
      for (int i = 0; i < 20; ++i) results[t] = *phonemizer.Phonemize("Hello, world.");
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace velkara::library

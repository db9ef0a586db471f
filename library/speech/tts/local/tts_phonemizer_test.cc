#include "library/speech/tts/local/tts_phonemizer.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/speech/tts/local/tts_normalizer.h"
#include "library/speech/tts/local/unicode_strings.h"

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

TEST(TtsPhonemizerTest, DropsLanguageSwitchMarkers) {
  auto convert = [](const std::string&) -> absl::StatusOr<std::string> {
    return std::string("h_ə_l_ˈoʊ (ko)ˈɐ_n_n_j_ʌ_ŋ(en-us) (zh-yue)a(x y)");
  };
  EXPECT_EQ(*PhonemizeWith("x", +convert), "həlˈoʊ ˈɐnnjʌŋ a(x y)");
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

// Hostile text reaches eSpeak NG only as text its English voice handles: control characters (0x01
// opens one of its embedded commands) and letters of other scripts are spaces.
TEST(TtsPhonemizerTest, EspeakSeesNeitherControlsNorSwitchMarkers) {
  absl::StatusOr<std::unique_ptr<TtsPhonemizer>> phonemizer = TtsPhonemizer::Create();
  ASSERT_TRUE(phonemizer.ok()) << phonemizer.status();
  const std::string spaced = *(*phonemizer)->Phonemize("hello world");
  for (const std::string& text :
       {std::string("hello\x01world"),
        std::string("hello\x01"
                    "32Sworld"),
        std::string("hello\x7Fworld"), std::string("hello\xC2\x9Bworld")}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    absl::StatusOr<std::string> out = (*phonemizer)->Phonemize(text);
    ASSERT_TRUE(out.ok()) << out.status();
    if (text.find("32S") == std::string::npos) {
      EXPECT_EQ(*out, spaced);
    }
  }
  // Letters of other scripts than Latin are not spoken: eSpeak NG would switch its voice for them.
  EXPECT_EQ(*(*phonemizer)->Phonemize("hello \xEC\x95\x88\xEB\x85\x95"),
            "həlˈoʊ");  // "hello" and two Hangul syllables
  EXPECT_EQ(*(*phonemizer)->Phonemize("hello\xEC\x95\x88world"), spaced);
}

// eSpeak NG takes the language of a character from its Unicode block: a character every script
// shares but that sits in another script's block switches its voice as a letter of that script
// would (the Devanagari stress signs and double danda to Hindi), and U+10FB, the Georgian paragraph
// separator, makes it read freed memory. Such characters are spaces; shared characters of the other
// blocks are still read.
TEST(TtsPhonemizerTest, SharedCharactersOfOtherScriptsBlocksAreSpaces) {
  absl::StatusOr<std::unique_ptr<TtsPhonemizer>> phonemizer = TtsPhonemizer::Create();
  ASSERT_TRUE(phonemizer.ok()) << phonemizer.status();
  const std::string spaced = *(*phonemizer)->Phonemize("hello world");
  for (const char32_t c : {U'\u10FB', U'\u0951', U'\u0952', U'\u0965', U'\u3001', U'\u060C'}) {
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(c));
    std::string text = "hello";
    AppendUtf8(c, text);
    text += "world";
    absl::StatusOr<std::string> out = (*phonemizer)->Phonemize(text);
    ASSERT_TRUE(out.ok()) << out.status();
    EXPECT_EQ(*out, spaced);
  }
  EXPECT_THAT(*(*phonemizer)->Phonemize("hello\u2122"), ::testing::HasSubstr("mˈɑːɹk"));
  EXPECT_THAT(*(*phonemizer)->Phonemize("hello \u02C8"), ::testing::HasSubstr("stɹˈɛs"));
}

// eSpeak NG reads the letters and modifier symbols from U+A700 up to the Hangul syllables with the
// Korean dictionary, freed by then, when a symbol it spells out comes before them (the address
// sanitizer pass reports the read). They are spaces.
TEST(TtsPhonemizerTest, LettersEspeakTakesForKoreanAreSpaces) {
  absl::StatusOr<std::unique_ptr<TtsPhonemizer>> phonemizer = TtsPhonemizer::Create();
  ASSERT_TRUE(phonemizer.ok()) << phonemizer.status();
  for (const char32_t c : {U'\uAB6A', U'\uA7BA', U'\uA701', U'\uA830'}) {
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(c));
    for (const std::string& before : {std::string("\uFE5C\u20BD"), std::string("\uFE5C\u20AC")}) {
      std::string text = before;
      AppendUtf8(c, text);
      absl::StatusOr<std::string> out = (*phonemizer)->Phonemize(text);
      ASSERT_TRUE(out.ok()) << out.status();
      EXPECT_EQ(*out, *(*phonemizer)->Phonemize(before));
    }
  }
}

// Every code point of the planes in use, in blocks, through the normaliser and eSpeak NG: nothing
// may make eSpeak NG read memory it does not own (the address sanitizer pass reports it). Planes 4
// to 13 (unassigned) and 15 and 16 (private use) hold characters that are all alike: their first
// and last blocks stand for them.
TEST(TtsPhonemizerTest, SurvivesEveryCodePoint) {
  absl::StatusOr<std::unique_ptr<TtsPhonemizer>> phonemizer = TtsPhonemizer::Create();
  ASSERT_TRUE(phonemizer.ok()) << phonemizer.status();
  std::unique_ptr<TtsNormalizer> normalizer = *TtsNormalizer::Create();
  constexpr char32_t kBlock = 256;
  for (char32_t start = 0; start < 0x110000; start += kBlock) {
    if (start >= 0xD800 && start < 0xE000) continue;  // Surrogates are no characters.
    const char32_t plane = start >> 16;
    const char32_t in_plane = start & 0xFFFF;
    if (((plane >= 4 && plane <= 13) || plane >= 15) && in_plane != 0 &&
        in_plane != 0x10000 - kBlock) {
      continue;
    }
    std::string text = "a";
    for (char32_t c = std::max<char32_t>(start, 1); c < start + kBlock; ++c) AppendUtf8(c, text);
    absl::StatusOr<std::string> normalized = normalizer->Normalize(text);
    ASSERT_TRUE(normalized.ok()) << normalized.status();
    // Punctuation-only blocks are refused; anything else must convert.
    absl::StatusOr<std::string> phonemes = (*phonemizer)->Phonemize(*normalized);
    EXPECT_TRUE(phonemes.ok() || phonemes.status().code() == absl::StatusCode::kInvalidArgument)
        << "block U+" << std::hex << static_cast<std::uint32_t>(start) << ": " << phonemes.status();
    // The raw text as well, without the normaliser's folding.
    (void)(*phonemizer)->Phonemize(text);
  }
}

}  // namespace
}  // namespace velkara::library

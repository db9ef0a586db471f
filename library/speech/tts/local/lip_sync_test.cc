/*
 * Checks that the lip-sync translation gives exactly one symbol for each input code point. It also
 * checks that the translation, SplitStringByCodePoints and DecodeUtf8WithReplacement agree on code
 * point boundaries, including for ill-formed UTF-8, where each maximal ill-formed subpart counts
 * as one code point. Table-driven cases pair inputs with their expected outputs or error statuses.
 */
#include "library/speech/tts/local/lip_sync.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/speech/tts/local/unicode_strings.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;

TEST(LipSyncTest, TranslatesKeepingTheCodePointCount) {
  struct Case {
    std::string ipa;
    std::string expected;
  };
  // Stress and length marks become spaces in place, so həlˈoʊ keeps its six code points with the
  // stress mark blanked. ASCII letters outside the set, such as g, A, c, q and y, also become
  // spaces.
  const Case kCases[] = {
      {"həlˈoʊ", "həl oʊ"},
      {"aː", "a "},
      {"ˌaˈb", " a b"},
      {"g", " "},  // ASCII g is not a lip-sync symbol
      {"A", " "},
      {"ɫ", " "},  // U+026B
      {"ɡ", "ɡ"},  // U+0261 stays
      {"", ""},
      {" -,;:!?.", " -,;:!?."},
      {"cqy", "   "},
      // Each ill-formed subpart is one code point and so one space, as is a well-formed U+FFFD.
      {"\xE1\x80"
       "a",
       " a"},
      {"ə\xFF\xC0\xAFɪ", "ə   ɪ"},
      {"\xEF\xBF\xBDə", " ə"},
  };
  for (const Case& c : kCases) EXPECT_EQ(TranslateToLipSyncPhonemes(c.ipa), c.expected) << c.ipa;

  // The whole supported set maps to itself: 75 bytes for 52 code points, because ᵻ takes three
  // bytes and the other non-ASCII letters take two each.
  const std::string all = " -,;:!?.aæɐɑbdðeəɛɚɜɝfɡhiɪᵻjklmnŋoɔprɹɾsʃtuʊvʌwxzʒʔθ";
  EXPECT_EQ(all.size(), 75u);
  EXPECT_EQ(TranslateToLipSyncPhonemes(all), all);
  EXPECT_EQ(SplitStringByCodePoints(all, 0, 0)->size(), 52u);
}

TEST(LipSyncTest, ReadsOneCodePointAtATimeAsSplittingTheTranslationDoes) {
  for (const std::string ipa : {"həlˈoʊ", "ᵻaː😀", " -,;:!?.θ", "ə\xFF\xC0\xAFɪ\xE1\x80",
                                "\xF0\x9F\x98", "\xC3", "\xEF\xBF\xBDə"}) {
    std::vector<std::string> read;
    // Each call must yield exactly one code point of the translation, so reading step by step
    // matches splitting the translated string. ᵻ and 😀, which take three and four bytes, go
    // through the out-of-line reader.
    for (std::size_t i = 0; i < ipa.size();) read.emplace_back(NextLipSyncPhoneme(ipa, i));
    EXPECT_EQ(read, *SplitStringByCodePoints(TranslateToLipSyncPhonemes(ipa), 0, 0)) << ipa;
  }
}

TEST(SplitStringByCodePointsTest, SplitsAndTrims) {
  // Head 1 and tail 1 drop the first and last of the five code points, h and o.
  EXPECT_THAT(*SplitStringByCodePoints("hə😀lo", 1, 1), ElementsAre("ə", "😀", "l"));
  EXPECT_THAT(*SplitStringByCodePoints("abc", 0, 0), ElementsAre("a", "b", "c"));
  EXPECT_THAT(*SplitStringByCodePoints("\xFF", 0, 0), ElementsAre("\xEF\xBF\xBD"));
  EXPECT_THAT(*SplitStringByCodePoints("a\xC0\xAFə\xF0\x9F\x98", 1, 1),
              ElementsAre("\xEF\xBF\xBD", "\xEF\xBF\xBD", "ə"));
}

TEST(SplitStringByCodePointsTest, ErrorLadder) {
  struct Case {
    std::string text;
    int head;
    int tail;
    absl::StatusCode code;
    std::string message;
  };
  // The checks run in order, so an empty string is reported before its negative length. For abc
  // with 2 and 1, the size check passes because 2 + 1 is not above 3, but trimming leaves nothing,
  // which gives Internal rather than InvalidArgument.
  const Case kCases[] = {
      {"", -1, 0, absl::StatusCode::kInvalidArgument, "Empty string."},
      {"abc", -1, 0, absl::StatusCode::kInvalidArgument, "Negative wrap length."},
      {"abc", 0, -1, absl::StatusCode::kInvalidArgument, "Negative wrap length."},
      {"abc", 3, 1, absl::StatusCode::kInvalidArgument, "Invalid wrap lengths: 3 + 1 > 3"},
      {"abc", 2, 1, absl::StatusCode::kInternal, "After trimming, codepoints are empty."},
  };
  for (const Case& c : kCases) {
    absl::StatusOr<std::vector<std::string>> out = SplitStringByCodePoints(c.text, c.head, c.tail);
    EXPECT_EQ(out.status().code(), c.code) << c.text << " " << c.head << " " << c.tail;
    EXPECT_EQ(out.status().message(), c.message);
  }
}

TEST(DecodeUtf8Test, ReplacesEachMaximalIllFormedSubpartByOneReplacementCharacter) {
  struct Case {
    std::string text;
    std::u32string expected;
  };
  const Case kCases[] = {
      {"", U""},
      {"aə😀", U"aə😀"},
      {"\xFF", U"\uFFFD"},
      {"\xE1\x80"
       "a",
       U"\uFFFDa"},                                          // a truncated three-byte form
      {"\xF0\x9F\x98", U"\uFFFD"},                           // a truncated four-byte form
      {"\xC0\xAF", U"\uFFFD\uFFFD"},                         // overlong: C0 never starts a form
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},               // an encoded surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},     // past U+10FFFF
      {"\x80ˈ", U"\uFFFDˈ"},                                 // a stray trail byte
      {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},  // NUL is a code point
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(DecodeUtf8WithReplacement(c.text), c.expected) << c.text;
    // Splitting and the lip-sync map see the same code points.
    if (!c.text.empty()) {
      EXPECT_EQ(SplitStringByCodePoints(c.text, 0, 0)->size(), c.expected.size()) << c.text;
      EXPECT_EQ(DecodeUtf8WithReplacement(TranslateToLipSyncPhonemes(c.text)).size(),
                c.expected.size())
          << c.text;
    }
  }
  std::string encoded;
  // Encoding each code point in turn gives one, two, three, four and three bytes, matching the
  // literal.
  for (const char32_t c : {U'a', U'ə', U'ᵻ', U'😀', U'\uFFFD'}) AppendUtf8(c, encoded);
  EXPECT_EQ(encoded, "aəᵻ😀\xEF\xBF\xBD");
}

TEST(DecodeUtf8Test, AcceptsOnlyWellFormedText) {
  // Unlike the replacing decoder, DecodeUtf8 rejects any ill-formed input outright. The empty
  // string is well formed and decodes to an empty result.
  EXPECT_EQ(*DecodeUtf8("aə😀"), std::u32string(U"aə😀"));
  EXPECT_EQ(*DecodeUtf8(""), std::u32string());
  for (const std::string bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80"}) {
    EXPECT_FALSE(DecodeUtf8(bad).has_value());
  }
}

}  // namespace
}  // namespace velkara::library

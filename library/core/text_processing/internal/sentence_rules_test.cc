/*
 * Checks that each tail-only test in sentence_rules.h answers exactly as a full std::regex search
 * with the pattern quoted beside it. ExpectSameAsRegex runs every test on one text and compares
 * the answers; for the list item it also compares the match position and number. The texts come
 * from a hand-picked list, from random short strings over a small alphabet, and from every
 * abbreviation with case and length variants. NormalizedLengthAtMost has no regex to compare with,
 * so it is checked against fixed cases.
 */
#include "library/core/text_processing/internal/sentence_rules.h"

#include <cctype>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "library/common/sanitizers.h"

namespace velkara::internal {
namespace {

// The rules as plain regular-expression searches over the whole text: the meaning that the
// tail-only tests must keep.
const std::regex& PrefixesRegex() {
  // Static, so each pattern is compiled once for all calls; it must stay character for character
  // the same as the one quoted in the header, or the comparison checks another rule.
  static const std::regex re(
      R"(\b(mrs?|ms|mx|drs?|prof|jr|sr|inc|vol|no|st|co|maj|blvd|cir|ave|mtn|fwy|hwy|jct|expwy|ctr|gen|rev|lt|hon|sgt|capt|al|fig|esq|ltd|col|ft|apt|ste|[a-z](\.[a-z])+)\.\s*$)",
      std::regex::ECMAScript | std::regex::icase);
  return re;
}
const std::regex& ListStartRegex() {
  static const std::regex re(R"(^ *\b(1)\. *$)", std::regex::ECMAScript);
  return re;
}
const std::regex& ListItemRegex() {
  static const std::regex re(R"([^\w.,:;*/+-](2|3|4|5|6|7|8|9|10)\. *$)", std::regex::ECMAScript);
  return re;
}
const std::regex& StartsWithLetterRegex() {
  static const std::regex re(R"(^\s[A-Z](?!\.))", std::regex::ECMAScript | std::regex::icase);
  return re;
}

void ExpectSameAsRegex(const std::string& text) {
  EXPECT_EQ(EndsWithAbbreviation(text), std::regex_search(text, PrefixesRegex())) << text;
  EXPECT_EQ(IsNumberedListStart(text), std::regex_search(text, ListStartRegex())) << text;
  EXPECT_EQ(StartsWithSpaceFollowedByLetter(text), std::regex_search(text, StartsWithLetterRegex()))
      << text;
  // The match position is that of the byte before the number: for "x 2." the match starts at the
  // space, position 1, with number 2.
  std::smatch match;
  const bool found = std::regex_search(text, match, ListItemRegex());
  const std::optional<NumberedListItem> item = FindNumberedListItem(text);
  // ASSERT leaves the helper on a mismatch, so item is dereferenced below only when it holds a
  // value.
  ASSERT_EQ(item.has_value(), found) << text;
  if (found) {
    EXPECT_EQ(item->position, static_cast<std::size_t>(match.position(0))) << text;
    EXPECT_EQ(item->number, std::stoi(match[1].str())) << text;
  }
}

TEST(SentenceRulesTest, ChosenTextsMatchTheRegularExpressions) {
  const std::string kTexts[] = {
      "",
      ".",
      "Dr.",
      "I met Dr.",
      "I met dr. ",
      "I met DR.\t\n",
      "xdr.",
      "1dr.",
      "_dr.",
      "Drs.",
      "Mrs.",
      "mrss.",
      "expwy.",
      "xexpwy.",
      "e.g.",
      "see e.g. ",
      "U.S.",
      "a.b.c.",
      "ab.c.",
      "1a.b.",
      "a.b",
      "the answer is no.",
      "Dr. .",
      "caf\xC3\xA9 st.",
      "\xC3\xA9st.",
      "1.",
      " 1. ",
      "  1.",
      "1. x",
      "11.",
      "a1.",
      "x 2.",
      "x 10.  ",
      "x10.",
      "x 1.",
      "x 11.",
      "\n3.",
      ".4.",
      "-5.",
      "(6.",
      "2.",
      " 2.",
      "x 0.",
      " A",
      " A.",
      " a ",
      "\tb",
      "A b",
      "  b",
      " 1",
      "\xC3\xA9 2.",
  };
  for (const std::string& text : kTexts) ExpectSameAsRegex(text);
}

TEST(SentenceRulesTest, RandomTextsMatchTheRegularExpressions) {
  // Letters of the abbreviations, digits, white space and the punctuation the patterns test, so
  // texts of up to nine bytes often come near a match.
  const std::string kAlphabet = "abdegmnorstxyADMSU0123456789 .\n\t,:;*-_(";
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 9);
  for (int i = 0; i < SanitizerScaledRounds(20000); ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) text.push_back(kAlphabet[pick(random)]);
    ExpectSameAsRegex(text);
    // Stopping at the first failing text keeps one mismatch from being reported thousands of
    // times.
    if (::testing::Test::HasFailure()) return;
  }
}

// Every abbreviation, in both cases, and the words one letter longer or shorter around it.
TEST(SentenceRulesTest, EveryAbbreviationMatchesTheRegularExpression) {
  const std::string kAbbreviations[] = {
      "mr", "mrs", "ms",   "mx",   "dr",  "drs", "prof", "jr",  "sr",  "inc",   "vol", "no",  "st",
      "co", "maj", "blvd", "cir",  "ave", "mtn", "fwy",  "hwy", "jct", "expwy", "ctr", "gen", "rev",
      "lt", "hon", "sgt",  "capt", "al",  "fig", "esq",  "ltd", "col", "ft",    "apt", "ste"};
  for (const std::string& word : kAbbreviations) {
    std::string upper = word;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The variants one letter longer or shorter may or may not be abbreviations themselves; each
    // is only compared with the regex.
    for (const std::string& variant :
         {word, upper, "a" + word, word + "a", word.substr(1), word.substr(0, word.size() - 1)}) {
      // The leading word and space put a word boundary before the variant; the second form starts
      // the text with it and ends with white space.
      ExpectSameAsRegex("See " + variant + ".");
      ExpectSameAsRegex(variant + ". ");
    }
  }
}

TEST(SentenceRulesTest, NormalizedLength) {
  // The text normalizes to "a b", three characters, so a limit of 3 holds and 2 does not.
  EXPECT_TRUE(NormalizedLengthAtMost("  a \t\n b  ", 3));
  EXPECT_FALSE(NormalizedLengthAtMost("  a \t\n b  ", 2));
  EXPECT_TRUE(NormalizedLengthAtMost("", 0));
  // Exactly at the limit holds; one character more fails.
  EXPECT_TRUE(NormalizedLengthAtMost(std::string(79, 'x'), 79));
  EXPECT_FALSE(NormalizedLengthAtMost(std::string(80, 'x'), 79));
}

}  // namespace
}  // namespace velkara::internal

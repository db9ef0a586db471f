/*
 * Checks the one-pass fact line matcher against std::regex running the pattern it replaces, on
 * random and fixed answers, and checks that megabyte-long lines work. Both helpers turn an answer
 * into a list of (fact, topics) pairs, so comparing the two lists checks every match and its
 * order.
 */
#include "library/primitives/memory/local/updaters/flash_memory/fact_line_matcher.h"

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velkara::library {
namespace {

using Match = std::pair<std::string, std::string>;

std::vector<Match> WithMatcher(const std::string& text) {
  std::vector<Match> out;
  size_t from = 0;
  // Each search resumes at the previous match's end, as the regex iterator does, so both sides
  // step through the same sequence of matches.
  while (std::optional<FactLine> line = FindNextFactLine(text, from)) {
    out.emplace_back(std::string(line->fact), std::string(line->topics));
    from = line->end;
  }
  return out;
}

// The pattern the matcher stands in for; only safe on short texts.
std::vector<Match> WithRegex(const std::string& text) {
  // Static so that the pattern is compiled once for all 20000 random rounds.
  static const std::regex pattern("Fact: (.*?) Topic: (.*?)(?=\\n|$)",
                                  std::regex::ECMAScript | std::regex::icase);
  std::vector<Match> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    out.emplace_back((*it)[1].str(), (*it)[2].str());
  }
  return out;
}

TEST(FactLineMatcherTest, AgreesWithThePatternOnRandomShortAnswers) {
  // The tokens include each marker in several cases, markers missing their trailing space, both
  // line breaks and non-ASCII bytes.
  const std::vector<std::string> tokens = {
      "Fact: ", "fact: ", "FACT:", " Topic: ", " topic: ", " TOPIC:", "a",     "Bb",
      ",",      " ",      "\n",    "\r",       ":",        "Fact",    "Topic", "\xC3\xA9"};
  // A fixed seed makes the random texts the same on every run; at most 14 tokens per text keeps
  // the backtracking regex cheap.
  std::mt19937 random(27);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int length = std::uniform_int_distribution<int>(0, 14)(random);
    for (int i = 0; i < length; ++i) {
      text += tokens[std::uniform_int_distribution<size_t>(0, tokens.size() - 1)(random)];
    }
    ASSERT_EQ(WithMatcher(text), WithRegex(text)) << "text: \"" << text << "\"";
  }
}

TEST(FactLineMatcherTest, FixedCases) {
  const std::vector<std::string> cases = {
      "Fact: likes tea Topic: food\nFact: went to Rome Topic: travel",
      "fact: lower case topic: works",
      "Fact: one Topic: a Fact: two Topic: b",
      "Fact: no topic here\nFact: x Topic: y",
      "Fact: a\r Topic: b",
      "Fact: a Topic: b\r\nFact: c Topic: d",
      "Fact:  Topic: empty fact",
  };
  for (const std::string& text : cases) EXPECT_EQ(WithMatcher(text), WithRegex(text)) << text;
  // The fact stops at the first " Topic: ", but the topics run to the end of the line, so the
  // second fact ends up inside the first one's topics.
  EXPECT_THAT(WithMatcher(cases[2]), ::testing::ElementsAre(Match{"one", "a Fact: two Topic: b"}));
}

TEST(FactLineMatcherTest, MegabyteLineNeedsNoDeepStack) {
  const std::string fact(1 << 20, 'x');
  std::vector<Match> matches = WithMatcher("Fact: " + fact + " Topic: travel");
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].first, fact);
  EXPECT_EQ(matches[0].second, "travel");
  std::string many;
  // Every "Fact: " start lies on one line with no topic marker, so the matcher gives up the whole
  // line after the first failure instead of rescanning from each of the 100000 starts.
  for (int i = 0; i < 100000; ++i) many += "Fact: a b c ";
  EXPECT_TRUE(WithMatcher(many).empty());
}

}  // namespace
}  // namespace velkara::library

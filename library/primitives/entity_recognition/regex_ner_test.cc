// Dictionary entity recognition: the factory's choice, the expression, and scans of real texts.

#include "library/primitives/entity_recognition/regex_ner.h"

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/sanitizers.h"
#include "library/primitives/entity_recognition/empty_ner.h"
#include "library/primitives/entity_recognition/ner_factory.h"
#include "re2/re2.h"

namespace velkara {

// Compares all three fields, which is what EXPECT_EQ on match vectors and ElementsAre need. It
// sits in namespace velkara beside EntityMatch so argument-dependent lookup finds it from the test
// namespace.
bool operator==(const EntityMatch& a, const EntityMatch& b) {
  return a.entity_name == b.entity_name && a.rule_name == b.rule_name && a.text == b.text;
}
void PrintTo(const EntityMatch& m, std::ostream* os) {
  *os << "{" << m.entity_name << ", " << m.rule_name << ", \"" << m.text << "\"}";
}

namespace library {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

DictionaryRule Rule(std::string name, std::string display, std::vector<std::string> synonyms = {}) {
  DictionaryRule rule;
  rule.name = std::move(name);
  rule.display_name = std::move(display);
  rule.synonyms = std::move(synonyms);
  return rule;
}

// Goes through the factory, which may hand back a recogniser other than RegexNER. On failure it
// records a non-fatal failure and returns null, so callers must ASSERT_NE first.
std::unique_ptr<NERInterface> Make(std::vector<Entity> entities) {
  auto ner = NERFactory::CreateNER({std::move(entities)});
  EXPECT_TRUE(ner.ok()) << ner.status();
  return ner.ok() ? *std::move(ner) : nullptr;
}

// On an extraction error the failure is recorded and an empty vector returned, so the comparison
// that follows fails instead of the test reading a bad StatusOr.
std::vector<EntityMatch> Scan(const NERInterface& ner, const std::string& text) {
  auto matches = ner.ExtractEntities(text);
  EXPECT_TRUE(matches.ok()) << matches.status();
  return matches.ok() ? *matches : std::vector<EntityMatch>();
}

TEST(RegexNERTest, ExpressionQuotesEachFormInSortedOrder) {
  auto ner = RegexNER::Create({{"city", {Rule("nyc", "New York", {"NYC", "Big Apple"})}}});
  ASSERT_TRUE(ner.ok()) << ner.status();
  EXPECT_EQ((*ner)->pattern(),
            R"((?i)\bbig\ apple(?:s|es)?\b|\bnew\ york(?:s|es)?\b|\bnyc(?:s|es)?\b)");
  // Matches keep the case of the text, not of the form, and a plural suffix belongs to the matched
  // text, as in "NYCs".
  EXPECT_THAT(
      Scan(**ner, "From new york, the BIG APPLE, to NYCs."),
      ElementsAre(EntityMatch{"city", "nyc", "new york"}, EntityMatch{"city", "nyc", "BIG APPLE"},
                  EntityMatch{"city", "nyc", "NYCs"}));
}

TEST(RegexNERTest, ScansTexts) {
  struct Case {
    std::string name;
    std::vector<Entity> entities;
    std::string text;
    std::vector<EntityMatch> expected;
  };
  // Because "new york" sorts before "new york city", its alternative is taken first at one
  // position and the match stops after "New York". Also, "a" with "_b" and "a_" with "b" would
  // both join to "a___b", yet each match reports its own pair.
  const std::vector<Case> cases = {
      {"plurals as written",
       {{"animal", {Rule("dog", "Dog")}}},
       "dogs, DOGES and a Dog",
       {{"animal", "dog", "dogs"}, {"animal", "dog", "DOGES"}, {"animal", "dog", "Dog"}}},
      {"word boundaries", {{"animal", {Rule("dog", "dog")}}}, "hotdog dogma doghouse", {}},
      {"shorter form sorts first and wins",
       {{"city", {Rule("ny", "new york", {"new york city"})}}},
       "New York City",
       {{"city", "ny", "New York"}}},
      {"first entity wins a shared form",
       {{"a", {Rule("x", "paris")}}, {"b", {Rule("y", "Paris")}}},
       "paris and PARIS",
       {{"a", "x", "paris"}, {"a", "x", "PARIS"}}},
      {"repeated",
       {{"animal", {Rule("cat", "cat")}}},
       "cats and cats",
       {{"animal", "cat", "cats"}, {"animal", "cat", "cats"}}},
      // Names are reported as given, however they are spelled, and pairs that differ are told
      // apart.
      {"names with double underscores",
       {{"a__b", {Rule("c", "x")}},
        {"a", {Rule("b__c", "y")}},
        {"drink__hot", {Rule("green", "z")}}},
       "x y z",
       {{"a__b", "c", "x"}, {"a", "b__c", "y"}, {"drink__hot", "green", "z"}}},
      {"names that join alike",
       {{"a", {Rule("_b", "x")}}, {"a_", {Rule("b", "y")}}},
       "y x",
       {{"a_", "b", "y"}, {"a", "_b", "x"}}},
      // Forms are literal text: found in running text, and their punctuation is not syntax.
      {"c++ and u.s. in running text",
       {{"lang", {Rule("cpp", "C++")}}, {"country", {Rule("us", "u.s.")}}},
       "I write c++ in the U.S. daily",
       {{"lang", "cpp", "c++"}, {"country", "us", "U.S."}}},
      {"u.s. does not match uxsy", {{"country", {Rule("us", "u.s.")}}}, "uxsy", {}},
      {"a|b is one literal form",
       {{"t", {Rule("ab", "a|b")}}},
       "a or b, then a|b",
       {{"t", "ab", "a|b"}}},
      // An empty form is dropped: it neither matches "s" nor hides a later entity at a word start.
      {"empty forms are dropped",
       {{"first", {Rule("empty", "", {""})}}, {"animal", {Rule("dog", "dog", {""})}}},
       "s es dog",
       {{"animal", "dog", "dog"}}},
      {"non-ASCII forms", {{"w", {Rule("ete", "été")}}}, "un été chaud", {{"w", "ete", "été"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ner = Make(c.entities);
    ASSERT_NE(ner, nullptr);
    EXPECT_EQ(Scan(*ner, c.text), c.expected);
  }
}

TEST(RegexNERTest, CreationFailures) {
  struct Case {
    std::string name;
    std::vector<Entity> entities;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"entity name", {{"bad name", {Rule("r", "x")}}}, "Invalid entity name: bad name"},
      {"empty entity name", {{"", {Rule("r", "x")}}}, "Invalid entity name: "},
      {"rule name", {{"e", {Rule("ok", "x"), Rule("r-1", "y")}}}, "Invalid rule name: r-1"},
      {"duplicate rule",
       {{"e", {Rule("r", "x"), Rule("r", "y")}}},
       "Duplicate entity and rule name: entity e, rule r"},
      {"same entity twice with one rule name",
       {{"a_", {Rule("_b", "x")}}, {"a_", {Rule("_b", "y")}}},
       "Duplicate entity and rule name: entity a_, rule _b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ner = NERFactory::CreateNER({c.entities});
    ASSERT_FALSE(ner.ok());
    EXPECT_EQ(ner.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(ner.status().message()), ::testing::HasSubstr(c.message));
  }
  // Called directly, Create rejects a dictionary whose only forms are empty; the factory instead
  // turns such a dictionary into the empty recogniser, as the next test shows.
  EXPECT_EQ(RegexNER::Create({{"e", {Rule("r", "")}}}).status(),
            absl::InvalidArgumentError("No entities provided"));
}

TEST(RegexNERTest, NothingToMatchGivesTheEmptyRecogniser) {
  // Invalid names do not fail here: the entity without rules and the rule with only empty forms
  // give nothing to match, and the factory returns EmptyNER without reporting the names.
  const std::vector<std::vector<Entity>> configs = {
      {}, {{"not an identifier", {}}}, {{"e", {Rule("bad rule", "", {"", ""})}}}};
  for (const auto& entities : configs) {
    auto ner = Make(entities);
    ASSERT_NE(ner, nullptr);
    EXPECT_NE(dynamic_cast<EmptyNER*>(ner.get()), nullptr);
    EXPECT_THAT(Scan(*ner, "anything at all"), IsEmpty());
  }
}

TEST(RegexNERTest, ParseEntityMatchNeedsADoubleUnderscore) {
  EXPECT_EQ(ParseEntityMatch("plain").status(),
            absl::InvalidArgumentError("Invalid entity match: plain"));
  EXPECT_THAT(GetUniqueNames(Rule("r", "B", {"a", "b", "A"})), ElementsAre("a", "b"));
}

// An expression made elsewhere names its matches by its group names.
TEST(RegexNERTest, ExpressionMadeElsewhere) {
  RegexNER named(
      std::make_unique<RE2>(R"((?i)\b(?P<city__nyc>nyc|new york)\b|(?P<pet__dog>dogs?))"));
  // The dog group has no \b, so it also matches "dog" inside "hotdog", while the city group needs
  // whole words; matches come back in text order.
  EXPECT_THAT(Scan(named, "New York dogs, hotdog NYC"),
              ElementsAre(EntityMatch{"city", "nyc", "New York"}, EntityMatch{"pet", "dog", "dogs"},
                          EntityMatch{"pet", "dog", "dog"}, EntityMatch{"city", "nyc", "NYC"}));
  RegexNER unnamed(std::make_unique<RE2>("(?P<plain>x)|(?P<a__b>y)"));
  // The group "plain" has no "__", so the extraction as a whole fails with that parse error even
  // though the text also holds a match of the well-formed a__b group.
  EXPECT_EQ(unnamed.ExtractEntities("x y").status(),
            absl::InvalidArgumentError("Invalid entity match: plain"));
}

// The scan as one search with a capturing group per rule, which reports the rule whose group
// captured: the plain way to get the names, kept to check the faster scan against it.
std::vector<EntityMatch> CaptureGroupScan(const std::vector<Entity>& entities,
                                          const std::string& text) {
  std::vector<std::string> groups;
  std::vector<EntityMatch> names;
  for (const Entity& entity : entities) {
    for (const DictionaryRule& rule : entity.rules) {
      std::vector<std::string> alternatives;
      for (const std::string& form : GetUniqueNames(rule)) {
        if (form.empty()) continue;
        // \b is written only next to a word character (ASCII letter, digit or '_'), since beside
        // punctuation it would demand a word character there. A form ending in punctuation takes a
        // plural only when a word boundary follows it.
        const bool word_start = absl::ascii_isalnum(form.front()) || form.front() == '_';
        const bool word_end = absl::ascii_isalnum(form.back()) || form.back() == '_';
        alternatives.push_back(absl::StrCat(word_start ? "\\b" : "", RE2::QuoteMeta(form),
                                            word_end ? "(s|es)?\\b" : "(?:(s|es)\\b)?"));
      }
      if (alternatives.empty()) continue;
      // The group is named g<n>, where n is the rule's index in names, pushed just after; the
      // plural groups inside it stay unnamed.
      groups.push_back(
          absl::StrCat("(?P<g", names.size(), ">", absl::StrJoin(alternatives, "|"), ")"));
      names.push_back({entity.name, rule.name, ""});
    }
  }
  const RE2 regex(absl::StrCat("(?i)", absl::StrJoin(groups, "|")), RE2::Quiet);
  EXPECT_TRUE(regex.ok()) << regex.error();
  const int group_count = regex.NumberOfCapturingGroups();
  // Index 0 is the whole match; the unnamed plural groups keep -1 and name no rule.
  std::vector<int> rule_of_group(group_count + 1, -1);
  for (const auto& [name, index] : regex.NamedCapturingGroups()) {
    rule_of_group[index] = std::stoi(name.substr(1));
  }
  std::vector<EntityMatch> matches;
  std::vector<re2::StringPiece> captured(group_count + 1);
  std::size_t position = 0;
  // The whole text goes in with a start position, so \b still sees the character before position.
  // Every alternative holds a non-empty form, so each match moves position forward and the loop
  // ends.
  while (position <= text.size() && regex.Match(text, position, text.size(), RE2::UNANCHORED,
                                                captured.data(), group_count + 1)) {
    // A rule group opens before the plural groups nested in it, so RE2 numbers it lower. The first
    // non-empty group is therefore the rule group of the alternative that matched, and the break
    // stops there.
    for (int i = 1; i <= group_count; ++i) {
      if (captured[i].empty()) continue;
      if (rule_of_group[i] >= 0) {
        matches.push_back(names[rule_of_group[i]]);
        matches.back().text = std::string(captured[i].data(), captured[i].size());
      }
      break;
    }
    // The next search starts at the end of the whole match, taken from its StringPiece's offset
    // into text, so matches never overlap.
    position = static_cast<std::size_t>(captured[0].data() - text.data()) + captured[0].size();
  }
  return matches;
}

// Random dictionaries, small and large, and texts over a few pieces chosen to meet at word
// boundaries, plurals, forms that are prefixes of others, punctuation, and letters that fold to
// ASCII under RE2's case-insensitive matching (the Kelvin sign and the long s) or have upper-case
// forms of another length.
TEST(RegexNERTest, SameMatchesAsCaptureGroupScan) {
#if defined(VELKARA_ADDRESS_SANITIZER) || defined(VELKARA_THREAD_SANITIZER)
  constexpr int kRounds = 200;
#else
  constexpr int kRounds = 2000;
#endif
  // A space is three of the 24 pieces, so about one pick in eight is a space and phrases split
  // into several words more often.
  const std::vector<std::string> kPieces = {
      "a",  "b", "ab", "ba",       "k",        "K",        "\xE2\x84\xAA",
      "s",  "S", "es", "\xC5\xBF", "\xC3\xA9", "\xC3\x89", "\xE1\xBA\x9E",
      "ss", " ", " ",  " ",        "+",        ".",        "-",
      "_",  "1", "|"};
  // A fixed seed draws the same dictionaries and texts on every run, so a failing round
  // reproduces.
  std::mt19937 random(20261214);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const auto phrase = [&](std::size_t max_pieces) {
    std::string text;
    for (std::size_t i = pick(max_pieces) + 1; i > 0; --i) text += kPieces[pick(kPieces.size())];
    return text;
  };
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Entity> entities;
    // One dictionary in eight is large enough for its rules to be named in several shares.
    for (std::size_t e = pick(round % 8 == 0 ? 30 : 3) + 1; e > 0; --e) {
      entities.push_back({absl::StrCat("e", entities.size()), {}});
      for (std::size_t r = pick(3) + 1; r > 0; --r) {
        std::vector<std::string> synonyms;
        for (std::size_t n = pick(4); n > 0; --n) synonyms.push_back(phrase(3));
        entities.back().rules.push_back(
            Rule(absl::StrCat("r", entities.back().rules.size()), phrase(3), synonyms));
      }
    }
    const std::string text = phrase(24);
    auto ner = RegexNER::Create(entities);
    ASSERT_TRUE(ner.ok()) << ner.status();
    // ASSERT_EQ ends the test at the first disagreement, printing the round, expression and text
    // needed to reproduce it.
    ASSERT_EQ(Scan(**ner, text), CaptureGroupScan(entities, text))
        << "round " << round << " expression " << (*ner)->pattern() << " text '" << text << "'";
  }
}

TEST(RegexNERTest, ConcurrentScansAgree) {
  auto ner = Make({{"animal", {Rule("dog", "dog", {"hound"})}}});
  std::vector<std::thread> threads;
  std::vector<int> counts(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each scan finds "dog" and "hounds" but not the "dog" in "hotdogs", which has no word
      // boundary at its start, so 100 scans give 200. Each thread adds only to its own slot of
      // counts.
      for (int i = 0; i < 100; ++i) counts[t] += Scan(*ner, "a dog, two hounds, hotdogs").size();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int count : counts) EXPECT_EQ(count, 200);
}

}  // namespace
}  // namespace library
}  // namespace velkara

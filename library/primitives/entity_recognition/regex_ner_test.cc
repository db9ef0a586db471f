// Dictionary entity recognition: the factory's choice, the expression, and scans of real texts.

#include "library/primitives/entity_recognition/regex_ner.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/primitives/entity_recognition/empty_ner.h"
#include "library/primitives/entity_recognition/ner_factory.h"

namespace velkara {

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

std::unique_ptr<NERInterface> Make(std::vector<Entity> entities) {
  auto ner = NERFactory::CreateNER({std::move(entities)});
  EXPECT_TRUE(ner.ok()) << ner.status();
  return ner.ok() ? *std::move(ner) : nullptr;
}

std::vector<EntityMatch> Scan(const NERInterface& ner, const std::string& text) {
  auto matches = ner.ExtractEntities(text);
  EXPECT_TRUE(matches.ok()) << matches.status();
  return matches.ok() ? *matches : std::vector<EntityMatch>();
}

TEST(RegexNERTest, ExpressionQuotesEachFormInSortedOrder) {
  auto ner = RegexNER::Create({{"city", {Rule("nyc", "New York", {"NYC", "Big Apple"})}}});
  ASSERT_TRUE(ner.ok()) << ner.status();
  EXPECT_EQ((*ner)->pattern(),
            R"((?i)(?P<city__nyc>\bbig\ apple(s|es)?\b|\bnew\ york(s|es)?\b|\bnyc(s|es)?\b))");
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
      {"split at the first double underscore",
       {{"a__b", {Rule("c", "x")}}, {"a_", {Rule("b", "y")}}},
       "x y",
       {{"a", "b__c", "x"}, {"a", "_b", "y"}}},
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
       "Duplicate entity and rule name: e__r"},
      {"same group from two entities",
       {{"a__b", {Rule("c", "x")}}, {"a", {Rule("b__c", "y")}}},
       "Duplicate entity and rule name: a__b__c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ner = NERFactory::CreateNER({c.entities});
    ASSERT_FALSE(ner.ok());
    EXPECT_EQ(ner.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(ner.status().message()), ::testing::HasSubstr(c.message));
  }
  EXPECT_EQ(RegexNER::Create({{"e", {Rule("r", "")}}}).status(),
            absl::InvalidArgumentError("No entities provided"));
}

TEST(RegexNERTest, NothingToMatchGivesTheEmptyRecogniser) {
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

TEST(RegexNERTest, ConcurrentScansAgree) {
  auto ner = Make({{"animal", {Rule("dog", "dog", {"hound"})}}});
  std::vector<std::thread> threads;
  std::vector<int> counts(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) counts[t] += Scan(*ner, "a dog, two hounds, hotdogs").size();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int count : counts) EXPECT_EQ(count, 200);
}

}  // namespace
}  // namespace library
}  // namespace velkara

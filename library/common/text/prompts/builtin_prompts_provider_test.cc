/*
 * Checks the built-in templates end to end: the exact byte size, line count and trailing line feed
 * of each, that each compiles, that unknown ids fail with NotFound, and how three templates render
 * from sample variables. The helpers fetch and render through the real provider and JinjaCompiler.
 * They record failures with EXPECT rather than stopping, so a bad id or template shows up as a
 * failure plus an empty string.
 */
#include "library/common/text/prompts/builtin_prompts_provider.h"

#include <algorithm>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/text/prompts/jinja_compiler.h"
#include "nlohmann/json.hpp"

namespace velkara::library {
namespace {

using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Template(const std::string& id) {
  auto provider = BuiltinPromptsProvider::Create();
  EXPECT_TRUE(provider.ok());
  absl::StatusOr<std::string> text = (*provider)->GetPromptTemplate(id);
  EXPECT_TRUE(text.ok()) << text.status();
  // value_or keeps the test running after a failure, which was already recorded above.
  return text.value_or("");
}

std::string Render(const std::string& id, const ordered_json& variables) {
  auto compiler = JinjaCompiler::Create(Template(id));
  EXPECT_TRUE(compiler.ok()) << compiler.status();
  absl::StatusOr<std::string> text = (*compiler)->Build(variables);
  EXPECT_TRUE(text.ok()) << text.status();
  return text.value_or("");
}

// Overlapping matches count too, since the search resumes one byte after each hit: Count("aaa",
// "aa") is 2.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

TEST(BuiltinPromptsProviderTest, TemplatesHaveTheirExactShape) {
  struct Case {
    const char* id;
    size_t bytes;
    size_t lines;
    bool ends_with_line_feed;
  };
  const Case cases[] = {
      {"flash_memory_updater", 2561, 42, true},     {"long_term_memory_updater", 588, 14, true},
      {"rolling_summary_updater", 4744, 100, true}, {"goal_detector", 3918, 74, false},
      {"intent_matcher", 1663, 37, false},          {"state_update_v1", 4093, 82, false},
      {"state_update_v2", 4107, 89, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string text = Template(c.id);
    EXPECT_EQ(text.size(), c.bytes);
    bool ends_with_line_feed = !text.empty() && text.back() == '\n';
    EXPECT_EQ(ends_with_line_feed, c.ends_with_line_feed);
    size_t line_feeds = std::count(text.begin(), text.end(), '\n');
    // A last line without a line feed still counts: "a\nb" has one feed and two lines, while
    // "a\nb\n" has two feeds and two lines.
    EXPECT_EQ(line_feeds + (ends_with_line_feed ? 0 : 1), c.lines);
    EXPECT_TRUE(JinjaCompiler::Create(text).ok());
  }
}

TEST(BuiltinPromptsProviderTest, UnknownIdsAreNotFound) {
  auto provider = BuiltinPromptsProvider::Create();
  // Covers a case change, a trailing space, the empty id and a prefix of a real id; each must
  // miss.
  for (const char* id : {"State_update_v1", "state_update_v1 ", "", "goal"}) {
    EXPECT_EQ((*provider)->GetPromptTemplate(id).status(),
              absl::NotFoundError(std::string("Prompt template not found: ") + id));
  }
}

TEST(BuiltinPromptsProviderTest, LongTermMemoryUpdaterDropsTheMemoryBlocksWithoutMemory) {
  const char kSentence[] =
      "Summarize them in a few sentences taking into account the long-term memory";
  // A null value stands for leaving the variable out; both that and an empty string must drop the
  // memory blocks.
  for (const ordered_json& memory : {ordered_json(), ordered_json("")}) {
    ordered_json variables = {{"topic", "travel"}, {"flash_memory_list", "- fact"}};
    if (!memory.is_null()) variables["long_term_memory_item"] = memory;
    std::string text = Render("long_term_memory_updater", variables);
    EXPECT_THAT(text, Not(HasSubstr(kSentence)));
    EXPECT_THAT(text, Not(HasSubstr("Existing Long-Term Memory:")));
    EXPECT_THAT(text, HasSubstr("organized by the topic \"travel\""));
  }
  std::string with_memory =
      Render("long_term_memory_updater",
             {{"topic", "t"}, {"long_term_memory_item", "old"}, {"flash_memory_list", "- f"}});
  EXPECT_THAT(with_memory, HasSubstr(kSentence));
  EXPECT_THAT(with_memory, HasSubstr("Existing Long-Term Memory:\nold\n"));
}

TEST(BuiltinPromptsProviderTest, StateUpdateV2ShowsASingleTurnAsTheLastInteraction) {
  ordered_json variables = {
      {"agent_info", {{"name", "Torvel"}}},
      {"has_goals_with_activation_conditions", false},
      {"has_goals_with_completion_conditions", true},
      {"goals_graph", {{{"index", 1}, {"completion_conditions", {"Door open"}}}}},
      {"interaction_history", {{{"talker", "Ambrin"}, {"phrase", "Hello there"}}}},
  };
  std::string text = Render("state_update_v2", variables);
  EXPECT_THAT(text, Not(HasSubstr("<interaction_history>")));
  EXPECT_THAT(text, HasSubstr("<last_interaction>\nAmbrin: Hello there\n</last_interaction>"));
  // No goal carries activation conditions, so the activation instruction is absent, while the
  // completion one appears.
  EXPECT_THAT(text, Not(HasSubstr("activated_goal(goal_index1)")));
  EXPECT_THAT(text, HasSubstr("completed_goals(goal_index1,goal_index2,...)"));
  // No scene variable is passed, so its block must not be rendered.
  EXPECT_THAT(text, Not(HasSubstr("<scene_description>")));
}

TEST(BuiltinPromptsProviderTest, IntentMatcherListsTheIdsTwice) {
  ordered_json variables = {
      {"intents", {{{"id", 1}, {"name", "order"}, {"phrases", {"a beer"}}}}},
      {"query", "beer please"},
      {"intent_ids", {0, 1, 2}},
  };
  std::string text = Render("intent_matcher", variables);
  // The template prints intent_ids in two places, both as [0, 1, 2].
  EXPECT_EQ(Count(text, "[0, 1, 2]"), 2u);
  // The prompt ends on the answer cue with no trailing line feed, which matches the false
  // ends_with_line_feed for this id above.
  EXPECT_TRUE(text.ends_with("Intent ID:"));
}

}  // namespace
}  // namespace velkara::library

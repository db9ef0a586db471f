/*
 * Tests the JSON forms of events: the exact serialised text of speech and action wrapped as
 * events, member order for an action with several parameters, null parameters, and preserved empty
 * strings. It also checks the tail chosen by a list limit, and how an event whose variant holds no
 * value fails on its own and inside a list. Text is compared through dump(), which prints members
 * in the insertion order ordered_json keeps.
 */
#include "library/primitives/events/event_json.h"

#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velkara::library {
namespace {

// The member names of `object`, in their stored order.
std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  // items() yields members in storage order, which for ordered_json is insertion order.
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(EventJsonTest, FormsKeepTheirMemberOrder) {
  absl::StatusOr<nlohmann::ordered_json> speech = ToJson(Event(AgentSpeech{"Ada", "Hi"}));
  ASSERT_TRUE(speech.ok());
  EXPECT_EQ(speech->dump(), R"({"agent_speech":{"agent_name":"Ada","utterance":"Hi"}})");

  absl::StatusOr<nlohmann::ordered_json> action =
      ToJson(Event(AgentAction{"Bob", "give", {{"item", "key"}}}));
  ASSERT_TRUE(action.ok());
  EXPECT_EQ(action->dump(),
            R"({"agent_action":{"agent_name":"Bob","name":"give","parameters":{"item":"key"}}})");

  // Whatever its parameters, the action form keeps its own members in order.
  AgentAction many{"Bob", "pose", {{"a", "1"}, {"b", "2"}, {"c", "3"}}};
  absl::StatusOr<nlohmann::ordered_json> many_json = ToJson(many);
  ASSERT_TRUE(many_json.ok());
  EXPECT_THAT(Keys(*many_json), ::testing::ElementsAre("agent_name", "name", "parameters"));
  // The parameter count is checked apart from their order.
  EXPECT_EQ((*many_json)["parameters"].size(), 3u);
}

TEST(EventJsonTest, NoParametersIsNullAndEmptyStringsStay) {
  absl::StatusOr<nlohmann::ordered_json> action = ToJson(AgentAction{"", "", {}});
  ASSERT_TRUE(action.ok());
  EXPECT_EQ(action->dump(), R"({"agent_name":"","name":"","parameters":null})");
  // The test expects a default-constructed Event to convert as speech with empty name and
  // utterance.
  absl::StatusOr<nlohmann::ordered_json> fresh = ToJson(Event());
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->dump(), R"({"agent_speech":{"agent_name":"","utterance":""}})");
}

TEST(EventJsonTest, ListLimits) {
  std::vector<Event> events;
  for (int i = 1; i <= 5; ++i) events.push_back(AgentSpeech{"A", std::to_string(i)});
  struct Case {
    std::optional<int> limit;
    std::vector<std::string> utterances;
  };
  // Over five speeches, 2 keeps "4" and "5"; 5 and 7 keep all; -1 and an absent limit keep all; 0
  // keeps none.
  const Case kCases[] = {
      {2, {"4", "5"}},
      {5, {"1", "2", "3", "4", "5"}},
      {7, {"1", "2", "3", "4", "5"}},
      {-1, {"1", "2", "3", "4", "5"}},
      {std::nullopt, {"1", "2", "3", "4", "5"}},
      {0, {}},
  };
  for (const Case& c : kCases) {
    absl::StatusOr<nlohmann::ordered_json> json = ToJson(events, c.limit);
    ASSERT_TRUE(json.ok());
    ASSERT_TRUE(json->is_array());
    std::vector<std::string> utterances;
    for (const auto& item : *json) {
      utterances.push_back(item["agent_speech"]["utterance"].get<std::string>());
    }
    EXPECT_EQ(utterances, c.utterances) << (c.limit ? std::to_string(*c.limit) : "none");
  }
  // On an empty list, both an absent limit and 3 give "[]".
  for (std::optional<int> limit : {std::optional<int>(), std::optional<int>(3)}) {
    absl::StatusOr<nlohmann::ordered_json> empty = ToJson(std::vector<Event>(), limit);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->dump(), "[]");
  }
}

TEST(EventJsonTest, ValuelessEventFailsTheWholeList) {
  // A throwing assignment leaves the variant without a value.
  struct Throws {
    // The conversion throws during emplace, so the variant ends up with no value.
    operator AgentAction() const { throw 1; }  // NOLINT(google-explicit-constructor)
  };
  Event broken;
  try {
    // emplace destroys the current alternative before building the new one, and the throw in
    // between leaves the variant valueless.
    broken.value.emplace<AgentAction>(Throws());
  } catch (int) {
  }
  ASSERT_TRUE(broken.value.valueless_by_exception());
  EXPECT_EQ(ToJson(broken).status(), absl::InvalidArgumentError("Unsupported event type"));
  std::vector<Event> events = {AgentSpeech{"A", "hi"}, broken};
  EXPECT_EQ(ToJson(events, std::nullopt).status(),
            absl::InvalidArgumentError("Unsupported event type"));
  // Cut off by the limit, it is never converted.
  EXPECT_TRUE(ToJson(std::vector<Event>{broken, AgentSpeech{"A", "hi"}}, 1).ok());
}

}  // namespace
}  // namespace velkara::library

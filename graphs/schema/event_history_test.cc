/*
 * Checks EventHistory's text: the indent-2 JSON array of event forms with non-ASCII kept as is,
 * U+FFFD in place of invalid UTF-8, and the serialization error returned when an event holds
 * neither kind.
 */
#include "graphs/schema/event_history.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velkara::graphs {
namespace {

TEST(EventHistoryTest, PrintsTheEventFormsIndentedByTwo) {
  struct Case {
    std::vector<Event> events;
    std::string text;
  };
  const Case kCases[] = {
      {{}, "[]"},
      {{AgentSpeech{"Ada", "Hi"}},
       "[\n  {\n    \"agent_speech\": {\n      \"agent_name\": \"Ada\",\n"
       "      \"utterance\": \"Hi\"\n    }\n  }\n]"},
      // Non-ASCII letters stay as they are.
      {{AgentSpeech{"Zoë", "Grüße, 世界"}},
       "[\n  {\n    \"agent_speech\": {\n      \"agent_name\": \"Zoë\",\n"
       "      \"utterance\": \"Grüße, 世界\"\n    }\n  }\n]"},
      {{AgentAction{"Bob", "wave", {}}},
       "[\n  {\n    \"agent_action\": {\n      \"agent_name\": \"Bob\",\n"
       "      \"name\": \"wave\",\n      \"parameters\": null\n    }\n  }\n]"},
  };
  for (const Case& c : kCases) {
    EventHistory history(c.events);
    EXPECT_EQ(history.ToString(), c.text);
    // events() must hand back as many events as were given, including none.
    EXPECT_EQ(history.events().size(), c.events.size());
  }
}

TEST(EventHistoryTest, InvalidUtf8IsReplacedNotThrown) {
  // Both strings end in a byte that cannot be valid UTF-8 there; each becomes U+FFFD in its own
  // field.
  EventHistory history({AgentSpeech{"A\xff", "broken \xc3"}});
  std::string text;
  ASSERT_NO_THROW(text = history.ToString());
  EXPECT_THAT(text, ::testing::HasSubstr("\"agent_name\": \"A\xEF\xBF\xBD\""));
  EXPECT_THAT(text, ::testing::HasSubstr("\"utterance\": \"broken \xEF\xBF\xBD\""));
}

// Converting to AgentAction throws, which lets the test leave an Event's variant holding no
// alternative.
struct Throws {
  operator AgentAction() const { throw 1; }  // NOLINT(google-explicit-constructor)
};

TEST(EventHistoryTest, AnEventOfNoKindIsASerializationError) {
  Event broken;
  try {
    // emplace destroys the old alternative before the conversion throws, so the variant ends
    // valueless.
    broken.value.emplace<AgentAction>(Throws());
  } catch (int) {
  }
  ASSERT_TRUE(broken.value.valueless_by_exception());
  // One bad event turns the whole text into the error message, even though the first event is
  // valid.
  EXPECT_EQ(EventHistory({AgentSpeech{"A", "hi"}, broken}).ToString(),
            "Serialization error: Unsupported event type");
}

}  // namespace
}  // namespace velkara::graphs

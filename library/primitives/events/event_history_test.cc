/*
 * Tests EventHistory's static queries over a mixed list of speech and action events: counting
 * speech entries, the speaker of the last and the second-to-last speech, the last utterance, and
 * slices rendered as "name: utterance" lines joined by newlines. Actions are left out of every
 * result checked here.
 */
#include "library/primitives/events/event_history.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace velkara::library {
namespace {

// A says hi, B does an action, B says hello, A says bye.
std::vector<Event> FourEvents() {
  return {AgentSpeech{"A", "hi"}, AgentAction{"B", "wave", {}}, AgentSpeech{"B", "hello"},
          AgentSpeech{"A", "bye"}};
}

TEST(EventHistoryTest, FourEventExample) {
  const std::vector<Event> events = FourEvents();
  // Three of the four events are speech; the action in between is not counted.
  EXPECT_EQ(EventHistory::GetDialogueSize(events), 3);
  EXPECT_EQ(EventHistory::GetLastAgentName(events), "A");
  EXPECT_EQ(EventHistory::GetCharacterName(events), "B");
  EXPECT_EQ(EventHistory::GetLastUtterance(events).value_or("?"), "bye");
  struct Case {
    int start;
    int end;
    std::string slice;
  };
  // Slice bounds count speech entries only. An end past the size is clamped and -1 means to the
  // end. A start at or past the size, an empty or reversed range, or a negative start all give an
  // empty string. For example, {2, 10} keeps only the third speech, "A: bye".
  const Case kCases[] = {
      {0, 3, "A: hi\nB: hello\nA: bye"},
      {1, 2, "B: hello"},
      {2, 10, "A: bye"},
      {0, -1, "A: hi\nB: hello\nA: bye"},
      {3, 5, ""},
      {7, 9, ""},
      {2, 2, ""},
      {2, 1, ""},
      {-1, 3, ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(EventHistory::GetDialogueSlice(events, c.start, c.end), c.slice)
        << c.start << ", " << c.end;
  }
}

TEST(EventHistoryTest, NoUtterances) {
  // An empty list and a list holding only an action both have no speech, so every query gives its
  // empty result and GetLastUtterance fails with InvalidArgument.
  const std::vector<std::vector<Event>> kLists = {{}, {AgentAction{"B", "wave", {{"x", "y"}}}}};
  for (const auto& events : kLists) {
    EXPECT_EQ(EventHistory::GetDialogueSize(events), 0);
    EXPECT_EQ(EventHistory::GetDialogueSlice(events, 0, -1), "");
    EXPECT_EQ(EventHistory::GetLastAgentName(events), "");
    EXPECT_EQ(EventHistory::GetCharacterName(events), "");
    EXPECT_EQ(EventHistory::GetLastUtterance(events).status(),
              absl::InvalidArgumentError("No utterance found in the history"));
  }
}

TEST(EventHistoryTest, CharacterNameIsSimplyTheUtteranceBeforeTheLast) {
  const std::vector<Event> same = {AgentSpeech{"A", "one"}, AgentSpeech{"A", "two"}};
  // The speaker of the second-to-last speech is returned even when it equals the last speaker;
  // with a single speech there is no such entry, so the name is empty.
  EXPECT_EQ(EventHistory::GetCharacterName(same), "A");
  EXPECT_EQ(EventHistory::GetCharacterName({AgentSpeech{"A", "one"}}), "");
  // A newline inside an utterance is copied unchanged.
  EXPECT_EQ(EventHistory::GetDialogueSlice({AgentSpeech{"A", "x\ny"}}, 0, 1), "A: x\ny");
}

}  // namespace
}  // namespace velkara::library

/*
 * Drives ObservableInputStream over VectorStream sources. Through a SpanRecorder it checks the
 * span events and the span's end, and it checks that the end callback runs once with the items
 * handed out. It also checks that metadata is not forwarded, that dropping the stream early
 * reports nothing, and that items are held only for a callback that takes them.
 */
#include "graphs/telemetry/observable_input_stream.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "graphs/schema/data_schema.h"
#include "graphs/telemetry/span_recorder_for_testing.h"
#include "gtest/gtest.h"
#include "tests/support/vector_stream.h"

namespace velkara::graphs::telemetry {
namespace {

using graphs::testing::SpanRecorder;
using ::testing::ElementsAre;
using ::velkara::testing::Drain;
using ::velkara::testing::VectorStream;

TEST(ObservableInputStreamTest, ReportsTheEndOnceWithTheItemsHandedOut) {
  struct Case {
    const char* name;
    std::vector<absl::StatusOr<std::string>> source;
    std::vector<std::string> read;
    std::vector<std::string> reported;
    std::vector<std::string> events;
  };
  // An error is not an item, so the error case reports only "a"; an empty source ends without a
  // FirstItem event.
  const Case kCases[] = {
      {"empty", {}, {}, {}, {"1. Start", "3. LastItem"}},
      {"two items",
       {"a", "b"},
       {"a", "b"},
       {"a", "b"},
       {"1. Start", "2. FirstItem", "3. LastItem"}},
      {"error after one item",
       {"a", absl::InternalError("cut")},
       {"a", "error:cut"},
       {"a"},
       {"1. Start", "2. FirstItem", "3. LastItem"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SpanRecorder recorder;
    int calls = 0;
    std::vector<std::string> reported;
    {
      // While the recorder lives, GraphTracer is its in-memory tracer, so the span's end shows up
      // in Ended.
      auto span = GraphTracer()->StartSpan("observed");
      ObservableInputStream<std::string> stream(
          std::make_shared<VectorStream<std::string>>(c.source),
          [&](const std::vector<std::string>& items) {
            ++calls;
            reported = items;
          },
          span);
      // Draining reaches HasNext false, which reports the end; the three calls after it must
      // change nothing.
      EXPECT_EQ(Drain(stream), c.read);
      // Asking again after the end, or reading past it, reports nothing more.
      EXPECT_FALSE(stream.HasNext());
      EXPECT_FALSE(stream.Read().ok());
      stream.NotifyEndOfStreamIfNotNotified();
      EXPECT_TRUE(stream.GetMetadata().is_null());
    }
    // Checked after the stream's scope, so destruction is shown to add no call.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(reported, c.reported);
    std::vector<testing::SpanData> spans = recorder.Ended("observed");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(SpanRecorder::EventNames(spans[0]), c.events);
  }
}

TEST(ObservableInputStreamTest, DoesNotForwardMetadataAndWorksWithoutSpanOrCallback) {
  auto source = std::make_shared<VectorStream<std::string>>(
      std::vector<absl::StatusOr<std::string>>{"x"}, nlohmann::json{{"tokens", 1}});
  // nullptr selects the overload without a callback; the source's {"tokens": 1} metadata must
  // still not come through.
  ObservableInputStream<std::string> stream(source, nullptr, nullptr);
  EXPECT_TRUE(stream.GetMetadata().is_null());
  EXPECT_THAT(Drain(stream), ElementsAre("x"));
}

TEST(ObservableInputStreamTest, DroppedBeforeItsEndReportsNothing) {
  int calls = 0;
  {
    ObservableInputStream<std::string> stream(
        std::make_shared<VectorStream<std::string>>(
            std::vector<absl::StatusOr<std::string>>{"a", "b"}),
        [&](const std::vector<std::string>&) { ++calls; }, nullptr);
    // One item is read and the end is never reached, so leaving the scope must not call the
    // callback.
    ASSERT_TRUE(stream.Read().ok());
  }
  EXPECT_EQ(calls, 0);
}

// A stream that runs for hours must not grow with what it handed out: an item is kept only while
// an end callback that takes the items is still to be called.
TEST(ObservableInputStreamTest, KeepsItemsOnlyForACallbackThatTakesThem) {
  using Item = std::shared_ptr<BaseData>;
  struct Case {
    const char* name;
    bool callback_takes_items;
    long held_while_open;  // References to the item once the reader dropped its own.
  };
  // With a callback that takes items, the observer holds a third reference until the end.
  const Case kCases[] = {{"callback takes items", true, 3}, {"callback without items", false, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Item item = std::make_shared<Text>("t");
    int calls = 0;
    size_t reported = 0;
    auto source = std::make_shared<VectorStream<Item>>(std::vector<absl::StatusOr<Item>>{item});
    std::unique_ptr<ObservableInputStream<Item>> stream;
    if (c.callback_takes_items) {
      stream = std::make_unique<ObservableInputStream<Item>>(
          source,
          [&](const std::vector<Item>& items) {
            ++calls;
            reported = items.size();
          },
          nullptr);
    } else {
      stream = std::make_unique<ObservableInputStream<Item>>(
          source, [&] { ++calls; }, nullptr);
    }
    ASSERT_TRUE(stream->Read().ok());
    // The test's own reference and the source's, plus the observer's copy if it keeps one.
    EXPECT_EQ(item.use_count(), c.held_while_open);
    // HasNext false reports the end; the kept copy is swapped out and freed after the callback, so
    // the count falls back to 2.
    EXPECT_FALSE(stream->HasNext());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(reported, c.callback_takes_items ? 1u : 0u);
    // Reported, the items are let go.
    EXPECT_EQ(item.use_count(), 2);
  }
}

}  // namespace
}  // namespace velkara::graphs::telemetry

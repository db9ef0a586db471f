/*
 * Tests `RegisterCompletionCallbackForData` with in-memory streams. Plain values pass through
 * untouched and complete at once, and an empty list never calls back. Streams complete only when
 * the returned wrapper is read to its end, with an "OutputDataStream" span under the given parent;
 * reading the original does not count. A stream of the other element type counts as a plain value,
 * and a data-value stream yields its items' texts.
 */
#include "graphs/telemetry/instrumented_data_stream.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "graphs/schema/data_stream.h"
#include "graphs/telemetry/span_recorder_for_testing.h"
#include "gtest/gtest.h"
#include "library/core/blocking_stream.h"
#include "tests/support/vector_stream.h"

namespace velkara::graphs::telemetry {
namespace {

using graphs::testing::SpanRecorder;
using ::testing::ElementsAre;
using ::velkara::testing::Drain;
using ::velkara::testing::VectorStream;

std::shared_ptr<DataStream<std::string>> TextStream(
    std::vector<absl::StatusOr<std::string>> items) {
  // Each test drains these streams and expects exactly the given items back.
  return std::make_shared<DataStream<std::string>>(
      std::make_shared<VectorStream<std::string>>(std::move(items)));
}

// Collects what the callback receives, and how often it runs.
struct Received {
  int calls = 0;
  std::vector<std::string> texts;
  CompletionCallback Callback() {
    // The callback captures `this`, so the `Received` must outlive every returned stream. The
    // views are copied into strings because they refer to the collection's texts only during the
    // call.
    return [this](const std::vector<std::string_view>& views) {
      ++calls;
      texts.assign(views.begin(), views.end());
    };
  }
};

TEST(RegisterCompletionCallbackForDataTest, PlainValuesCompleteAtOnce) {
  Received received;
  std::vector<std::shared_ptr<BaseData>> values = {
      std::make_shared<Text>("a"), std::make_shared<Text>("b"), std::make_shared<Text>("c")};
  std::vector<std::shared_ptr<BaseData>> result =
      RegisterCompletionCallbackForData<std::string>(values, received.Callback(), nullptr);
  EXPECT_EQ(result, values);  // The very same pointers.
  EXPECT_EQ(received.calls, 1);
  EXPECT_THAT(received.texts, ElementsAre("a", "b", "c"));
}

TEST(RegisterCompletionCallbackForDataTest, EmptyListNeverCalls) {
  Received received;
  EXPECT_TRUE(
      RegisterCompletionCallbackForData<std::string>({}, received.Callback(), nullptr).empty());
  EXPECT_EQ(received.calls, 0);
}

TEST(RegisterCompletionCallbackForDataTest, StreamsCompleteWhenReadToTheirEnd) {
  SpanRecorder recorder;
  auto parent = GraphTracer()->StartSpan("parent");
  Received received;
  std::shared_ptr<BaseData> stream = TextStream({"x", "y"});
  std::vector<std::shared_ptr<BaseData>> result = RegisterCompletionCallbackForData<std::string>(
      {std::make_shared<Text>("plain"), stream}, received.Callback(), parent);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_NE(result[1], stream);
  // The plain value completed at once, but the stream has not been read, so the callback still
  // waits.
  EXPECT_EQ(received.calls, 0);

  auto observed = std::dynamic_pointer_cast<DataStream<std::string>>(result[1]);
  ASSERT_NE(observed, nullptr);
  EXPECT_THAT(Drain(*observed->stream()), ElementsAre("x", "y"));
  EXPECT_EQ(received.calls, 1);
  // The plain text comes first because it completed inside the call, before the stream's items
  // were read.
  EXPECT_THAT(received.texts, ElementsAre("plain", "x", "y"));

  std::vector<testing::SpanData> spans = recorder.Ended("OutputDataStream");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(SpanRecorder::StringAttribute(spans[0], "service"), "graph.DataStream");
  // The stream span is a child of the span passed in, through the parent context set in
  // `StartSpanOptions`.
  EXPECT_EQ(spans[0].parent_span_id, parent->GetContext().span_id());
  EXPECT_THAT(SpanRecorder::EventNames(spans[0]),
              ElementsAre("1. Start", "2. FirstItem", "3. LastItem"));
}

// The original stream and other consumers' clones are not observed, and not consumed.
TEST(RegisterCompletionCallbackForDataTest, OnlyTheReturnedStreamIsObserved) {
  Received received;
  auto stream = TextStream({"x"});
  std::vector<std::shared_ptr<BaseData>> result =
      RegisterCompletionCallbackForData<std::string>({stream}, received.Callback(), nullptr);
  // Draining the original stream reads nothing through the observer, and the returned clone still
  // yields its item afterwards.
  EXPECT_THAT(Drain(*stream->stream()), ElementsAre("x"));
  EXPECT_EQ(received.calls, 0);
  auto observed = std::dynamic_pointer_cast<DataStream<std::string>>(result[0]);
  EXPECT_THAT(Drain(*observed->stream()), ElementsAre("x"));
  EXPECT_EQ(received.calls, 1);
}

// A stream of another element type counts as a plain value.
TEST(RegisterCompletionCallbackForDataTest, OtherStreamKindsArePlainValues) {
  Received received;
  auto values = std::make_shared<DataStream<std::shared_ptr<BaseData>>>(
      std::make_shared<library::BlockingStream<std::shared_ptr<BaseData>>>());
  std::vector<std::shared_ptr<BaseData>> result =
      RegisterCompletionCallbackForData<std::string>({values}, received.Callback(), nullptr);
  EXPECT_EQ(result[0], values);
  EXPECT_EQ(received.calls, 1);
  EXPECT_THAT(received.texts, ElementsAre(""));
}

TEST(RegisterCompletionCallbackForDataTest, DataValueStreamsUseTheItemTexts) {
  Received received;
  auto source = std::make_shared<library::BlockingStream<std::shared_ptr<BaseData>>>();
  source->Write(std::make_shared<Text>("one"));
  source->Write(std::make_shared<Json>(nlohmann::json{{"k", 1}}));
  // The source is filled and closed before wrapping, so the read loop below ends instead of
  // waiting for more items.
  source->Close();
  auto values = std::make_shared<DataStream<std::shared_ptr<BaseData>>>(source);
  std::vector<std::shared_ptr<BaseData>> result =
      RegisterCompletionCallbackForData<std::shared_ptr<BaseData>>({values}, received.Callback(),
                                                                   nullptr);
  auto observed = std::dynamic_pointer_cast<DataStream<std::shared_ptr<BaseData>>>(result[0]);
  ASSERT_NE(observed, nullptr);
  while (observed->stream()->HasNext()) ASSERT_TRUE(observed->stream()->Read().ok());
  ASSERT_EQ(received.calls, 1);
  EXPECT_THAT(received.texts, ElementsAre("one", Json(nlohmann::json{{"k", 1}}).ToString()));
}

}  // namespace
}  // namespace velkara::graphs::telemetry

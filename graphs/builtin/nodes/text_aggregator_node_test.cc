/*
 * Tests the aggregator through the generic `Process`: on a `Text`, and on in-memory streams built
 * from lists of pieces and failures. The cases include an empty stream, a stream another reader
 * has already drained, a clone, and a failure in the middle. Inputs of the wrong type or count are
 * refused, and the free helper leaves values that are not streams untouched.
 */
#include "graphs/builtin/nodes/text_aggregator_node.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/vector_stream.h"

namespace velkara::graphs {
namespace {

using ::velkara::testing::Drain;
using ::velkara::testing::VectorStream;

// Each element is read in order, either as a piece or as a failed read.
std::shared_ptr<DataStream<std::string>> Stream(std::vector<absl::StatusOr<std::string>> pieces) {
  return std::make_shared<DataStream<std::string>>(
      std::make_shared<VectorStream<std::string>>(std::move(pieces)));
}

absl::StatusOr<std::string> Output(const Node& node, std::shared_ptr<BaseData> input) {
  absl::StatusOr<std::shared_ptr<BaseData>> out = node.Process({std::move(input)});
  if (!out.ok()) return out.status();
  // Reached only on success, so the result is assumed to be a `Text`.
  return std::dynamic_pointer_cast<Text>(*out)->value();
}

TEST(TextAggregatorNodeTest, JoinsTextsAndStreams) {
  auto node = TextAggregatorNode::Create("whole", std::nullopt).value();
  EXPECT_EQ(Output(*node, std::make_shared<Text>("abc")).value(), "abc");
  EXPECT_EQ(Output(*node, Stream({"Hel", "lo"})).value(), "Hello");
  // An empty stream gives an empty text, not an error.
  EXPECT_EQ(Output(*node, Stream({})).value(), "");

  // A stream another consumer has already read to its end gives the whole text again.
  auto stream = Stream({"a", " b", " c"});
  // Drains the stream through another reader first; the node must still see every piece from the
  // first one.
  EXPECT_THAT(Drain(*stream->stream()), ::testing::ElementsAre("a", " b", " c"));
  EXPECT_EQ(Output(*node, stream).value(), "a b c");
  EXPECT_EQ(Output(*node, stream->Clone()).value(), "a b c");

  // The failure in the middle ends the join, and its status is the result, unchanged.
  EXPECT_EQ(Output(*node, Stream({"a", absl::DataLossError("Cut off."), "c"})).status(),
            absl::DataLossError("Cut off."));
}

TEST(TextAggregatorNodeTest, RejectsOtherInputs) {
  auto node = TextAggregatorNode::Create("whole", std::nullopt).value();
  EXPECT_EQ(
      Output(*node,
             std::make_shared<ChatMessages>(std::vector<std::map<std::string, std::string>>{}))
          .status(),
      absl::InvalidArgumentError("Input type mismatch or missing required input for node: whole"));
  EXPECT_EQ(node->Process({std::make_shared<Text>("a"), std::make_shared<Text>("b")}).status(),
            absl::InvalidArgumentError("Too many inputs for node: whole. Expected at most 1"));
  EXPECT_EQ(node->Process(std::shared_ptr<std::variant<Text, DataStream<std::string>>>()).status(),
            absl::InvalidArgumentError("No input data provided"));
}

TEST(TextAggregatorNodeTest, AggregateTextDataStreamLeavesOtherValuesAlone) {
  std::shared_ptr<BaseData> text = std::make_shared<Text>("x");
  // The same pointer comes back, not a copy.
  EXPECT_EQ(AggregateTextDataStream(text), text);
  EXPECT_EQ(AggregateTextDataStream(nullptr), nullptr);
  auto error = std::dynamic_pointer_cast<Error>(
      AggregateTextDataStream(Stream({absl::InternalError("boom")})));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->status(), absl::InternalError("boom"));
}

}  // namespace
}  // namespace velkara::graphs

/*
 * Checks that the node ignores any inputs, including null entries and other data types, draws both
 * phrases of a two-phrase list about equally often, and refuses an empty phrase list at creation.
 */
#include "graphs/builtin/nodes/random_canned_text_node.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "graphs/schema/data_stream.h"
#include "gtest/gtest.h"

namespace velkara::graphs {
namespace {

std::shared_ptr<RandomCannedTextNode> MakeCannedNode(std::vector<std::string> phrases) {
  RandomCannedTextNodeExecutionConfig config;
  config.canned_phrases = std::move(phrases);
  return RandomCannedTextNode::Create("canned", config).value();
}

std::string Output(const Node& node, const std::vector<std::shared_ptr<BaseData>>& inputs) {
  // `value()` ends the test on a failed run, and `dynamic_pointer_cast` gives null for an output
  // that is not `Text`.
  return std::dynamic_pointer_cast<Text>(node.Process(inputs).value())->value();
}

TEST(RandomCannedTextNodeTest, AnswersWithAConfiguredPhraseWhateverTheInputs) {
  auto single = MakeCannedNode({"Only this."});
  const std::vector<std::vector<std::shared_ptr<BaseData>>> kInputs = {
      {},
      {std::make_shared<Text>("hi")},
      {std::make_shared<Json>(nullptr), nullptr,
       std::make_shared<ChatMessages>(std::vector<std::map<std::string, std::string>>{})}};
  for (const auto& inputs : kInputs) EXPECT_EQ(Output(*single, inputs), "Only this.");
  // An empty string is a valid phrase; only an empty list is refused.
  EXPECT_EQ(Output(*MakeCannedNode({""}), {}), "");
}

TEST(RandomCannedTextNodeTest, DrawsUniformly) {
  auto node = MakeCannedNode({"a", "b"});
  std::map<std::string, int> counts;
  constexpr int kRuns = 4000;
  for (int i = 0; i < kRuns; ++i) ++counts[Output(*node, {})];
  ASSERT_EQ(counts.size(), 2u);
  // Far outside any plausible deviation of a fair draw (about 16 standard deviations).
  EXPECT_GT(counts["a"], kRuns / 2 - 500);
  EXPECT_GT(counts["b"], kRuns / 2 - 500);
}

TEST(RandomCannedTextNodeTest, RefusesAnEmptyPhraseList) {
  EXPECT_EQ(RandomCannedTextNode::Create("canned", {}).status(),
            absl::InvalidArgumentError("Cannot create RandomCannedTextNode with empty phrases"));
}

}  // namespace
}  // namespace velkara::graphs

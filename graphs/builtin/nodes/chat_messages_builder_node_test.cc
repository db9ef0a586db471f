/*
 * Tests for ChatMessagesBuilderNode, which turns a configured list of messages into role/content
 * maps. Each message holds either literal text or a PromptTemplate rendered against a single Json
 * input. MakeMessagesNode creates a node from a message list, and Build runs it on one Json and
 * unwraps the ChatMessages result. The tests cover message order, reuse of compilers for equal
 * templates, more templates than the compiler cache holds, creation failures, and processing
 * failures, where no messages are returned at all.
 */
#include "graphs/builtin/nodes/chat_messages_builder_node.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velkara::graphs {
namespace {

using MessageList = std::vector<std::map<std::string, std::string>>;

// Calls value() on Create's result, so this helper is only for configurations expected to be
// valid.
std::shared_ptr<ChatMessagesBuilderNode> MakeMessagesNode(std::vector<Message> messages) {
  ChatMessagesBuilderNodeExecutionConfig config;
  config.messages = std::move(messages);
  return ChatMessagesBuilderNode::Create("messages", config).value();
}

// The Json is the node's only input. A failed Process status is passed back as is, and on success
// the result is assumed to be ChatMessages.
absl::StatusOr<MessageList> Build(const ChatMessagesBuilderNode& node, nlohmann::json input) {
  absl::StatusOr<std::shared_ptr<BaseData>> out = node.Process({std::make_shared<Json>(input)});
  if (!out.ok()) return out.status();
  return std::dynamic_pointer_cast<ChatMessages>(*out)->messages();
}

TEST(ChatMessagesBuilderNodeTest, BuildsTheMessagesInOrder) {
  // A role outside system/user and an empty literal content are both accepted. An empty template,
  // by contrast, is rejected at creation.
  auto node = MakeMessagesNode({{"system", std::string("You are terse.")},
                                {"user", PromptTemplate{"{{ name }} asks: {{ question }}"}},
                                {"Narrator", std::string("")}});
  // The extra key "unused" is ignored by rendering.
  absl::StatusOr<MessageList> messages =
      Build(*node, {{"name", "Ada"}, {"question", "Why?"}, {"unused", 1}});
  ASSERT_TRUE(messages.ok()) << messages.status();
  EXPECT_EQ(*messages, (MessageList{{{"role", "system"}, {"content", "You are terse."}},
                                    {{"role", "user"}, {"content", "Ada asks: Why?"}},
                                    {{"role", "Narrator"}, {"content", ""}}}));
}

TEST(ChatMessagesBuilderNodeTest, EqualTemplatesShareOneCompiler) {
  const std::string templ = "Q: {{ q }}";
  auto node = MakeMessagesNode({{"user", PromptTemplate{templ}}, {"user", PromptTemplate{templ}}});
  // Two lookups of the same template text give the same compiler pointer, so equal templates share
  // one compiled form.
  EXPECT_EQ(node->GetOrCreateCompiler(templ).value(), node->GetOrCreateCompiler(templ).value());
  absl::StatusOr<MessageList> messages = Build(*node, {{"q", "x"}});
  ASSERT_TRUE(messages.ok());
  EXPECT_EQ((*messages)[0].at("content"), "Q: x");
  EXPECT_EQ((*messages)[1].at("content"), "Q: x");
}

// More distinct templates than the cache holds: every run recompiles what was evicted and still
// renders every message right.
TEST(ChatMessagesBuilderNodeTest, MoreTemplatesThanTheCacheHolds) {
  std::vector<Message> config;
  MessageList expected;
  // Twelve distinct templates, each with its own prefix, so every rendered content is
  // distinguishable.
  for (int i = 0; i < 12; ++i) {
    config.push_back({"user", PromptTemplate{"#" + std::to_string(i) + " {{ v }}"}});
    expected.push_back({{"role", "user"}, {"content", "#" + std::to_string(i) + " ok"}});
  }
  auto node = MakeMessagesNode(config);
  // Three runs, so compilers evicted during one run must be recompiled in the next.
  for (int run = 0; run < 3; ++run) {
    absl::StatusOr<MessageList> messages = Build(*node, {{"v", "ok"}});
    ASSERT_TRUE(messages.ok()) << messages.status();
    EXPECT_EQ(*messages, expected);
  }
}

// Three cases: no messages, an empty template after a valid literal, and an unclosed tag. For the
// last only the code is checked, because the message comes from the template engine.
TEST(ChatMessagesBuilderNodeTest, CreateFailures) {
  ChatMessagesBuilderNodeExecutionConfig config;
  EXPECT_EQ(ChatMessagesBuilderNode::Create("messages", config).status(),
            absl::InvalidArgumentError("At least one message must be provided."));
  config.messages = {{"system", std::string("hi")}, {"user", PromptTemplate{""}}};
  EXPECT_EQ(ChatMessagesBuilderNode::Create("messages", config).status(),
            absl::InvalidArgumentError("Prompt template is empty!"));
  config.messages = {{"user", PromptTemplate{"{{ unclosed"}}};
  EXPECT_EQ(ChatMessagesBuilderNode::Create("messages", config).status().code(),
            absl::StatusCode::kInternal);
}

// The second template divides 1 by x. With x = 0 its rendering fails with Internal, and the whole
// Process fails even though the first message renders.
TEST(ChatMessagesBuilderNodeTest, ProcessFailuresReturnNoMessages) {
  auto node = MakeMessagesNode({{"user", PromptTemplate{"a {{ x }}"}},
                                {"user", PromptTemplate{"{{ 1 // x }}"}},
                                {"user", PromptTemplate{"c"}}});
  EXPECT_EQ(Build(*node, {{"x", 0}}).status().code(), absl::StatusCode::kInternal);
  EXPECT_TRUE(Build(*node, {{"x", 1}}).ok());

  // A JSON input that cannot supply variables is a status, not an exception.
  for (const nlohmann::json& input :
       {nlohmann::json("x"), nlohmann::json::array({1}), nlohmann::json(2.5)}) {
    absl::StatusOr<MessageList> out;
    EXPECT_NO_THROW(out = Build(*node, input));
    EXPECT_EQ(out.status().code(), absl::StatusCode::kInvalidArgument) << input.dump();
  }
  // Literal messages render nothing, so any input will do.
  auto literal = MakeMessagesNode({{"system", std::string("fixed")}});
  // A node with only literal messages accepts even a plain string as its Json input.
  EXPECT_EQ(Build(*literal, "x").value(),
            (MessageList{{{"role", "system"}, {"content", "fixed"}}}));

  // The same message covers both a wrong input type and an empty input list.
  const std::string mismatch = "Input type mismatch or missing required input for node: messages";
  EXPECT_EQ(node->Process({std::make_shared<Text>("x")}).status(),
            absl::InvalidArgumentError(mismatch));
  EXPECT_EQ(node->Process(std::vector<std::shared_ptr<BaseData>>{}).status(),
            absl::InvalidArgumentError(mismatch));
  auto json = std::make_shared<Json>(nullptr);
  // Two inputs exceed the maximum of one, even when both are the same Json.
  EXPECT_EQ(node->Process({json, json}).status(),
            absl::InvalidArgumentError("Too many inputs for node: messages. Expected at most 1"));
}

}  // namespace
}  // namespace velkara::graphs

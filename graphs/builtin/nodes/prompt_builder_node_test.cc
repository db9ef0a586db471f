/*
 * Checks the prompt builder node's rendering, its handling of null, empty-array and non-object
 * inputs, its failure statuses from creation and processing, its reuse of one compiled template
 * across threads, and the nesting limit it shares with the chat messages builder node.
 * `MakePromptNode` ends the test through `value()` if creation fails.
 */
#include "graphs/builtin/nodes/prompt_builder_node.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "graphs/builtin/nodes/chat_messages_builder_node.h"
#include "gtest/gtest.h"

namespace velkara::graphs {
namespace {

std::shared_ptr<PromptBuilderNode> MakePromptNode(const std::string& templ) {
  PromptBuilderNodeExecutionConfig config;
  config.prompt_template = templ;
  return PromptBuilderNode::Create("prompt", config).value();
}

TEST(PromptBuilderNodeTest, RendersTheInputMembers) {
  // The `if foods` guard drops the list when it is absent, and an undefined `name` renders empty,
  // so a null or empty-array input gives "Hello ".
  auto node = MakePromptNode("Hello {{ name }}{% if foods %}: {{ foods | join(', ') }}{% endif %}");
  struct Case {
    nlohmann::json input;
    std::string text;
  };
  const Case kCases[] = {
      {{{"name", "Ada"}}, "Hello Ada"},
      {{{"name", "Ada"}, {"foods", {"tea", "cake"}}}, "Hello Ada: tea, cake"},
      {nullptr, "Hello "},
      {nlohmann::json::array(), "Hello "},
  };
  for (const Case& c : kCases) {
    auto input = std::make_shared<Json>(c.input);
    absl::StatusOr<std::shared_ptr<BaseData>> out = node->Process({input});
    ASSERT_TRUE(out.ok()) << out.status();
    EXPECT_EQ(std::dynamic_pointer_cast<Text>(*out)->value(), c.text);
    // Rendering must leave the input JSON unchanged.
    EXPECT_EQ(input->value(), c.input);
  }
}

// A JSON input that cannot supply variables is refused with a status; nothing is thrown into the
// executor.
TEST(PromptBuilderNodeTest, InputThatIsNotAnObjectIsInvalidArgument) {
  auto node = MakePromptNode("Hello {{ name }}");
  // A string, a number, a boolean and a non-empty array; the empty array is accepted in the test
  // above.
  for (const nlohmann::json& input : {nlohmann::json("Ada"), nlohmann::json(3),
                                      nlohmann::json(true), nlohmann::json::array({"Ada"})}) {
    SCOPED_TRACE(input.dump());
    absl::StatusOr<std::shared_ptr<BaseData>> out;
    EXPECT_NO_THROW(out = node->Process({std::make_shared<Json>(input)}));
    EXPECT_EQ(out.status().code(), absl::StatusCode::kInvalidArgument);
  }
}

TEST(PromptBuilderNodeTest, CreateAndProcessFailures) {
  PromptBuilderNodeExecutionConfig config;
  EXPECT_EQ(PromptBuilderNode::Create("prompt", config).status(),
            absl::InvalidArgumentError("Prompt template must not be empty."));
  // This template does not compile, so `Create` fails with Internal.
  config.prompt_template = "{% for %}";
  EXPECT_EQ(PromptBuilderNode::Create("prompt", config).status().code(),
            absl::StatusCode::kInternal);

  // It compiles but fails at render: with n = 0 the division fails, and `Process` returns
  // Internal.
  auto node = MakePromptNode("{{ 1 // n }}");
  EXPECT_EQ(node->Process({std::make_shared<Json>(nlohmann::json{{"n", 0}})}).status().code(),
            absl::StatusCode::kInternal);

  const std::string mismatch = "Input type mismatch or missing required input for node: prompt";
  // A `Text` is the wrong type, an empty vector is a missing input, and two inputs exceed the
  // node's single one.
  EXPECT_EQ(node->Process({std::make_shared<Text>("x")}).status(),
            absl::InvalidArgumentError(mismatch));
  EXPECT_EQ(node->Process(std::vector<std::shared_ptr<BaseData>>{}).status(),
            absl::InvalidArgumentError(mismatch));
  auto json = std::make_shared<Json>(nullptr);
  EXPECT_EQ(node->Process({json, json}).status(),
            absl::InvalidArgumentError("Too many inputs for node: prompt. Expected at most 1"));
}

TEST(PromptBuilderNodeTest, ConcurrentRunsShareTheCompiledTemplate) {
  auto node = MakePromptNode("n={{ n }}");
  // Taken before the threads start, so the pointer can be compared after they finish.
  auto compiler = node->GetOrCreateCompiler().value();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // Each render has a distinct value t * 1000 + i (thread 3, run 7 gives "n=3007"), unique since
    // i stays below 1000, so a render that picked up another thread's variables counts as wrong.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        auto out = node->Process({std::make_shared<Json>(nlohmann::json{{"n", t * 1000 + i}})});
        if (!out.ok() ||
            std::static_pointer_cast<Text>(*out)->value() != "n=" + std::to_string(t * 1000 + i)) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(node->GetOrCreateCompiler().value(), compiler);  // Compiled once, by Create.
}

// {"x": [[...[1]...]]} with `levels` levels in all, built by moves: copying recurses per level.
nlohmann::json NestedInput(int levels) {
  // The loop wraps `levels - 1` arrays around the 1 and the object adds one more level: for 3
  // levels, 1 becomes [1], then [[1]], then {"x": [[1]]}.
  nlohmann::json deep = 1;
  for (int i = 1; i < levels; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  nlohmann::json input = nlohmann::json::object();
  input["x"] = std::move(deep);
  return input;
}

TEST(TemplateVariablesTest, InputsNestedPastTheLimitAreRefusedBeforeConversion) {
  // Both nodes that render their input; the conversion of an input for the template engine
  // recurses once per level and would exhaust the worker's stack.
  ChatMessagesBuilderNodeExecutionConfig messages_config;
  messages_config.messages = {{"user", PromptTemplate{"{{ x is defined }}"}}};
  const std::shared_ptr<Node> nodes[] = {
      MakePromptNode("{{ x is defined }}"),
      ChatMessagesBuilderNode::Create("messages", messages_config).value()};
  struct Case {
    int levels;
    bool ok;
  };
  for (const std::shared_ptr<Node>& node : nodes) {
    // 256 is the deepest accepted; 257 is one past it, and 200000 checks that refusal happens
    // before the conversion would recurse that deep.
    for (const Case& c : {Case{256, true}, Case{257, false}, Case{200000, false}}) {
      SCOPED_TRACE(node->id() + " " + std::to_string(c.levels));
      absl::StatusOr<std::shared_ptr<BaseData>> out =
          node->Process({std::make_shared<Json>(NestedInput(c.levels))});
      if (c.ok) {
        EXPECT_TRUE(out.ok()) << out.status();
      } else {
        EXPECT_EQ(out.status(),
                  absl::InvalidArgumentError(
                      "Template input nests objects and arrays more than 256 levels deep."));
      }
    }
  }
}

}  // namespace
}  // namespace velkara::graphs

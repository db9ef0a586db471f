/*
 * Tests LLMCompletionNode against the remote LLM protocol, served by a loopback HTTP server. The
 * fixture points the client at that server through the VELKARA_HTTP_ENDPOINT environment variable,
 * and by default the server answers with two completion lines, "Once" and " upon". The cases check
 * that the stream flag chooses a DataStream or a Text holding the same joined text, and that
 * Create returns factory failures unchanged. They also check that a routed node reports token
 * metrics under the routing model id and the node id, and that bad inputs fail before any request
 * is sent.
 */
#include "graphs/builtin/nodes/llm_completion_node.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "graphs/schema/data_stream.h"
#include "graphs/telemetry/llm_metrics_recorder_for_testing.h"
#include "gtest/gtest.h"
#include "tests/fakes/loopback_http_server.h"
#include "tests/support/vector_stream.h"

namespace velkara::graphs {
namespace {

using graphs::testing::LLMMetricsRecorder;
using ::testing::HasSubstr;
using velkara::testing::CompletionTextLine;
using velkara::testing::LoopbackHttpServer;
using velkara::testing::NdjsonReply;

// The completion node on the remote LLM protocol, served by a loopback HTTP server.
class LLMCompletionNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = LoopbackHttpServer::Create();
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = *std::move(server);
    // Any request without a queued reply gets this one, so every generation yields the pieces
    // "Once" and " upon".
    server_->SetDefault(NdjsonReply({CompletionTextLine("Once"), CompletionTextLine(" upon")}));
    // SetUp runs before each test body, so every node created in a test sends its requests to this
    // server; TearDown removes the variable again.
    ASSERT_EQ(setenv("VELKARA_HTTP_ENDPOINT", server_->url().c_str(), 1), 0);
  }
  void TearDown() override { unsetenv("VELKARA_HTTP_ENDPOINT"); }

  static RemoteLLMConfig Remote() {
    RemoteLLMConfig remote;
    remote.provider = "velkara";
    remote.model_name = "story-model";
    remote.api_key = "key";
    return remote;
  }

  std::unique_ptr<LoopbackHttpServer> server_;
};

TEST_F(LLMCompletionNodeTest, OutputFormFollowsTheStreamSetting) {
  // Each pass creates a fresh node and sends one prompt, so after both passes the server has
  // recorded exactly 2 requests.
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream);
    LLMCompletionNodeExecutionConfig config;
    config.stream = stream;
    auto node = LLMCompletionNode::Create("complete", LLMCreationConfig(Remote()), config).value();
    absl::StatusOr<std::shared_ptr<BaseData>> out =
        node->Process({std::make_shared<Text>("Tell me a story")});
    ASSERT_TRUE(out.ok()) << out.status();
    std::string text;
    if (stream) {
      auto data = std::dynamic_pointer_cast<DataStream<std::string>>(*out);
      ASSERT_NE(data, nullptr);
      // Drain reads the stream to its end; joining "Once" and " upon" gives the same "Once upon"
      // that the Text form holds.
      for (const std::string& piece : velkara::testing::Drain(*data->stream())) text += piece;
    } else {
      auto whole = std::dynamic_pointer_cast<Text>(*out);
      ASSERT_NE(whole, nullptr);
      text = whole->value();
    }
    EXPECT_EQ(text, "Once upon");
  }
  ASSERT_EQ(server_->requests().size(), 2u);
  EXPECT_THAT(server_->requests()[0].body, HasSubstr("Tell me a story"));
}

TEST_F(LLMCompletionNodeTest, FactoryErrorsAreReturnedVerbatim) {
  RemoteLLMConfig no_model = Remote();
  no_model.model_name.clear();
  no_model.api_key.clear();
  LocalLLMConfig no_directory;
  no_directory.model_path = ::testing::TempDir() + "/no_such_model_directory";
  struct Case {
    LLMCompletionNodeCreationConfig creation;
    absl::StatusCode code;
    std::string message;
  };
  // Each case takes a different factory path: a remote config with no model name, an empty routing
  // list, and a local model directory that does not exist. Create must return exactly the
  // factory's code and message.
  const Case kCases[] = {
      {LLMCreationConfig(no_model), absl::StatusCode::kInvalidArgument,
       "Model name is not specified!"},
      {std::vector<LLMRoutingConfig>{}, absl::StatusCode::kInvalidArgument,
       "LLM routing configuration must contain at least one model configuration."},
      {LLMCreationConfig(no_directory), absl::StatusCode::kNotFound,
       "Failed to open file: " + no_directory.model_path + "/config.json"},
  };
  for (const Case& c : kCases) {
    absl::StatusOr<std::shared_ptr<LLMCompletionNode>> node =
        LLMCompletionNode::Create("complete", c.creation, {});
    EXPECT_EQ(node.status(), absl::Status(c.code, c.message));
  }
}

TEST_F(LLMCompletionNodeTest, RoutedNodeReportsTheRoutingModelId) {
  LLMMetricsRecorder recorder;
  // The second line carries usage figures; the prompt-token metric must record promptTokens, 6,
  // exactly once.
  server_->SetDefault(
      NdjsonReply({CompletionTextLine("Hi"),
                   R"({"result":{"usage":{"promptTokens":6,"completionTokens":1}}})"}));
  LLMRoutingConfig member;
  member.llm_config = Remote();
  auto node =
      LLMCompletionNode::Create("complete", std::vector<LLMRoutingConfig>{member}, {}).value();
  EXPECT_EQ(std::dynamic_pointer_cast<Text>(node->Process({std::make_shared<Text>("Hey")}).value())
                ->value(),
            "Hi");
  std::vector<LLMMetricsRecorder::Point> points =
      recorder.Points("framework_llm_prompt_tokens_total");
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].value, 6u);
  EXPECT_EQ(*points[0].attributes.Find("model_id"),
            opentelemetry::common::AttributeValue("velkara-llm-routing"));
  EXPECT_EQ(*points[0].attributes.Find("node_id"),
            opentelemetry::common::AttributeValue("complete"));
}

TEST_F(LLMCompletionNodeTest, RejectsANullPromptAndOtherInputs) {
  auto node = LLMCompletionNode::Create("complete", LLMCreationConfig(Remote()), {}).value();
  EXPECT_EQ(node->Process(std::shared_ptr<Text>()).status(),
            absl::InvalidArgumentError("Null input for LLMCompletionNode"));
  // A Json input is rejected by the typed base before Process(Text) runs, and the generic mismatch
  // message names the node id.
  EXPECT_EQ(node->Process({std::make_shared<Json>(nullptr)}).status(),
            absl::InvalidArgumentError(
                "Input type mismatch or missing required input for node: complete"));
  // Neither rejected call reached the LLM, so the server recorded no request.
  EXPECT_EQ(server_->requests().size(), 0u);
}

}  // namespace
}  // namespace velkara::graphs

// A text agent graph on the executor, end to end: a chat-message builder feeding two LLM chat
// nodes, one on a tiny llama.cpp model and one on the remote LLM protocol served by a loopback HTTP
// server. The replies stream to the host, and the four LLM metrics of both nodes arrive at a real
// OTLP receiver, including those of generations made after a first report that ran before
// telemetry was configured.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "graphs/builtin/nodes/chat_messages_builder_node.h"
#include "graphs/builtin/nodes/llm_chat_node.h"
#include "graphs/builtin/nodes/text_chunking_node.h"
#include "graphs/executors/execution_id.h"
#include "graphs/executors/graph_executor_factory.h"
#include "graphs/graph.h"
#include "graphs/schema/data_stream.h"
#include "gtest/gtest.h"
#include "library/llm/llm_factory.h"
#include "library/telemetry/telemetry.h"
#include "tests/fakes/loopback_http_server.h"
#include "tests/support/otlp_receiver.h"
#include "tools/tiny_models/tiny_llm.h"

namespace velkara {
namespace {

using graphs::BaseData;
using graphs::DataStream;
using nlohmann::json;

const char* const kMetricNames[] = {
    "framework_llm_duration_total", "framework_llm_generation_tokens_total",
    "framework_llm_prompt_tokens_total", "framework_time_to_first_token"};

std::shared_ptr<const LLMInterface> MakeLLM(const LLMCreationConfig& config) {
  absl::StatusOr<std::unique_ptr<LLMInterface>> llm = LLMFactory().CreateLLM(config);
  EXPECT_TRUE(llm.ok()) << llm.status();
  return llm.ok() ? std::shared_ptr<const LLMInterface>(*std::move(llm)) : nullptr;
}

// question -> messages -> chat_local (end) and chat_remote -> sentences (end).
std::unique_ptr<graphs::ExecutorInterface> MakeAgent(std::shared_ptr<const LLMInterface> local,
                                                     std::shared_ptr<const LLMInterface> remote) {
  graphs::ChatMessagesBuilderNodeExecutionConfig messages_config;
  messages_config.messages = {{"system", std::string("Answer briefly.")},
                              {"user", graphs::PromptTemplate{"{{ question }}"}}};
  auto messages = graphs::ChatMessagesBuilderNode::Create("messages", messages_config).value();
  graphs::LLMChatNodeExecutionConfig chat_config;
  chat_config.text_generation_config.max_new_tokens = 12;
  chat_config.text_generation_config.max_prompt_length = 128;
  chat_config.text_generation_config.repetition_penalty = 1.0f;
  auto chat_local = graphs::LLMChatNode::Create("chat_local", local, true, chat_config).value();
  auto chat_remote = graphs::LLMChatNode::Create("chat_remote", remote, true, chat_config).value();
  auto sentences = graphs::TextChunkingNode::Create("sentences", std::nullopt).value();

  graphs::Graph graph("text_agent");
  graph.SetAsStart(messages);
  graph.SetAsEnd(chat_local);
  graph.AddNode(chat_remote);
  graph.SetAsEnd(sentences);
  graph.AddEdge(messages, chat_local);
  graph.AddEdge(messages, chat_remote);
  graph.AddEdge(chat_remote, sentences);
  auto executor = graphs::GraphExecutorFactory::Create(
      graph.Compile().value(), graphs::GraphExecutorConfig::WithFixedWorkers(3));
  executor->Start();
  return executor;
}

// Runs one execution and reads every streamed result to its end, each as one text.
std::vector<std::vector<std::string>> Ask(graphs::ExecutorInterface& executor,
                                          const std::string& question) {
  auto results = executor.Execute(std::make_shared<graphs::Json>(json{{"question", question}}),
                                  GenerateExecutionId());
  std::vector<std::vector<std::string>> streams;
  while (results->HasNext()) {
    absl::StatusOr<std::shared_ptr<BaseData>> result = results->Read();
    if (!result.ok()) break;
    auto stream = std::dynamic_pointer_cast<DataStream<std::string>>(*result);
    EXPECT_NE(stream, nullptr) << (*result)->ToString();
    if (stream == nullptr) continue;
    std::vector<std::string> pieces;
    auto reader = stream->stream();
    while (reader->HasNext()) {
      absl::StatusOr<std::string> piece = reader->Read();
      EXPECT_TRUE(piece.ok()) << piece.status();
      if (!piece.ok()) break;
      pieces.push_back(*piece);
    }
    streams.push_back(pieces);
  }
  return streams;
}

std::string Join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) out += piece;
  return out;
}

// An integer of the receiver's decoding: a number, or a 64-bit value split into "high" and "low".
uint64_t Integer(const json& value) {
  if (value.is_number()) return value.get<uint64_t>();
  if (value.is_object() && value.contains("low")) {
    return (static_cast<uint64_t>(value["high"].get<int64_t>()) << 32) |
           static_cast<uint32_t>(value["low"].get<int64_t>());
  }
  if (value.is_string()) return std::stoull(value.get<std::string>());
  return 0;
}

// The exported points of the LLM metrics: metric name -> node id -> (model id, last value).
struct Exported {
  std::map<std::string, std::map<std::string, std::pair<std::string, uint64_t>>> points;
};

Exported ExportedLLMMetrics(const std::vector<json>& items) {
  Exported out;
  for (const json& item : items) {
    if (item.value("signal", "") != "metrics") continue;
    for (const json& resource : item["data"].value("resourceMetrics", json::array())) {
      for (const json& scope : resource.value("scopeMetrics", json::array())) {
        for (const json& metric : scope.value("metrics", json::array())) {
          const std::string name = metric.value("name", "");
          const json* data = metric.contains("sum")         ? &metric["sum"]
                             : metric.contains("histogram") ? &metric["histogram"]
                                                            : nullptr;
          if (data == nullptr) continue;
          for (const json& point : data->value("dataPoints", json::array())) {
            const json& attributes = point["attributes"];
            if (attributes.value("service", "") != "llm") continue;
            EXPECT_EQ(attributes.value("method", ""), "generate_text");
            out.points[name][attributes.value("node_id", "")] = {
                attributes.value("model_id", ""),
                Integer(point.contains("asInt") ? point["asInt"] : point["sum"])};
          }
        }
      }
    }
  }
  return out;
}

TEST(LLMGraphTest, StreamsRepliesAndExportsTheLLMMetrics) {
  // Telemetry is set up once per process and cannot be configured again after its shutdown, so
  // the exports this test waits for can only happen in its first run (--gtest_repeat).
  static bool ran_before = false;
  if (ran_before) GTEST_SKIP() << "Telemetry was already configured and shut down in this process.";
  ran_before = true;
  const std::string dir = ::testing::TempDir() + "/llm_graph_test_" + std::to_string(getpid());
  absl::StatusOr<std::string> model_dir =
      testing::MakeTinyLlmDirectory(dir + "/tiny", testing::TinyLlmOptions{});
  ASSERT_TRUE(model_dir.ok()) << model_dir.status();

  auto http = testing::LoopbackHttpServer::Create();
  ASSERT_TRUE(http.ok()) << http.status();
  const std::vector<std::string> kReply = {"Hello there.", " The sea is calm", " today."};
  (*http)->SetDefault(
      testing::NdjsonReply({testing::ChatTextLine(kReply[0]), testing::ChatTextLine(kReply[1]),
                            testing::ChatTextLineWithUsage(kReply[2], 17, 3)}));
  ASSERT_EQ(setenv("VELKARA_HTTP_ENDPOINT", (*http)->url().c_str(), 1), 0);

  auto receiver = testing::OtlpReceiver::Start(VELKARA_NODE, VELKARA_OTLP_RECEIVER_SCRIPT,
                                               VELKARA_OTLP_RECEIVER_PACKAGE);
  ASSERT_TRUE(receiver.ok()) << receiver.status();

  LocalLLMConfig local_config;
  local_config.model_path = *model_dir;
  std::shared_ptr<const LLMInterface> local = MakeLLM(local_config);
  RemoteLLMConfig remote_config;
  remote_config.provider = "openai";
  remote_config.model_name = "remote-model";
  remote_config.api_key = "test-llm-key";
  std::shared_ptr<const LLMInterface> remote = MakeLLM(remote_config);
  ASSERT_NE(local, nullptr);
  ASSERT_NE(remote, nullptr);
  const std::string local_model = local->model_properties().model_id;
  const std::string remote_model = remote->model_properties().model_id;

  {
    std::unique_ptr<graphs::ExecutorInterface> executor = MakeAgent(local, remote);
    // A first generation before telemetry is configured: its metrics go nowhere, and must not
    // keep the later ones from being exported.
    EXPECT_EQ(Ask(*executor, "Are you there?").size(), 2u);

    ConfigureTelemetry(TelemetryConfigBuilder()
                           .SetServiceName("llm_graph_test")
                           .SetExporterType(ExporterType::kRemote)
                           .SetEndpoint((*receiver)->endpoint())
                           .SetApiKey("test-telemetry-key")
                           .Build());
    for (int i = 0; i < 2; ++i) {
      std::vector<std::vector<std::string>> streams = Ask(*executor, "How is the sea?");
      ASSERT_EQ(streams.size(), 2u);
      // One result is the local model's token stream, the other the remote reply in sentences.
      const bool remote_first = Join(streams[0]) == Join(kReply);
      const std::vector<std::string>& sentences = streams[remote_first ? 0 : 1];
      const std::vector<std::string>& tokens = streams[remote_first ? 1 : 0];
      EXPECT_EQ(Join(sentences), Join(kReply));
      EXPECT_GE(sentences.size(), 2u);
      EXPECT_FALSE(tokens.empty());
    }
    executor->Stop();
  }
  ShutdownTelemetry();  // Flushes the metrics.

  Exported exported;
  const bool arrived = (*receiver)->WaitFor([&](const std::vector<json>& items) {
    exported = ExportedLLMMetrics(items);
    for (const char* name : kMetricNames) {
      if (exported.points[name].size() < 2) return false;
    }
    return true;
  });
  ASSERT_TRUE(arrived) << json((*receiver)->Received("metrics")).dump();
  for (const char* name : kMetricNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(exported.points[name]["chat_local"].first, local_model);
    EXPECT_EQ(exported.points[name]["chat_remote"].first, remote_model);
  }
  // Two remote generations after the set-up, 17 prompt tokens and 3 generated tokens each.
  EXPECT_EQ(exported.points["framework_llm_prompt_tokens_total"]["chat_remote"].second, 34u);
  EXPECT_EQ(exported.points["framework_llm_generation_tokens_total"]["chat_remote"].second, 6u);
  EXPECT_GT(exported.points["framework_llm_generation_tokens_total"]["chat_local"].second, 0u);

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace velkara

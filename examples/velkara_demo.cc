// A host program that runs a small conversational pipeline on the graph executor:
//
//   request (Text) -> prompt -> reply (a token stream, also sent to the host) -> sentences (end)
//
// The reply node stands in for an LLM: it streams a reply token by token. Its stream fans out to
// the host, which prints tokens as they arrive, and to a sentence splitter, whose result ends the
// execution. The program prints the graph in Graphviz form, runs several requests at once on their
// own host threads, cancels one of them mid-reply, and exits.
//
// Usage: velkara_demo [request ...]
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_split.h"
#include "graphs/executors/execution_id.h"
#include "graphs/executors/graph_executor_factory.h"
#include "graphs/graph.h"
#include "graphs/internal/graphviz.h"
#include "graphs/node.h"
#include "graphs/schema/data_stream.h"
#include "library/common/logging.h"

namespace {

using velkara::InputStream;
using velkara::graphs::BaseData;
using velkara::graphs::DataStream;
using velkara::graphs::Json;
using velkara::graphs::NodeExecutionConfig;
using velkara::graphs::Text;
using velkara::graphs::TypedNode;

// Serialises the host threads' terminal output.
std::mutex output_mutex;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(output_mutex);
  std::cout << line << std::endl;
}

// Yields the words of a text one by one, taking a little time per word as a model would.
class TokenGenerator : public InputStream<std::string> {
 public:
  explicit TokenGenerator(const std::string& text) {
    for (absl::string_view word : absl::StrSplit(text, ' ', absl::SkipEmpty())) {
      tokens_.push_back((tokens_.empty() ? "" : " ") + std::string(word));
    }
  }
  bool HasNext() override { return next_ < tokens_.size(); }
  absl::StatusOr<std::string> Read() override {
    if (next_ >= tokens_.size()) return absl::OutOfRangeError("End of reply.");
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    return tokens_[next_++];
  }

 private:
  std::vector<std::string> tokens_;
  size_t next_ = 0;
};

// Turns the caller's request into the prompt of the reply node.
class PromptNode : public TypedNode<Text, Text> {
 public:
  PromptNode() : TypedNode("prompt", std::nullopt) {}
  using TypedNode::Process;
  absl::StatusOr<std::shared_ptr<Text>> Process(
      const std::shared_ptr<Text>& request) const override {
    if (request->value().empty()) return absl::InvalidArgumentError("The request is empty.");
    return std::make_shared<Text>(request->value());
  }
};

// Streams a reply to the prompt, token by token; reports its stream to the host.
class ReplyNode : public TypedNode<DataStream<std::string>, Text> {
 public:
  ReplyNode() : TypedNode("reply", ReportToClient()) {}
  using TypedNode::Process;
  absl::StatusOr<std::shared_ptr<DataStream<std::string>>> Process(
      const std::shared_ptr<Text>& prompt) const override {
    const std::string reply = "You asked: \"" + prompt->value() +
                              "\". That is a fine question. I am a tiny demo agent, and every "
                              "word you read was streamed through the graph executor. Ask me "
                              "anything else!";
    return std::make_shared<DataStream<std::string>>(std::make_shared<TokenGenerator>(reply));
  }

 private:
  static NodeExecutionConfig ReportToClient() {
    NodeExecutionConfig config;
    config.report_to_client = true;
    return config;
  }
};

// Reads its own replay of the reply and cuts it into sentences.
class SentenceNode : public TypedNode<Json, DataStream<std::string>> {
 public:
  SentenceNode() : TypedNode("sentences", std::nullopt) {}
  using TypedNode::Process;
  absl::StatusOr<std::shared_ptr<Json>> Process(
      const std::shared_ptr<DataStream<std::string>>& reply) const override {
    nlohmann::json sentences = nlohmann::json::array();
    std::string current;
    std::shared_ptr<InputStream<std::string>> tokens = reply->stream();
    while (tokens->HasNext()) {
      absl::StatusOr<std::string> token = tokens->Read();
      if (!token.ok()) return token.status();
      current += *token;
      const char last = current.empty() ? '\0' : current.back();
      if (last == '.' || last == '!' || last == '?') {
        sentences.push_back(current.substr(current.find_first_not_of(' ')));
        current.clear();
      }
    }
    if (current.find_first_not_of(' ') != std::string::npos) {
      sentences.push_back(current.substr(current.find_first_not_of(' ')));
    }
    return std::make_shared<Json>(nlohmann::json{{"sentences", sentences}});
  }
};

// Runs one request and prints its results as they arrive. With `cancel_after` > 0 the request is
// cancelled once that many tokens have been read.
void RunRequest(velkara::graphs::ExecutorInterface& executor, const std::string& tag,
                const std::string& request, int cancel_after) {
  const std::string id = velkara::GenerateExecutionId();
  Print(tag + " execute " + id + ": " + request);
  std::shared_ptr<InputStream<std::shared_ptr<BaseData>>> results =
      executor.Execute(std::make_shared<Text>(request), id);
  while (results->HasNext()) {
    absl::StatusOr<std::shared_ptr<BaseData>> result = results->Read();
    if (!result.ok()) break;
    auto tokens = std::dynamic_pointer_cast<DataStream<std::string>>(*result);
    if (tokens == nullptr) {
      Print(tag + " result: " + (*result)->ToString());
      continue;
    }
    std::shared_ptr<InputStream<std::string>> reader = tokens->stream();
    int read = 0;
    while (reader->HasNext()) {
      absl::StatusOr<std::string> token = reader->Read();
      if (!token.ok()) break;
      Print(tag + " token " + std::to_string(++read) + ": '" + *token + "'");
      if (read == cancel_after) {
        Print(tag + " cancelling the execution");
        executor.CancelExecution(id);
        break;
      }
    }
  }
  Print(tag + " result stream ended");
}

}  // namespace

int main(int argc, char** argv) {
  velkara::InitLogging(std::nullopt);

  auto prompt = std::make_shared<PromptNode>();
  auto reply = std::make_shared<ReplyNode>();
  auto sentences = std::make_shared<SentenceNode>();
  velkara::graphs::Graph graph("demo_agent");
  graph.SetAsStart(prompt);
  graph.AddNode(reply);
  graph.SetAsEnd(sentences);
  graph.AddEdge(prompt, reply);
  graph.AddEdge(reply, sentences);
  absl::StatusOr<std::unique_ptr<velkara::graphs::CompiledGraph>> compiled = graph.Compile();
  if (!compiled.ok()) {
    std::cerr << "compile failed: " << compiled.status() << "\n";
    return 1;
  }
  const velkara::graphs::CompiledGraph& view = **compiled;
  absl::flat_hash_map<std::string, std::vector<velkara::graphs::Edge>> edges;
  for (const auto& [node_id, node] : view.Nodes()) {
    if (!view.Edges(node_id).empty()) edges[node_id] = view.Edges(node_id);
  }
  std::cout << velkara::graphs::graphviz_internal::BuildDotText(
                   view.id(), view.Nodes(), view.StartNodes(), view.EndNodes(), edges)
            << "\n";

  std::unique_ptr<velkara::graphs::ExecutorInterface> executor =
      velkara::graphs::GraphExecutorFactory::Create(
          *std::move(compiled), velkara::graphs::GraphExecutorConfig::WithFixedWorkers(4));
  executor->Start();

  std::vector<std::string> requests = {"What is the weather like?", "Tell me a story.",
                                       "Who are you?", ""};
  if (argc > 1) requests.assign(argv + 1, argv + argc);
  std::vector<std::thread> hosts;
  for (size_t i = 0; i < requests.size(); ++i) {
    // The second request is cancelled after its third token.
    const int cancel_after = i == 1 ? 3 : 0;
    hosts.emplace_back([&executor, &requests, i, cancel_after] {
      RunRequest(*executor, "[" + std::to_string(i + 1) + "]", requests[i], cancel_after);
    });
  }
  for (std::thread& host : hosts) host.join();
  executor->Stop();
  return 0;
}

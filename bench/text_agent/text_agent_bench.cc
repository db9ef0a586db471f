// A thousand conversations in one process: the text agent graph (messages -> remote chat ->
// sentences) with 1, 10, 100 and 1,000 conversations in flight against a loopback HTTP LLM that
// streams 40 tokens 20 ms apart (the first sentence is known to end with the 9th), beside a plain
// program doing the same HTTP requests in the same run: one thread driving one libcurl multi handle
// and a minimal pool of 4 workers that cut the reply lines, parse them and find the first sentence.
//
// Both sides are read by the same 4 host threads: each reads the first sentence of each of its
// conversations in turn (timed from the moment the conversations were started), then reads every
// conversation to its end. Per round, the executor and the plain program are each made new, and
// the figures are what the round added: threads (peak), resident memory and heap in use (peak,
// per conversation); time to first sentence at the host, median and 99th percentile. Goals:
// threads constant from 10 to 1,000; p99_ratio (ours / plain) <= 1.5. Rounds alternate which side
// goes first.
//
// The server runs in a child process forked before this process starts a thread, so that its
// thread per connection is not counted.
//
// A round outlasts the default minimum time, so each count runs one round; more rounds with
// --benchmark_min_time=<seconds>. One count: --benchmark_filter=Conversations/100/
#include <curl/curl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/conversation_rounds.h"
#include "bench/executors/mini_pool.h"
#include "bench/process_stats.h"
#include "benchmark/benchmark.h"
#include "examples/text_agent/text_agent_graph.h"
#include "glog/logging.h"
#include "graphs/builtin/nodes/llm_chat_node.h"
#include "graphs/executors/execution_id.h"
#include "graphs/executors/graph_executor_factory.h"
#include "graphs/schema/data_stream.h"
#include "library/core/blocking_stream.h"
#include "library/llm/llm_factory.h"
#include "nlohmann/json.hpp"
#include "tests/fakes/loopback_http_server.h"

namespace velkara {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using graphs::BaseData;
using graphs::DataStream;

constexpr int kTokens = 40;
constexpr absl::Duration kTokenGap = absl::Milliseconds(20);
constexpr int kHostThreads = 4;
constexpr size_t kWorkers = 4;
constexpr char kPath[] = "/llm/v1alpha/completions:completeChat";
constexpr char kApiKey[] = "bench-key";

// 40 tokens, a sentence every 8; a sentence is known to have ended once the next one's first token
// (white space, then a letter) has come.
std::vector<std::string> ReplyTokens() {
  const std::vector<std::string> sentence = {" The",  " tide", " comes", " in",
                                             " over", " the",  " sand",  "."};
  std::vector<std::string> tokens;
  while (tokens.size() < static_cast<size_t>(kTokens)) {
    for (const std::string& token : sentence) tokens.push_back(token);
  }
  tokens.resize(kTokens);
  return tokens;
}

// The loopback LLM in a child process; it ends when this process closes the pipe or exits.
class ServerProcess {
 public:
  static ServerProcess& Get() {
    static ServerProcess* server = new ServerProcess();
    return *server;
  }
  const std::string& url() const { return url_; }

 private:
  ServerProcess() {
    int port_pipe[2];
    int life_pipe[2];
    PCHECK(pipe(port_pipe) == 0 && pipe(life_pipe) == 0);
    const pid_t pid = fork();
    PCHECK(pid >= 0);
    if (pid == 0) {
      close(port_pipe[0]);
      close(life_pipe[1]);
      auto server = testing::LoopbackHttpServer::Create();
      if (!server.ok()) _exit(1);
      std::vector<std::string> lines;
      for (const std::string& token : ReplyTokens()) lines.push_back(testing::ChatTextLine(token));
      testing::HttpReply reply = testing::NdjsonReply(lines);
      for (testing::HttpWrite& write : reply.writes) write.delay = kTokenGap;
      (*server)->SetDefault(reply);
      const int port = (*server)->port();
      if (write(port_pipe[1], &port, sizeof(port)) != sizeof(port)) _exit(1);
      char byte;
      while (read(life_pipe[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(port_pipe[1]);
    close(life_pipe[0]);
    life_fd_ = life_pipe[1];
    int port = 0;
    PCHECK(read(port_pipe[0], &port, sizeof(port)) == sizeof(port));
    close(port_pipe[0]);
    url_ = "http://127.0.0.1:" + std::to_string(port);
  }

  std::string url_;
  int life_fd_ = -1;  // Held open for the life of this process.
};

using bench::ConversationRound;

// ----- Ours: the text agent graph on the executor.

ConversationRound RunGraph(int n) {
  ConversationRound round;
  bench::PeakMonitor monitor;
  RemoteLLMConfig config;
  config.provider = "openai";
  config.model_name = "bench-model";
  config.api_key = kApiKey;
  std::shared_ptr<const LLMInterface> llm = LLMFactory().CreateLLM(config).value();
  graphs::LLMChatNodeExecutionConfig chat_config;
  chat_config.text_generation_config.max_new_tokens = kTokens;
  auto executor = graphs::GraphExecutorFactory::Create(
      examples::BuildTextAgentGraph(llm, "Answer briefly.", chat_config).value(),
      graphs::GraphExecutorConfig::WithFixedWorkers(kWorkers));
  executor->Start();

  using Results = std::shared_ptr<InputStream<std::shared_ptr<BaseData>>>;
  std::vector<Results> results(n);
  std::vector<std::shared_ptr<InputStream<std::string>>> sentences(n);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < n; ++i) {
    results[i] = executor->Execute(
        std::make_shared<graphs::Json>(nlohmann::json{{"question", "Tell me of the tide."}}),
        GenerateExecutionId());
  }
  round.first_ms = bench::ReadConversations(
      n, kHostThreads, start,
      [&](int i) {
        absl::StatusOr<std::shared_ptr<BaseData>> item =
            results[i]->HasNext() ? results[i]->Read() : absl::NotFoundError("no result");
        auto stream =
            item.ok() ? std::dynamic_pointer_cast<DataStream<std::string>>(*item) : nullptr;
        if (stream == nullptr) return false;
        sentences[i] = stream->stream();
        return sentences[i]->HasNext() && sentences[i]->Read().ok();
      },
      [&](int i) {
        if (sentences[i] != nullptr) {
          while (sentences[i]->HasNext() && sentences[i]->Read().ok()) {
          }
        }
        while (results[i]->HasNext() && results[i]->Read().ok()) {
        }
      });
  results.clear();
  sentences.clear();
  monitor.Stop();
  executor->Stop();
  round.TakePeaks(monitor);
  return round;
}

// ----- The plain program: one libcurl multi handle on one thread, a minimal pool for the lines.

struct PlainConversation {
  std::mutex mu;
  std::string pending;  // Received bytes not yet cut into lines.
  std::string text;     // The reply's text so far.
  bool sentence_sent = false;
  library::BlockingStream<std::string> sentences;
  graphs::bench::MiniPool* pool = nullptr;

  // Cuts the complete lines, adds their text and sends each finished sentence (the first as soon
  // as it ends); at the end sends what is left and closes.
  void Process(bool done) {
    std::lock_guard<std::mutex> lock(mu);
    size_t line_end;
    while ((line_end = pending.find('\n')) != std::string::npos) {
      const nlohmann::json line =
          nlohmann::json::parse(pending.substr(0, line_end), nullptr, false);
      pending.erase(0, line_end + 1);
      if (line.is_discarded()) continue;
      text += line.value(nlohmann::json::json_pointer("/result/choices/0/message/content"),
                         std::string());
      // As the sentence stream decides: an end mark followed by white space and a letter.
      const size_t end = text.find_first_of(".!?");
      if (end != std::string::npos && end + 2 < text.size() && std::isspace(text[end + 1]) &&
          std::isalpha(text[end + 2])) {
        sentences.Write(text.substr(0, end + 1));
        text.erase(0, end + 1);
        sentence_sent = true;
      }
    }
    if (done) {
      if (!text.empty()) sentences.Write(std::move(text));
      sentences.Close();
    }
  }
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* conversation = static_cast<PlainConversation*>(user);
  {
    std::lock_guard<std::mutex> lock(conversation->mu);
    conversation->pending.append(data, size * count);
  }
  conversation->pool->Submit({[](void* job, std::size_t, std::vector<graphs::bench::PoolTask>&) {
                                static_cast<PlainConversation*>(job)->Process(/*done=*/false);
                              },
                              conversation, 0});
  return size * count;
}

ConversationRound RunPlain(int n, const std::string& url) {
  ConversationRound round;
  bench::PeakMonitor monitor;
  // The conversations outlive the pool: a worker may still be processing a conversation's last
  // bytes when its reader has its sentences, and the pool joins its workers when it is destroyed.
  std::vector<std::unique_ptr<PlainConversation>> conversations;
  graphs::bench::MiniPool pool(kWorkers);
  for (int i = 0; i < n; ++i) {
    conversations.push_back(std::make_unique<PlainConversation>());
    conversations.back()->pool = &pool;
  }
  const std::string body =
      R"({"messages":[{"content":"Answer briefly.","role":"MESSAGE_ROLE_SYSTEM"},)"
      R"({"content":"Tell me of the tide.","role":"MESSAGE_ROLE_USER"}],"serving_id":{"model_id":)"
      R"({"model":"bench-model","service_provider":"SERVICE_PROVIDER_OPENAI"},"user_id":"user_id"}})";
  const Clock::time_point start = Clock::now();
  std::thread transfers([&] {
    CURLM* multi = curl_multi_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, (std::string("Authorization: Basic ") + kApiKey).c_str());
    const std::string target = url + kPath;
    for (auto& conversation : conversations) {
      CURL* easy = curl_easy_init();
      curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, conversation.get());
      curl_easy_setopt(easy, CURLOPT_PRIVATE, conversation.get());
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_multi_add_handle(multi, easy);
    }
    int running = 1;
    while (running > 0) {
      curl_multi_perform(multi, &running);
      int queued;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        PlainConversation* conversation = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &conversation);
        curl_multi_remove_handle(multi, message->easy_handle);
        curl_easy_cleanup(message->easy_handle);
        pool.Submit({[](void* job, std::size_t, std::vector<graphs::bench::PoolTask>&) {
                       static_cast<PlainConversation*>(job)->Process(/*done=*/true);
                     },
                     conversation, 0});
      }
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    curl_slist_free_all(headers);
    curl_multi_cleanup(multi);
  });
  round.first_ms = bench::ReadConversations(
      n, kHostThreads, start,
      [&](int i) {
        auto& sentences = conversations[i]->sentences;
        return sentences.HasNext() && sentences.Read().ok();
      },
      [&](int i) {
        auto& sentences = conversations[i]->sentences;
        while (sentences.HasNext() && sentences.Read().ok()) {
        }
      });
  transfers.join();
  monitor.Stop();
  round.TakePeaks(monitor);
  return round;
}

void BM_Conversations(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string url = ServerProcess::Get().url();
  CHECK_EQ(setenv("VELKARA_HTTP_ENDPOINT", url.c_str(), 1), 0);
  bench::RoundComparison comparison;
  bool ours_first = true;
  for (auto _ : state) {
    ConversationRound ours, plain;
    if (ours_first) {
      ours = RunGraph(n);
      plain = RunPlain(n, url);
    } else {
      plain = RunPlain(n, url);
      ours = RunGraph(n);
    }
    ours_first = !ours_first;
    comparison.Add(ours, plain);
  }
  comparison.Report(state, n);
}
BENCHMARK(BM_Conversations)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkara

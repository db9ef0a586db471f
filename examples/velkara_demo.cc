// A text agent on the graph executor:
//
//   question (Json) -> messages (chat-message builder) -> chat (LLM chat node, streams tokens)
//                   -> sentences (text chunking, end node)
//
// Several conversations run at once on one executor, each printing its reply sentence by sentence
// as the model produces it. One conversation is cancelled mid-reply; with the local model, a
// conversation that was waiting for one of the model's decoding slots then takes the freed slot
// while the others are still replying.
//
// The model: by default a tiny llama.cpp model with random weights, generated at start-up (its
// replies are random words). `--model PATH` names a GGUF file (or a model directory holding
// config.json). With "VELKARA_HTTP_ENDPOINT" and "VELKARA_API_KEY" set, the remote LLM service is
// used instead ("VELKARA_LLM_MODEL" and "VELKARA_LLM_PROVIDER" choose the model and provider).
// `--telemetry` prints spans and the LLM metrics to the console.
//
// Usage: velkara_demo [--model PATH] [--telemetry] [question ...]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "examples/demo_files.h"
#include "examples/text_agent/text_agent_graph.h"
#include "graphs/builtin/nodes/llm_chat_node.h"
#include "graphs/executors/execution_id.h"
#include "graphs/executors/graph_executor_factory.h"
#include "graphs/graph.h"
#include "graphs/schema/data_stream.h"
#include "library/common/logging.h"
#include "library/common/os_utils.h"
#include "library/llm/llm_factory.h"
#include "library/telemetry/telemetry.h"
#include "tools/tiny_models/tiny_llm.h"

namespace {

namespace fs = std::filesystem;
using velkara::InputStream;
using velkara::graphs::BaseData;
using velkara::graphs::DataStream;
using velkara::graphs::Json;

using Clock = std::chrono::steady_clock;
const Clock::time_point kStart = Clock::now();

// The demo's own decisions, printed as the conversations run.
std::mutex output_mutex;

void Print(const std::string& line) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - kStart).count();
  std::lock_guard<std::mutex> lock(output_mutex);
  std::cout << "[" << ms << " ms] " << line << std::endl;
}

struct Options {
  std::optional<std::string> model;
  bool telemetry = false;
  std::vector<std::string> questions;
};

struct ChosenLLM {
  std::shared_ptr<const velkara::LLMInterface> llm;
  bool local = true;
};

absl::StatusOr<ChosenLLM> CreateLLM(const Options& options,
                                    const velkara::examples::TempDir& temp) {
  const velkara::LLMFactory factory;
  const std::optional<std::string> endpoint = velkara::library::GetEnvVar("VELKARA_HTTP_ENDPOINT");
  const std::optional<std::string> api_key = velkara::library::GetEnvVar("VELKARA_API_KEY");
  if (endpoint.has_value() && api_key.has_value() && !options.model.has_value()) {
    velkara::RemoteLLMConfig remote;
    remote.provider = velkara::library::GetEnvVar("VELKARA_LLM_PROVIDER").value_or("velkara");
    remote.model_name = velkara::library::GetEnvVar("VELKARA_LLM_MODEL").value_or("velkara-chat");
    remote.api_key = *api_key;
    remote.default_config.max_new_tokens = 96;
    Print("Model: " + remote.model_name + " of provider " + remote.provider +
          " on the remote LLM service at " + *endpoint + ".");
    absl::StatusOr<std::unique_ptr<velkara::LLMInterface>> llm =
        factory.CreateLLM(velkara::LLMCreationConfig(remote));
    if (!llm.ok()) return llm.status();
    return ChosenLLM{std::shared_ptr<const velkara::LLMInterface>(*std::move(llm)), false};
  }

  velkara::LocalLLMConfig local;
  if (!options.model.has_value()) {
    velkara::testing::TinyLlmOptions tiny;
    // Room for three conversations' prompts and replies in the slots' shares of the context.
    tiny.context_length = 2048;
    absl::StatusOr<std::string> dir =
        velkara::testing::MakeTinyLlmDirectory(temp.path() + "/tiny_llm", tiny);
    if (!dir.ok()) return dir.status();
    local.model_path = *dir;
    Print(
        "Model: the built-in tiny test model (llama.cpp, random weights). Its replies are random "
        "words, not answers. To talk to a real model, name a GGUF file: velkara_demo --model "
        "/path/to/model.gguf (or set VELKARA_HTTP_ENDPOINT and VELKARA_API_KEY for the remote "
        "service).");
  } else if (!fs::exists(*options.model)) {
    return absl::NotFoundError("No model file or directory at " + *options.model + ".");
  } else if (fs::is_directory(*options.model)) {
    local.model_path = *options.model;
    Print("Model: the model directory " + *options.model + " (llama.cpp).");
  } else {
    absl::StatusOr<std::string> dir =
        velkara::examples::LlmModelDirectory(*options.model, temp.path());
    if (!dir.ok()) return dir.status();
    local.model_path = *dir;
    Print("Model: " + *options.model + " (llama.cpp).");
  }
  absl::StatusOr<std::unique_ptr<velkara::LLMInterface>> llm =
      factory.CreateLLM(velkara::LLMCreationConfig(local));
  if (!llm.ok()) return llm.status();
  return ChosenLLM{std::shared_ptr<const velkara::LLMInterface>(*std::move(llm)), true};
}

absl::StatusOr<std::unique_ptr<velkara::graphs::CompiledGraph>> BuildAgent(
    std::shared_ptr<const velkara::LLMInterface> llm) {
  velkara::graphs::LLMChatNodeExecutionConfig chat_config;
  // The token stream also goes to the host, which cancels one conversation by its token count.
  chat_config.report_to_client = true;
  chat_config.text_generation_config.max_new_tokens = 96;
  chat_config.text_generation_config.max_prompt_length = 512;
  chat_config.text_generation_config.temperature = 0.8f;
  chat_config.text_generation_config.top_p = 0.95f;
  chat_config.text_generation_config.repetition_penalty = 1.1f;
  return velkara::examples::BuildTextAgentGraph(
      std::move(llm), "You are Velkara's demo agent. Answer in two or three sentences.",
      chat_config);
}

// What the conversations share to order the cancellation and tell how it went.
struct Timeline {
  std::mutex mu;
  std::condition_variable changed;
  // Conversations that have their first token and have not ended.
  int replying = 0;
  // Conversations that have ended, however.
  int ended = 0;
  // Whether a conversation asks late, waiting for a decoding slot; set before any starts.
  bool expect_late = false;
  bool late_asked = false;
  bool cancelled = false;
  // Conversations still replying when the late one got its first token after the cancellation;
  // -1 when that did not happen.
  int replying_at_late_start = -1;

  void Update(const std::function<void(Timeline&)>& change) {
    std::lock_guard<std::mutex> lock(mu);
    change(*this);
    changed.notify_all();
  }
  // Waits (at most 30 s, so that nothing can hang the demo) until `ready` holds.
  void Await(const std::function<bool(const Timeline&)>& ready) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return ready(*this); });
  }
};

// Runs one conversation: prints its reply sentence by sentence. With `cancel_after` > 0 the
// conversation is cancelled once that many tokens have arrived.
void Converse(velkara::graphs::ExecutorInterface& executor, int number, const std::string& question,
              int cancel_after, bool late, Timeline& timeline) {
  const std::string tag = "[" + std::to_string(number) + "]";
  const std::string id = velkara::GenerateExecutionId();
  if (late) {
    // Asks once the three decoding slots are taken, so that it has to wait for one.
    timeline.Await([](const Timeline& t) { return t.replying >= 3 || t.ended > 0; });
    timeline.Update([](Timeline& t) { t.late_asked = true; });
    Print(tag + " asks while every decoding slot is busy: " + question);
  } else {
    Print(tag + " asks: " + question);
  }
  std::shared_ptr<InputStream<std::shared_ptr<BaseData>>> results =
      executor.Execute(std::make_shared<Json>(nlohmann::json{{"question", question}}), id);
  bool saw_tokens = false;
  bool replying = false;
  int sentences = 0;
  while (results->HasNext()) {
    absl::StatusOr<std::shared_ptr<BaseData>> result = results->Read();
    if (!result.ok()) break;
    auto stream = std::dynamic_pointer_cast<DataStream<std::string>>(*result);
    if (stream == nullptr) {
      Print(tag + " " + (*result)->ToString());
      continue;
    }
    std::shared_ptr<InputStream<std::string>> reader = stream->stream();
    if (!saw_tokens) {
      // The chat node's tokens come first; the sentences follow as the next result.
      saw_tokens = true;
      if (!reader->HasNext()) continue;
      absl::StatusOr<std::string> first = reader->Read();
      if (!first.ok()) continue;  // The sentences report the failure.
      timeline.Update([late](Timeline& t) {
        if (late && t.cancelled) t.replying_at_late_start = t.replying;
        ++t.replying;
      });
      replying = true;
      if (late) Print(tag + " first token arrives: a decoding slot is free for it now.");
      if (cancel_after <= 0) continue;
      std::string partial = *first;
      int tokens = 1;
      bool late_asked = false;
      // Reads on until the late conversation waits for a slot, so that it gets this one's.
      while ((tokens < cancel_after || (timeline.expect_late && !late_asked)) &&
             reader->HasNext()) {
        if (tokens >= cancel_after) {
          timeline.Await([](const Timeline& t) { return t.late_asked; });
          late_asked = true;
          continue;
        }
        absl::StatusOr<std::string> token = reader->Read();
        if (!token.ok()) break;
        partial += *token;
        ++tokens;
      }
      Print(tag + " cancelled mid-reply after " + std::to_string(tokens) + " tokens: \"" + partial +
            "\"");
      executor.CancelExecution(id);
      timeline.Update([](Timeline& t) {
        --t.replying;
        t.cancelled = true;
      });
      break;
    }
    while (reader->HasNext()) {
      absl::StatusOr<std::string> sentence = reader->Read();
      if (!sentence.ok()) {
        Print(tag + " reply failed: " + std::string(sentence.status().message()));
        break;
      }
      Print(tag + " says: " + *sentence);
      ++sentences;
    }
  }
  if (cancel_after <= 0) {
    if (replying) timeline.Update([](Timeline& t) { --t.replying; });
    Print(tag + " reply complete (" + std::to_string(sentences) + " sentence chunks).");
  }
  timeline.Update([](Timeline& t) { ++t.ended; });
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--model" && i + 1 < argc) {
      options.model = argv[++i];
    } else if (arg == "--telemetry") {
      options.telemetry = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << "Usage: " << argv[0] << " [--model PATH] [--telemetry] [question ...]\n";
      return 0;
    } else {
      options.questions.push_back(arg);
    }
  }
  if (options.questions.empty()) {
    options.questions = {"What is the weather like on the coast today?",
                         "Tell me a short story about a lighthouse.", "Who are you?",
                         "What should I cook tonight?"};
  }

  if (options.telemetry) {
    velkara::ConfigureTelemetry(velkara::TelemetryConfigBuilder()
                                    .SetServiceName("velkara_demo")
                                    .SetExporterType(velkara::ExporterType::kConsole)
                                    .Build());
  } else {
    velkara::InitLogging(std::nullopt);
  }

  {
    velkara::examples::TempDir temp("velkara_demo");
    absl::StatusOr<ChosenLLM> chosen = CreateLLM(options, temp);
    if (!chosen.ok()) {
      std::cerr << "Cannot create the LLM: " << chosen.status() << "\n";
      return 1;
    }
    absl::StatusOr<std::unique_ptr<velkara::graphs::CompiledGraph>> agent = BuildAgent(chosen->llm);
    if (!agent.ok()) {
      std::cerr << "Cannot build the agent graph: " << agent.status() << "\n";
      return 1;
    }
    Print("Graph: messages -> chat -> sentences; " + std::to_string(options.questions.size()) +
          " conversations at once on one executor.");
    std::unique_ptr<velkara::graphs::ExecutorInterface> executor =
        velkara::graphs::GraphExecutorFactory::Create(
            *std::move(agent), velkara::graphs::GraphExecutorConfig::WithFixedWorkers(4));
    executor->Start();

    // Conversation 2 is cancelled mid-reply. The local model decodes three conversations at a
    // time, so with four questions the last one waits for a slot: it gets the cancelled one's.
    Timeline timeline;
    timeline.expect_late = chosen->local && options.questions.size() >= 4;
    std::vector<std::thread> conversations;
    for (size_t i = 0; i < options.questions.size(); ++i) {
      const int cancel_after = i == 1 ? 8 : 0;
      const bool late = chosen->local && i == 3;
      conversations.emplace_back([&, i, cancel_after, late] {
        Converse(*executor, static_cast<int>(i + 1), options.questions[i], cancel_after, late,
                 timeline);
      });
    }
    for (std::thread& conversation : conversations) conversation.join();
    executor->Stop();
    if (timeline.replying_at_late_start > 0) {
      Print("[4] started replying after [2] was cancelled, while " +
            std::to_string(timeline.replying_at_late_start) +
            " other conversation(s) still were: it took the decoding slot that [2] freed.");
    }
  }
  if (options.telemetry) velkara::ShutdownTelemetry();
  return 0;
}

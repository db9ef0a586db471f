// The text agent (chat messages -> LLM chat, streaming -> sentences) answering four conversations
// at once on one executor: built and run through the C interface against the same graph built in
// C++ (examples/text_agent), in the same run, on the same tiny generated model with the same
// generation settings. Each iteration reports the mean time to a conversation's first sentence
// ("first_chunk_ms") and the time until the last sentence of all four (the iteration time).
// Compare BM_C_TextAgent with BM_Cpp_TextAgent.
//
// Then the creation of each of the fifteen built-in node kinds through its C helper against the
// kind's C++ creation function (BM_C_CreateNode/kind against BM_Cpp_CreateNode/kind). The nodes
// that wrap a primitive get the same stand-in primitive on both sides: creation never calls it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "benchmark/benchmark.h"
#include "bindings/velkara.h"
#include "examples/text_agent/text_agent_graph.h"
#include "graphs/builtin/nodes/chat_messages_builder_node.h"
#include "graphs/builtin/nodes/goal_advancement_node.h"
#include "graphs/builtin/nodes/intent_node.h"
#include "graphs/builtin/nodes/knowledge_node.h"
#include "graphs/builtin/nodes/llm_chat_node.h"
#include "graphs/builtin/nodes/llm_completion_node.h"
#include "graphs/builtin/nodes/memory_retrieve_node.h"
#include "graphs/builtin/nodes/memory_update_node.h"
#include "graphs/builtin/nodes/prompt_builder_node.h"
#include "graphs/builtin/nodes/random_canned_text_node.h"
#include "graphs/builtin/nodes/safety_checker_node.h"
#include "graphs/builtin/nodes/stt_node.h"
#include "graphs/builtin/nodes/text_aggregator_node.h"
#include "graphs/builtin/nodes/text_chunking_node.h"
#include "graphs/builtin/nodes/tts_node.h"
#include "graphs/executors/execution_id.h"
#include "graphs/executors/graph_executor_factory.h"
#include "graphs/schema/data_schema.h"
#include "graphs/schema/data_stream.h"
#include "library/llm/llm_factory.h"
#include "tools/tiny_models/tiny_llm.h"

namespace {

using Clock = std::chrono::steady_clock;
using velkara::graphs::BaseData;

// Each round starts one execution per entry of kQuestions. first_chunk_ms divides the summed
// first-sentence times by this count.
constexpr int kConversations = 4;
// Both sides use the same generation settings: up to 48 new tokens, prompts up to 256, temperature
// 0.8, top-p 0.95 and repetition penalty 1.1.
constexpr int kMaxNewTokens = 48;
constexpr int kMaxPromptLength = 256;
constexpr float kTemperature = 0.8f;
constexpr float kTopP = 0.95f;
constexpr float kRepetitionPenalty = 1.1f;
// Both executors get four fixed workers, the same number as conversations in a round.
constexpr int kWorkers = 4;
constexpr char kSystemPrompt[] = "Answer briefly.";
// One question per conversation. Each is sent as the JSON field "question", which fills the {{
// question }} slot of the user message template.
constexpr const char* kQuestions[kConversations] = {
    "Where is the harbour?", "What does the baker sell?", "Who keeps the lighthouse?",
    "When does the ferry leave?"};

// The tiny chat model, written once per process.
const std::string& ModelDir() {
  // The directory name carries the process id, so separate benchmark processes write separate
  // models. The lambda runs once because the static is initialized once.
  static const std::string* dir = [] {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("velkara_text_agent_bench_" + std::to_string(::getpid())))
                                 .string();
    velkara::testing::TinyLlmOptions options;
    // A 512-token context, twice the 256-token prompt limit set for generation.
    options.context_length = 512;
    absl::StatusOr<std::string> made = velkara::testing::MakeTinyLlmDirectory(path, options);
    // The status of the write is not checked here; whether a run can go on is decided later, when
    // Make or BM_Cpp_TextAgent loads from this path and checks that load.
    return new std::string(made.ok() ? *made : "");
  }();
  return *dir;
}

// What one iteration measured, from the moment the four executions were started.
struct Timings {
  // Guards all three totals, because the four reader threads of a round call Record at the same
  // time.
  std::mutex mu;
  double first_sum = 0;  // seconds to each conversation's first sentence, summed
  double last = 0;       // seconds to the last sentence of all
  // Sentences read by all of the round's readers; RunRounds averages it per iteration into the
  // sentences counter.
  int sentences = 0;

  void Record(Clock::time_point start, std::optional<Clock::time_point> first,
              Clock::time_point end, int count) {
    std::lock_guard<std::mutex> lock(mu);
    // A reader that saw no sentence passes no first time and adds nothing to the sum.
    if (first) first_sum += std::chrono::duration<double>(*first - start).count();
    // Keeps the slowest reader's end. For example, readers ending at 0.31, 0.42, 0.38 and 0.40 s
    // leave 0.42 s, which becomes the round's time.
    last = std::max(last, std::chrono::duration<double>(end - start).count());
    sentences += count;
  }
};

// One untimed round first (the model's first generations warm it up), then the timed rounds: each
// starts the four conversations through `ask` (which returns the thread reading one) and waits for
// all of them.
template <typename Ask>
void RunRounds(benchmark::State& state, Ask ask) {
  // Each round makes its own heap Timings, so one round's readers never write into the next
  // round's totals. The Timings outlives every reader because all of them are joined before it is
  // returned.
  auto round = [&] {
    auto timings = std::make_unique<Timings>();
    std::vector<std::thread> readers;
    // One start time is taken before the first ask, so conversations started later also count the
    // time spent starting the earlier ones.
    const Clock::time_point start = Clock::now();
    for (const char* question : kQuestions) readers.push_back(ask(question, start, *timings));
    // Because every reader is joined before returning, the caller can read the totals without
    // taking the lock.
    for (std::thread& reader : readers) reader.join();
    return timings;
  };
  // The warm-up round runs before the state loop and its result is dropped, so it is counted in no
  // iteration.
  round();
  double first_sum = 0;
  std::int64_t sentences = 0;
  for (auto _ : state) {
    std::unique_ptr<Timings> timings = round();
    // With UseManualTime this becomes the iteration's time: the span from the shared start to the
    // latest reader's end.
    state.SetIterationTime(timings->last);
    first_sum += timings->first_sum;
    sentences += timings->sentences;
  }
  // kAvgIterations divides by the iteration count, and the extra division by four gives the mean
  // per conversation. For example, 2 iterations summing 1.6 s give 1.6 × 1000 / 4 / 2 = 200 ms.
  state.counters["first_chunk_ms"] =
      benchmark::Counter(first_sum * 1000 / kConversations, benchmark::Counter::kAvgIterations);
  state.counters["sentences"] =
      benchmark::Counter(static_cast<double>(sentences), benchmark::Counter::kAvgIterations);
}

// ---- Through the C interface.

void* CMessage(const char* role, const char* content, bool is_template) {
  // Returns a new message handle that the caller must delete. In the template case, the temporary
  // template handle is deleted as soon as it has been set on the message.
  void* message = velkara_Message_new();
  velkara_Message_role_set(message, role);
  if (is_template) {
    void* prompt = velkara_PromptTemplate_new();
    velkara_PromptTemplate_prompt_template_set(prompt, content);
    velkara_Message_set_template_content(message, prompt);
    velkara_PromptTemplate_delete(prompt);
  } else {
    velkara_Message_set_string_content(message, content);
  }
  return message;
}

// The text agent's graph and executor, made and released through the C interface only.
struct CTextAgent {
  void* messages = nullptr;
  void* chat = nullptr;
  void* sentences = nullptr;
  void* graph = nullptr;
  void* compiled = nullptr;
  void* executor = nullptr;

  // Builds the messages, chat and sentences nodes, then the graph, and returns false at the first
  // step that fails. Handles made before a failure stay in the fields, and the destructor releases
  // them.
  bool Make() {
    void* factory = velkara_LLMFactory_new();
    void* local = velkara_LocalLLMConfig_new();
    velkara_LocalLLMConfig_model_path_set(local, ModelDir().c_str());
    // The LLM is taken out of the box only when the box is ok; the box, the local config and the
    // factory are freed either way.
    void* llm_box = velkara_LLMFactory_CreateLLM_rcvelkara_LocalLLMConfig(factory, local);
    void* llm = velkara_StatusOr_LLMInterface_ok(llm_box)
                    ? velkara_StatusOr_LLMInterface_value(llm_box)
                    : nullptr;
    velkara_StatusOr_LLMInterface_delete(llm_box);
    velkara_LocalLLMConfig_delete(local);
    velkara_LLMFactory_delete(factory);
    if (llm == nullptr) return false;

    void* config = velkara_ChatMessagesBuilderNodeExecutionConfig_new();
    void* list = velkara_ChatMessagesBuilderNodeExecutionConfig_messages_get(config);
    // Two messages: a plain system prompt, and a user template whose {{ question }} is filled from
    // each execution's JSON input.
    for (void* message :
         {CMessage("system", kSystemPrompt, false), CMessage("user", "{{ question }}", true)}) {
      velkara_Vector_Message_push_back(list, message);
      // Each message handle is deleted after push_back, so the list keeps copies of its own.
      velkara_Message_delete(message);
    }
    void* box =
        velkara_ChatMessagesBuilderNodeHelper_CreateChatMessagesBuilderNode("messages", config);
    messages = velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_ok(box)
                   ? velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_value(box)
                   : nullptr;
    velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_delete(box);
    velkara_ChatMessagesBuilderNodeExecutionConfig_delete(config);

    void* generation = velkara_TextGenerationConfig_new();
    velkara_TextGenerationConfig_max_new_tokens_set(generation, kMaxNewTokens);
    velkara_TextGenerationConfig_max_prompt_length_set(generation, kMaxPromptLength);
    velkara_TextGenerationConfig_temperature_set(generation, kTemperature);
    velkara_TextGenerationConfig_top_p_set(generation, kTopP);
    velkara_TextGenerationConfig_repetition_penalty_set(generation, kRepetitionPenalty);
    chat =
        velkara_LLMChatNodeHelper_CreateLLMChatNode_rcstd_string_std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg__velkara_TextGenerationConfig_b(
            "chat", llm, generation, true);
    velkara_TextGenerationConfig_delete(generation);
    // The LLM handle is released once the chat node has been made; the code relies on the node
    // keeping its own share of the model.
    velkara_LLMInterface_delete(llm);
    sentences = velkara_TextChunkingNodeHelper_CreateTextChunkingNode("sentences");
    // The check comes only after the generation config and the LLM handle are freed, so both are
    // released on the failure path as well.
    if (messages == nullptr || chat == nullptr) return false;

    graph = velkara_Graph_new("text_agent");
    velkara_Graph_SetAsStart(graph, messages);
    velkara_Graph_AddNode(graph, chat);
    velkara_Graph_SetAsEnd(graph, sentences);
    // Edges from messages to chat and from chat to sentences. Each edge handle is built and
    // deleted, and the graph keeps the connection.
    for (auto [from, to] : {std::pair(messages, chat), std::pair(chat, sentences)}) {
      void* edge = velkara_Graph_CreateEdge(graph, from, to);
      velkara_EdgeWrapper_Build(edge);
      velkara_EdgeWrapper_delete(edge);
    }
    // A null compiled graph ends Make before any executor exists, so executor stays null for the
    // destructor's guard.
    compiled = velkara_Graph_CompileAndReturnRaw(graph);
    if (compiled == nullptr) return false;
    void* workers = velkara_GraphExecutorConfig_WithFixedWorkers(kWorkers);
    executor =
        velkara_GraphExecutorFactoryHelper_Create_pvelkara_graphs_CompiledGraphInterface_rcvelkara_graphs_GraphExecutorConfig(
            compiled, workers);
    // The workers config handle is freed as soon as the executor has been made from it.
    velkara_GraphExecutorConfig_delete(workers);
    velkara_ExecutorInterface_Start(executor);
    return true;
  }

  ~CTextAgent() {
    // Destroy runs only on an executor that was made. After it come the executor's delete, then
    // the compiled graph, the graph and the three nodes.
    if (executor != nullptr) velkara_GraphExecutorFactoryHelper_Destroy(executor);
    velkara_ExecutorInterface_delete(executor);
    velkara_CompiledGraphInterface_delete(compiled);
    velkara_Graph_delete(graph);
    velkara_Node_delete(messages);
    velkara_Node_delete(chat);
    velkara_Node_delete(sentences);
  }
};

// Reads one conversation's sentences as they come.
void CListen(void* results, Clock::time_point start, Timings& timings) {
  // Stays unset until the first ok sentence, so a conversation that yields none records no first
  // time.
  std::optional<Clock::time_point> first;
  int count = 0;
  while (velkara_InputStream_SharedPtr_BaseData_HasNext(results)) {
    void* box = velkara_InputStream_SharedPtr_BaseData_Read(results);
    // Each ok result is read as a data stream of strings, whose pieces are the sentences coming
    // out of the chunking node.
    if (velkara_StatusOr_SharedPtr_BaseData_ok(box)) {
      void* result = velkara_StatusOr_SharedPtr_BaseData_value(box);
      void* answer = velkara_BaseDataAs_DataStream_string(result);
      void* pieces = velkara_DataStream_string_stream(answer);
      while (velkara_InputStream_string_HasNext(pieces)) {
        void* sentence = velkara_InputStream_string_Read(pieces);
        if (velkara_StatusOr_string_ok(sentence)) {
          // The first time is taken at the first ok sentence of any result, before its text is
          // freed.
          if (!first) first = Clock::now();
          // The C string is freed without being read; only the cost of copying it out and the
          // count matter.
          std::free(velkara_StatusOr_string_value(sentence));
          ++count;
        }
        velkara_StatusOr_string_delete(sentence);
      }
      velkara_InputStream_string_delete(pieces);
      velkara_DataStream_string_delete(answer);
      velkara_BaseData_delete(result);
    }
    velkara_StatusOr_SharedPtr_BaseData_delete(box);
  }
  // The results stream is deleted on this reader thread after its last read.
  velkara_InputStream_SharedPtr_BaseData_delete(results);
  // Recorded after every result has been read, so the end time covers this conversation's last
  // sentence and the final HasNext.
  timings.Record(start, first, Clock::now(), count);
}

void BM_C_TextAgent(benchmark::State& state) {
  // The agent lives on this function's stack through all rounds, so its destructor runs only after
  // RunRounds has joined every reader.
  CTextAgent agent;
  if (!agent.Make()) {
    state.SkipWithError("the text agent could not be made through the C interface");
    return;
  }
  RunRounds(state, [&](const char* question, Clock::time_point start, Timings& timings) {
    // The question is put between quotes without escaping. This works for kQuestions, since none
    // of them contains a quote or a backslash.
    const std::string json = std::string("{\"question\": \"") + question + "\"}";
    void* input = velkara_Json_new_rcstd_string(json.c_str());
    // Each execution gets a fresh id. The id string and the input handle are freed right after
    // Execute, before the reader thread starts.
    char* id = velkara_GenerateExecutionId();
    void* results = velkara_ExecutorInterface_Execute(agent.executor, input, id);
    std::free(id);
    velkara_Json_delete(input);
    // The thread takes results by value and timings by reference. The Timings lives in RunRounds
    // until all readers are joined.
    return std::thread(CListen, results, start, std::ref(timings));
  });
}
// UseManualTime reports the per-iteration time set by SetIterationTime, and MinTime(2.0) asks for
// at least two seconds of it.
BENCHMARK(BM_C_TextAgent)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// ---- The same graph in C++.

void CppListen(std::shared_ptr<velkara::graphs::ExecutorInterface::ResultStream> results,
               Clock::time_point start, Timings& timings) {
  std::optional<Clock::time_point> first;
  int count = 0;
  while (results->HasNext()) {
    absl::StatusOr<std::shared_ptr<BaseData>> result = results->Read();
    // Results that are errors, or that are not data streams of strings, are skipped.
    if (!result.ok()) continue;
    auto answer = std::dynamic_pointer_cast<velkara::graphs::DataStream<std::string>>(*result);
    if (answer == nullptr) continue;
    std::shared_ptr<velkara::InputStream<std::string>> pieces = answer->stream();
    while (pieces->HasNext()) {
      absl::StatusOr<std::string> sentence = pieces->Read();
      if (sentence.ok()) {
        if (!first) first = Clock::now();
        // The sentence is kept alive in place, with no copy; the C side instead copies each one
        // into a new C string.
        benchmark::DoNotOptimize(sentence->data());
        ++count;
      }
    }
  }
  timings.Record(start, first, Clock::now(), count);
}

void BM_Cpp_TextAgent(benchmark::State& state) {
  velkara::LocalLLMConfig local;
  // The same model directory that the C side loads.
  local.model_path = ModelDir();
  absl::StatusOr<std::unique_ptr<velkara::LLMInterface>> llm =
      velkara::LLMFactory().CreateLLM(velkara::LLMCreationConfig(local));
  if (!llm.ok()) {
    state.SkipWithError("the tiny model could not be loaded");
    return;
  }
  velkara::graphs::LLMChatNodeExecutionConfig chat;
  chat.text_generation_config.max_new_tokens = kMaxNewTokens;
  chat.text_generation_config.max_prompt_length = kMaxPromptLength;
  chat.text_generation_config.temperature = kTemperature;
  chat.text_generation_config.top_p = kTopP;
  chat.text_generation_config.repetition_penalty = kRepetitionPenalty;
  // BuildTextAgentGraph takes ownership of the model, along with the same system prompt and
  // generation settings that Make passes through C.
  auto graph = velkara::examples::BuildTextAgentGraph(std::move(*llm), kSystemPrompt, chat);
  if (!graph.ok()) {
    state.SkipWithError("the text agent could not be built");
    return;
  }
  auto executor = velkara::graphs::GraphExecutorFactory::Create(
      *std::move(graph), velkara::graphs::GraphExecutorConfig::WithFixedWorkers(kWorkers));
  executor->Start();
  RunRounds(state, [&](const char* question, Clock::time_point start, Timings& timings) {
    // The input is built as a JSON object, so this side needs no escaping.
    auto input = std::make_shared<velkara::graphs::Json>(nlohmann::json{{"question", question}});
    return std::thread(CppListen, executor->Execute(input, velkara::GenerateExecutionId()), start,
                       std::ref(timings));
  });
}
BENCHMARK(BM_Cpp_TextAgent)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace

namespace {

// ---- Creating each node kind. The primitives are stand-ins: creation only keeps a share.

absl::Status NotCalled() { return absl::UnimplementedError("a stand-in for node creation"); }

// Every generation overload returns the NotCalled error; creating a node only keeps a share of the
// model, so any call would show up as that error.
class StandInLLM : public velkara::LLMInterface {
 public:
  velkara::ModelProperties model_properties() const override { return {}; }
  absl::StatusOr<std::unique_ptr<velkara::InputStream<std::string>>> GenerateText(
      const std::string&, OptionalConfig) const override {
    // The non-OK Status converts into an error StatusOr.
    return NotCalled();
  }
  absl::StatusOr<std::unique_ptr<velkara::InputStream<std::string>>> GenerateText(
      const Messages&, OptionalConfig) const override {
    return NotCalled();
  }
};

// Speech recognition follows the same pattern and returns the NotCalled error.
class StandInSTT : public velkara::STTInterface {
 public:
  velkara::ModelProperties model_properties() const override { return {}; }
  absl::StatusOr<std::unique_ptr<velkara::InputStream<std::string>>> RecognizeSpeech(
      velkara::AudioChunk&&, OptionalConfig) const override {
    return NotCalled();
  }
};

class StandInTTS : public velkara::TTSInterface {
 public:
  velkara::ModelProperties model_properties() const override { return {}; }
  absl::StatusOr<std::unique_ptr<velkara::InputStream<velkara::SpeechChunk>>> SynthesizeSpeech(
      const velkara::Voice&, const velkara::SpeechSynthesisInput&, OptionalConfig) const override {
    return NotCalled();
  }
};

// All four knowledge methods return the NotCalled error, including RemoveKnowledge, which returns
// a plain Status.
class StandInKnowledge : public velkara::KnowledgeInterface {
 public:
  absl::StatusOr<std::vector<std::string>> GetKnowledge(
      const velkara::KnowledgeGetInput&) const override {
    return NotCalled();
  }
  absl::StatusOr<std::vector<std::string>> CompileKnowledge(
      const std::string&, const std::vector<std::string>&) const override {
    return NotCalled();
  }
  absl::StatusOr<std::vector<std::string>> CompileKnowledge(const std::string&,
                                                            const velkara::File&) const override {
    return NotCalled();
  }
  absl::Status RemoveKnowledge(const std::string&) const override { return NotCalled(); }
};

class StandInIntents : public velkara::IntentMatcherInterface {
 public:
  absl::StatusOr<std::vector<velkara::IntentMatch>> MatchIntents(
      const velkara::IntentMatcherInput&,
      std::optional<std::reference_wrapper<const velkara::IntentMatcherConfig>>) const override {
    return NotCalled();
  }
};

class StandInMemory : public velkara::MemoryInterface {
 public:
  absl::StatusOr<std::vector<std::string>> GetMemory(
      const velkara::MemoryGetInput&) const override {
    return NotCalled();
  }
  absl::StatusOr<velkara::MemorySnapshot> UpdateMemory(
      const velkara::MemoryUpdateInput&) const override {
    return NotCalled();
  }
};

class StandInSafety : public velkara::SafetyCheckerInterface {
 public:
  absl::StatusOr<velkara::CheckSafetyResponse> CheckSafety(
      const velkara::CheckSafetyInput&,
      std::optional<std::reference_wrapper<const velkara::SafetyConfig>>) const override {
    return NotCalled();
  }
};

// The stand-ins, shared by both sides; the C side holds each through a holder of its own.
struct Primitives {
  // Made once through Shared(). The C holders and the C++ creation functions point at these same
  // objects.
  std::shared_ptr<velkara::LLMInterface> llm = std::make_shared<StandInLLM>();
  std::shared_ptr<velkara::STTInterface> stt = std::make_shared<StandInSTT>();
  std::shared_ptr<velkara::TTSInterface> tts = std::make_shared<StandInTTS>();
  std::shared_ptr<velkara::KnowledgeInterface> knowledge = std::make_shared<StandInKnowledge>();
  std::shared_ptr<velkara::IntentMatcherInterface> intents = std::make_shared<StandInIntents>();
  std::shared_ptr<velkara::MemoryInterface> memory = std::make_shared<StandInMemory>();
  std::shared_ptr<velkara::SafetyCheckerInterface> safety = std::make_shared<StandInSafety>();
};

const Primitives& Shared() {
  static const Primitives* primitives = new Primitives();
  return *primitives;
}

// The node a box holds (the box is freed), or nullptr.
template <typename Ok, typename Value, typename Delete>
void* Unbox(void* box, Ok ok, Value value, Delete destroy) {
  // The box is destroyed on both paths, so the caller owns only the returned node; a refused
  // creation gives nullptr with its box already freed.
  void* node = ok(box) ? value(box) : nullptr;
  destroy(box);
  return node;
}

// One node kind: its creation through its C helper (a new node holder, or nullptr when the kind's
// creation refuses what C can give it) and through its C++ creation function.
struct NodeKind {
  const char* name;
  // Returns a node handle, which BM_C_CreateNode deletes with velkara_Node_delete.
  std::function<void*(void*)> c;                       // given the C side's primitive holder
  std::function<std::shared_ptr<void>()> c_primitive;  // that holder, or empty
  std::function<std::shared_ptr<velkara::graphs::Node>()> cpp;
};

// A holder of the stand-in, as the C side passes it (the benchmark's own, never the host's).
template <typename T>
std::function<std::shared_ptr<void>()> HolderOf(std::shared_ptr<T> Primitives::*field) {
  return [field] {
    return std::shared_ptr<void>(new std::shared_ptr<T>(Shared().*field),
                                 [](std::shared_ptr<T>* holder) { delete holder; });
  };
}

std::shared_ptr<velkara::graphs::Node> OrNull(auto created) {
  // Chosen at compile time: a StatusOr result becomes nullptr when refused and gives up its node
  // when ok, while a plain pointer passes through unchanged.
  if constexpr (requires { created.ok(); }) {
    if (!created.ok()) return nullptr;
    return *std::move(created);
  } else {
    return created;
  }
}

const std::vector<NodeKind>& Kinds() {
  namespace g = velkara::graphs;
  // Fifteen entries, indexed 0 to 14 by the benchmarks' DenseRange, so the order here decides
  // which index names which kind.
  static const std::vector<NodeKind>* kinds = new std::vector<NodeKind>{
      {"LLMChatNode",
       [](void* llm) {
         void* config = velkara_TextGenerationConfig_new();
         void* node =
             velkara_LLMChatNodeHelper_CreateLLMChatNode_rcstd_string_std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg__velkara_TextGenerationConfig_b(
                 "chat", llm, config, true);
         // The default generation config handle is freed right after the node is created.
         velkara_TextGenerationConfig_delete(config);
         return node;
       },
       HolderOf(&Primitives::llm),
       [] { return OrNull(g::LLMChatNode::Create("chat", Shared().llm, true, {})); }},
      // C can name only the default local model (an empty path): both sides create from it and
      // get the factory's refusal.
      {"LLMCompletionNode",
       [](void*) {
         void* creation = velkara_LLMCompletionNodeCreationConfig_new();
         void* execution = velkara_LLMCompletionNodeExecutionConfig_new();
         // The refused creation comes back from Unbox as nullptr, with its box already freed.
         void* node = Unbox(velkara_LLMCompletionNodeHelper_CreateLLMCompletionNode(
                                "complete", creation, execution),
                            velkara_StatusOr_SharedPtr_LLMCompletionNode_ok,
                            velkara_StatusOr_SharedPtr_LLMCompletionNode_value,
                            velkara_StatusOr_SharedPtr_LLMCompletionNode_delete);
         velkara_LLMCompletionNodeExecutionConfig_delete(execution);
         velkara_LLMCompletionNodeCreationConfig_delete(creation);
         return node;
       },
       [] { return std::shared_ptr<void>(); },
       [] { return OrNull(g::LLMCompletionNode::Create("complete", {}, {})); }},
      {"ChatMessagesBuilderNode",
       [](void*) {
         void* config = velkara_ChatMessagesBuilderNodeExecutionConfig_new();
         void* message = CMessage("user", "{{ question }}", true);
         velkara_Vector_Message_push_back(
             velkara_ChatMessagesBuilderNodeExecutionConfig_messages_get(config), message);
         velkara_Message_delete(message);
         void* node = Unbox(velkara_ChatMessagesBuilderNodeHelper_CreateChatMessagesBuilderNode(
                                "messages", config),
                            velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_ok,
                            velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_value,
                            velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_delete);
         velkara_ChatMessagesBuilderNodeExecutionConfig_delete(config);
         return node;
       },
       [] { return std::shared_ptr<void>(); },
       [] {
         g::ChatMessagesBuilderNodeExecutionConfig config;
         // One user message with the same template as the C side.
         config.messages = {{"user", g::PromptTemplate{"{{ question }}"}}};
         return OrNull(g::ChatMessagesBuilderNode::Create("messages", config));
       }},
      {"PromptBuilderNode",
       [](void*) {
         void* config = velkara_PromptBuilderNodeExecutionConfig_new();
         velkara_PromptBuilderNodeExecutionConfig_prompt_template_set(config, "Q: {{ question }}");
         void* node =
             Unbox(velkara_PromptBuilderNodeHelper_CreatePromptBuilderNode("prompt", config),
                   velkara_StatusOr_SharedPtr_PromptBuilderNode_ok,
                   velkara_StatusOr_SharedPtr_PromptBuilderNode_value,
                   velkara_StatusOr_SharedPtr_PromptBuilderNode_delete);
         velkara_PromptBuilderNodeExecutionConfig_delete(config);
         return node;
       },
       [] { return std::shared_ptr<void>(); },
       [] {
         g::PromptBuilderNodeExecutionConfig config;
         config.prompt_template = "Q: {{ question }}";
         return OrNull(g::PromptBuilderNode::Create("prompt", config));
       }},
      {"RandomCannedTextNode",
       [](void*) {
         void* phrases = velkara_vector_string_new();
         // One canned phrase, the same as on the C++ side.
         velkara_vector_string_push_back(phrases, "One moment.");
         void* node =
             velkara_RandomCannedTextNodeHelper_CreateRandomCannedTextNode("filler", phrases);
         velkara_vector_string_delete(phrases);
         return node;
       },
       [] { return std::shared_ptr<void>(); },
       [] {
         g::RandomCannedTextNodeExecutionConfig config;
         config.canned_phrases = {"One moment."};
         return OrNull(g::RandomCannedTextNode::Create("filler", config));
       }},
      {"TextAggregatorNode",
       [](void*) { return velkara_TextAggregatorNodeHelper_CreateTextAggregatorNode("whole"); },
       [] { return std::shared_ptr<void>(); },
       [] { return OrNull(g::TextAggregatorNode::Create("whole", std::nullopt)); }},
      {"TextChunkingNode",
       [](void*) { return velkara_TextChunkingNodeHelper_CreateTextChunkingNode("sentences"); },
       [] { return std::shared_ptr<void>(); },
       [] { return OrNull(g::TextChunkingNode::Create("sentences", std::nullopt)); }},
      {"STTNode",
       [](void* stt) {
         return velkara_STTNodeHelper_CreateSTTNode_rcstd_string_std_shared_ptr_Sl_velkara_STTInterface_SS_const_Sg_(
             "stt", stt);
       },
       HolderOf(&Primitives::stt),
       [] { return OrNull(g::STTNode::Create("stt", Shared().stt, {})); }},
      {"TTSNode",
       [](void* tts) {
         // Default voice and synthesis config handles; the C++ side passes empty braces.
         void* voice = velkara_Voice_new();
         void* synthesis = velkara_SpeechSynthesisConfig_new();
         void* node =
             velkara_TTSNodeHelper_CreateTTSNode_rcstd_string_std_shared_ptr_Sl_velkara_TTSInterface_SS_const_Sg__velkara_Voice_velkara_SpeechSynthesisConfig(
                 "tts", tts, voice, synthesis);
         velkara_SpeechSynthesisConfig_delete(synthesis);
         velkara_Voice_delete(voice);
         return node;
       },
       HolderOf(&Primitives::tts),
       [] { return OrNull(g::TTSNode::Create("tts", Shared().tts, {})); }},
      {"KnowledgeNode",
       [](void* knowledge) {
         void* ids = velkara_vector_string_new();
         velkara_vector_string_push_back(ids, "harbour");
         void* node = velkara_KnowledgeNodeHelper_CreateKnowledgeNode("knowledge", knowledge, ids);
         velkara_vector_string_delete(ids);
         return node;
       },
       HolderOf(&Primitives::knowledge),
       [] {
         g::KnowledgeExecutionConfig config;
         config.knowledge_ids = {"harbour"};
         return OrNull(g::KnowledgeNode::Create("knowledge", Shared().knowledge, config));
       }},
      {"IntentNode",
       [](void* intents) {
         void* config = velkara_IntentNodeExecutionConfig_new();
         void* node = velkara_IntentNodeHelper_CreateIntentNode("intents", intents, config);
         velkara_IntentNodeExecutionConfig_delete(config);
         return node;
       },
       HolderOf(&Primitives::intents),
       [] { return OrNull(g::IntentNode::Create("intents", Shared().intents, {})); }},
      {"SafetyCheckerNode",
       [](void* safety) {
         return velkara_SafetyCheckerNodeHelper_CreateSafetyCheckerNode_rcstd_string_std_shared_ptr_Sl_velkara_SafetyCheckerInterface_SS_const_Sg_(
             "safety", safety);
       },
       HolderOf(&Primitives::safety),
       [] { return OrNull(g::SafetyCheckerNode::Create("safety", Shared().safety, {})); }},
      {"MemoryUpdateNode",
       [](void* memory) {
         return velkara_MemoryNodeHelper_CreateMemoryUpdateNode("update", memory);
       },
       HolderOf(&Primitives::memory),
       [] { return OrNull(g::MemoryUpdateNode::Create("update", Shared().memory, std::nullopt)); }},
      {"MemoryRetrieveNode",
       [](void* memory) {
         return velkara_MemoryNodeHelper_CreateMemoryRetrieveNode("recall", memory);
       },
       HolderOf(&Primitives::memory),
       [] {
         return OrNull(g::MemoryRetrieveNode::Create("recall", Shared().memory, std::nullopt));
       }},
      {"GoalAdvancementNode",
       [](void* llm) {
         // One goal named "greet", copied into the vector and then deleted.
         void* goals = velkara_vector_Goal_new();
         void* goal = velkara_Goal_new();
         velkara_Goal_name_set(goal, "greet");
         velkara_vector_Goal_push_back(goals, goal);
         velkara_Goal_delete(goal);
         void* node =
             velkara_GoalAdvancementNodeHelper_CreateGoalAdvancementNode_rcstd_string_std_vector_Sl_velkara_graphs_Goal_Sg__std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg_(
                 "goals", goals, llm);
         velkara_vector_Goal_delete(goals);
         return node;
       },
       HolderOf(&Primitives::llm),
       [] {
         g::GoalAdvancementNodeCreationConfig creation;
         creation.goals = {g::Goal{.name = "greet"}};
         return OrNull(g::GoalAdvancementNode::Create("goals", Shared().llm, creation, {}));
       }},
  };
  return *kinds;
}

void BM_C_CreateNode(benchmark::State& state) {
  // state.range(0) runs from 0 to 14 and indexes Kinds() directly, so the DenseRange bounds must
  // match its fifteen entries.
  const NodeKind& kind = Kinds()[state.range(0)];
  state.SetLabel(kind.name);
  // The holder is made once outside the loop, so its allocation is not timed, and it stays alive
  // for every node the loop creates.
  const std::shared_ptr<void> primitive = kind.c_primitive();
  for (auto _ : state) {
    void* node = kind.c(primitive.get());
    benchmark::DoNotOptimize(node);
    // Deleting inside the loop puts the node's release into the C time.
    velkara_Node_delete(node);
  }
}

void BM_Cpp_CreateNode(benchmark::State& state) {
  const NodeKind& kind = Kinds()[state.range(0)];
  state.SetLabel(kind.name);
  for (auto _ : state) {
    // The node is released when it goes out of scope at the end of each iteration, the counterpart
    // of the C loop's velkara_Node_delete.
    std::shared_ptr<velkara::graphs::Node> node = kind.cpp();
    benchmark::DoNotOptimize(node);
  }
}

// One run per node kind, each labelled by SetLabel with the kind's name.
BENCHMARK(BM_C_CreateNode)->DenseRange(0, 14)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cpp_CreateNode)->DenseRange(0, 14)->Unit(benchmark::kMicrosecond);

}  // namespace

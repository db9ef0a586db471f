// The nodes over the conversational primitives against the primitives alone, each pair timed in
// turn within every iteration (so a loaded machine slows both alike) and reported as a ratio:
//   Intent, Knowledge, Safety, MemoryRetrieve: one execution of a graph whose work node is the node
//     (its other inputs come from constant start nodes), on the executor, with the tiny BERT-style
//     embedding model, against the primitive called directly on the same inputs.
//   GoalAdvance/N: the goal node's `Process` with N intent-condition goals (no model call) against
//     building the same request by hand and calling `AdvanceState` and `MapToJson`.
//   EventHistoryToString: the text of 1,000 events against a plain loop building the same JSON
//     array and dumping it with indent 2.
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "ai/velkara/orvak/processing.pb.h"
#include "bench/orvak/side_by_side.h"
#include "benchmark/benchmark.h"
#include "glog/logging.h"
#include "graphs/builtin/nodes/goal_advancement_node.h"
#include "graphs/builtin/nodes/intent_node.h"
#include "graphs/builtin/nodes/knowledge_node.h"
#include "graphs/builtin/nodes/memory_retrieve_node.h"
#include "graphs/builtin/nodes/safety_checker_node.h"
#include "graphs/executors/execution_id.h"
#include "graphs/executors/graph_executor.h"
#include "graphs/graph.h"
#include "graphs/schema/event_history.h"
#include "library/embeddings/text_embedder/text_embedder_factory.h"
#include "library/internal/orvak/state_machine.h"
#include "library/internal/orvak/state_update/default_config_provider.h"
#include "library/internal/orvak/state_update/state_update_predictor.h"
#include "library/internal/orvak/value_json_conversion.h"
#include "library/primitives/intents/intent_compiler_factory.h"
#include "library/primitives/intents/intent_matcher_factory.h"
#include "library/primitives/knowledge/knowledge_factory.h"
#include "library/primitives/memory/memory_factory.h"
#include "library/primitives/safety_checker/safety_checker_factory.h"
#include "tests/fakes/scripted_llm.h"
#include "tools/tiny_models/tiny_llm.h"

namespace velkara::graphs {
namespace {

using Value = std::shared_ptr<BaseData>;
using velkara::bench::SideBySide;

// Builds one embedder per process from a tiny embedding model written to the temp directory, and
// every benchmark here shares it. CHECK stops the run if either writing the model or creating the
// embedder fails, so no benchmark starts without it.
const std::shared_ptr<const TextEmbedderInterface>& Embedder() {
  static const std::shared_ptr<const TextEmbedderInterface> embedder = [] {
    const std::string path =
        (std::filesystem::temp_directory_path() / "primitive_nodes_bench_embedding.gguf").string();
    velkara::testing::TinyLlmOptions options;
    options.kind = velkara::testing::TinyLlmKind::kEmbedding;
    CHECK(velkara::testing::MakeTinyLlm(path, options).ok());
    auto made = TextEmbedderFactory().CreateTextEmbedder(LocalTextEmbedderConfig{path});
    CHECK(made.ok()) << made.status();
    return std::shared_ptr<const TextEmbedderInterface>(*std::move(made));
  }();
  return embedder;
}

// A start node that ignores the execution's input and answers a fixed value.
class ConstantNode : public Node {
 public:
  ConstantNode(const std::string& id, Value value)
      : Node(id, std::nullopt), value_(std::move(value)) {}
  // Ignores its inputs and returns the same shared value on every execution, so each execution
  // hands the work node the very object given at construction.
  absl::StatusOr<Value> Process(const std::vector<Value>& /*inputs*/) const override {
    return value_;
  }

 private:
  const Value value_;
};

// A start node that hands the execution's input on.
class InputNode : public Node {
 public:
  explicit InputNode(const std::string& id) : Node(id, std::nullopt) {}
  // As a start node it relies on getting at least the execution's input, and forwards only the
  // first element.
  absl::StatusOr<Value> Process(const std::vector<Value>& inputs) const override {
    return inputs.front();
  }
};

// An executor over `work`, whose parents are start nodes: the execution's input at `input_index`,
// the constants elsewhere (in parent order). The executor has two workers.
std::unique_ptr<GraphExecutor> OneNodeGraph(std::shared_ptr<Node> work,
                                            std::vector<Value> constants, size_t input_index) {
  // The loop makes constants.size() + 1 start nodes, and slot `input_index` goes to the input. For
  // example, with constants {history, memory_state, Bob} and input_index 2, the parents come out
  // as c0 = history, c1 = memory_state, input, and c3 = Bob. So `input_index` must lie in
  // 0..constants.size(). Constant ids keep the slot number, which skips the input's slot, and this
  // keeps every id distinct.
  Graph graph("bench");
  graph.AddNode(work);
  graph.SetAsEnd(work);
  for (size_t i = 0; i <= constants.size(); ++i) {
    std::shared_ptr<Node> parent;
    if (i == input_index) {
      parent = std::make_shared<InputNode>("input");
    } else {
      parent = std::make_shared<ConstantNode>(absl::StrCat("c", i),
                                              constants[i < input_index ? i : i - 1]);
    }
    graph.AddNode(parent);
    graph.SetAsStart(parent);
    graph.AddEdge(parent, work);
  }
  auto compiled = graph.Compile();
  CHECK(compiled.ok()) << compiled.status();
  // The executor is already started when it is returned, so the caller owns its two workers and
  // must call Stop. NodeAgainstPrimitive does this after reporting.
  auto executor = std::make_unique<GraphExecutor>(*std::move(compiled), 2);
  executor->Start();
  return executor;
}

void RunOnce(GraphExecutor& executor, const Value& input) {
  auto results = executor.Execute(input, GenerateExecutionId());
  // Drains the whole result stream. A failed read or any result that is an Error object aborts the
  // run, so a failing node is never timed as a success.
  while (results->HasNext()) {
    absl::StatusOr<Value> result = results->Read();
    CHECK(result.ok() && dynamic_cast<const Error*>(result->get()) == nullptr);
    benchmark::DoNotOptimize(result);
  }
}

// Times one execution of `executor` on `query` against `direct`, the primitive's call, in turn.
void NodeAgainstPrimitive(benchmark::State& state, std::unique_ptr<GraphExecutor> executor,
                          const std::string& query,
                          const std::function<void(const std::string&)>& direct) {
  // The input is built once, outside the loop, so its allocation is timed on neither side.
  const auto input = std::make_shared<Text>(query);
  SideBySide timer;
  // Each iteration times the graph execution first, then the direct call. Report then writes the
  // ratio of the two as the named counter.
  for (auto _ : state) {
    timer.StartOurs();
    RunOnce(*executor, input);
    timer.StartBaseline();
    direct(query);
    timer.Stop();
  }
  timer.Report(state, "node_over_primitive", false);
  executor->Stop();
}

void BM_Intent(benchmark::State& state) {
  auto compiled = (*IntentCompilerFactory().CreateIntentCompiler(Embedder()))
                      ->CompileIntents({{"greet", {"hello there"}}, {"food", {"i am hungry"}}});
  CHECK(compiled.ok());
  IntentMatcherCreationConfig creation;
  // The node's config receives the same matcher config as the direct call, so both sides match
  // with identical settings.
  creation.matcher_config.embedding = EmbeddingMatcherConfig{-1.0f};
  creation.compiled_intents = *compiled;
  std::shared_ptr<const IntentMatcherInterface> matcher =
      *IntentMatcherFactory().CreateIntentMatcher(Embedder(), creation);
  IntentNodeExecutionConfig config;
  config.matcher_config = creation.matcher_config;
  // There are no constants and the input index is 0, so the query is the intent node's only
  // parent.
  auto executor = OneNodeGraph(IntentNode::Create("intents", matcher, config), {}, 0);
  NodeAgainstPrimitive(
      state, std::move(executor), "what is for dinner", [&](const std::string& query) {
        benchmark::DoNotOptimize(
            matcher->MatchIntents(IntentMatcherInput{query}, std::cref(config.matcher_config)));
      });
}
BENCHMARK(BM_Intent)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Knowledge(benchmark::State& state) {
  LocalKnowledgeConfig local;
  // top_k 2 covers both facts compiled below, so each retrieval can return the whole knowledge
  // set.
  local.knowledge_get_config.retrieval_config = {.threshold = -1.0f, .top_k = 2};
  std::shared_ptr<const KnowledgeInterface> knowledge =
      *KnowledgeFactory().CreateKnowledge(Embedder(), local);
  CHECK(
      knowledge->CompileKnowledge("knowledge/inn", {"The inn is north.", "Bread is cheap."}).ok());
  const std::vector<std::string> ids = {"knowledge/inn"};
  KnowledgeExecutionConfig config;
  config.knowledge_ids = ids;
  // The node gets the query at index 0 and the constant "Bob" at index 1. The direct call rebuilds
  // that pair as one AgentSpeech event on every call, inside the baseline's timing.
  auto executor = OneNodeGraph(KnowledgeNode::Create("knowledge", knowledge, config),
                               {std::make_shared<Text>("Bob")}, 0);
  NodeAgainstPrimitive(
      state, std::move(executor), "Where is the inn?", [&](const std::string& query) {
        const std::vector<Event> events = {AgentSpeech{"Bob", query}};
        benchmark::DoNotOptimize(knowledge->GetKnowledge({.knowledge_ids = ids, .events = events}));
      });
}
BENCHMARK(BM_Knowledge)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Safety(benchmark::State& state) {
  const std::string path =
      (std::filesystem::temp_directory_path() / "primitive_nodes_bench_safety.json").string();
  // The ofstream is a temporary, so the file is flushed and closed at the end of this statement,
  // before CreateSafetyChecker reads it. The classifier's embedding_dim comes from embedding a
  // probe, so the file matches the model's width. The one class puts a weight only on component
  // "0".
  std::ofstream(path) << absl::StrCat(
      R"({"embedding_dim": )", Embedder()->Embed("probe")->size(),
      R"(, "classes": {"violence": {"intercept": 0.5, "thresholds": {"unsafe": 0.5},
      "weights": {"0": 2}}}})");
  std::shared_ptr<const SafetyCheckerInterface> checker =
      *SafetyCheckerFactory().CreateSafetyChecker(Embedder(), {path});
  auto executor = OneNodeGraph(SafetyCheckerNode::Create("safety", checker, {}), {}, 0);
  NodeAgainstPrimitive(state, std::move(executor), "Let us fight!", [&](const std::string& text) {
    benchmark::DoNotOptimize(checker->CheckSafety(CheckSafetyInput{text}, std::nullopt));
  });
}
BENCHMARK(BM_Safety)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MemoryRetrieve(benchmark::State& state) {
  MemoryCreationConfig config;
  // top_k 2 over the three stored facts below means each retrieval returns two of them.
  config.memory_get_config.retrieval_config = {.threshold = -1.0f, .top_k = 2};
  // Retrieval never asks the model.
  std::shared_ptr<const MemoryInterface> memory = *MemoryFactory().CreateMemory(
      std::make_shared<velkara::testing::ScriptedLLM>(), Embedder(), config);
  MemorySnapshot snapshot;
  for (const std::string fact : {"Bob likes tea.", "Bob has a dog.", "Bob lives in town."}) {
    // The facts go into long-term memory with embeddings from the shared embedder, so their scores
    // are comparable with the query's embedding.
    snapshot.long_term_memory.knowledge_collection.knowledge_records.push_back(
        {.text = fact, .embedding = *Embedder()->Embed(fact)});
  }
  auto history = std::make_shared<EventHistory>(
      std::vector<Event>{AgentSpeech{"Ada", "Welcome."}, AgentSpeech{"Bob", "Hello."}});
  auto memory_state = std::make_shared<MemoryState>(snapshot);
  // The constants sit at parents 0, 1 and 3, and the input at 2. The node therefore sees history,
  // memory state, query and "Bob" in that order.
  auto executor = OneNodeGraph(MemoryRetrieveNode::Create("recall", memory, std::nullopt),
                               {history, memory_state, std::make_shared<Text>("Bob")}, 2);
  NodeAgainstPrimitive(state, std::move(executor), "Any tea?", [&](const std::string& query) {
    // The history is copied and Bob's query appended on every call, so the baseline also pays for
    // building the event list that the node assembles from its inputs.
    std::vector<Event> events = history->events();
    events.push_back(AgentSpeech{"Bob", query});
    benchmark::DoNotOptimize(memory->GetMemory({events, snapshot}));
  });
}
BENCHMARK(BM_MemoryRetrieve)->UseRealTime()->Unit(benchmark::kMicrosecond);

namespace orvak = ::ai::velkara::orvak;

std::unique_ptr<library::StateMachine> MakeMachine() {
  // The machine is built from a state update predictor, which in turn is built from the default
  // config provider.
  return *library::StateMachine::Create(
      *library::StateUpdatePredictor::Create(*library::DefaultConfigProvider::Create()));
}

void BM_GoalAdvance(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  GoalAdvancementNodeCreationConfig creation;
  // Goal n activates only on intent "i<n>". Since the matched intents below hold only "unknown",
  // none of the `count` goals activates on either side.
  for (int i = 0; i < count; ++i) {
    creation.goals.push_back(
        {.name = absl::StrCat("goal", i),
         .motivation = "Help",
         .activation_condition = Condition{.intents = {absl::StrCat("i", i)}}});
  }
  std::shared_ptr<GoalAdvancementNode> node =
      GoalAdvancementNode::Create("goals", nullptr, creation, {});
  std::vector<Event> events;
  // Six speeches alternate starting with Bob (i = 0 is Bob, i = 1 is Ada). All are AgentSpeech,
  // which the baseline's std::get relies on.
  for (int i = 0; i < 6; ++i) events.push_back(AgentSpeech{i % 2 ? "Ada" : "Bob", "line"});
  auto history = std::make_shared<EventHistory>(events);
  auto belief = std::make_shared<Json>(nlohmann::json{{"mood", "calm"}});
  auto text = [](const std::string& value) { return std::make_shared<Text>(value); };
  // No goal's intent: nothing is activated, so nothing is printed.
  auto intents =
      std::make_shared<std::variant<MatchedIntents, Text>>(MatchedIntents({{"unknown", 1.0f}}));
  std::unique_ptr<library::StateMachine> machine = MakeMachine();
  // The goal descriptions mirror creation.goals (name, motivation, first intent). They are built
  // once, outside the timing, because the node holds its goals from creation.
  std::vector<orvak::GoalForEvaluation> descriptions;
  for (const Goal& goal : creation.goals) {
    orvak::GoalForEvaluation& description = descriptions.emplace_back();
    description.set_name(goal.name);
    description.set_motivation(*goal.motivation);
    description.mutable_activation_condition()->add_intent(goal.activation_condition->intents[0]);
  }
  SideBySide timer;
  for (auto _ : state) {
    timer.StartOurs();
    // Argument order: history, belief, query, agent name, description, motivation, talker,
    // intents, then no further input.
    auto ours = node->Process(history, belief, text("Hello"), text("Ada"), text("An innkeeper"),
                              text("Help"), text("Bob"), intents, nullptr);
    CHECK(ours.ok()) << ours.status();
    timer.StartBaseline();
    {  // The request and the answer are freed inside the timing, as the node frees its own.
      orvak::Input input;
      auto* context = input.mutable_interaction_context();
      context->mutable_agent_info()->set_name("Ada");
      context->mutable_agent_info()->set_description("An innkeeper");
      context->mutable_agent_info()->set_motivation("Help");
      for (const Event& event : events) {
        const auto& speech = std::get<AgentSpeech>(event.value);
        auto* turn = context->mutable_interaction_history()->add_turns()->mutable_speech();
        turn->set_talker_name(speech.agent_name);
        // The talker's name doubles as its id, since the events carry only a name.
        turn->set_talker_id(speech.agent_name);
        turn->set_phrase(speech.utterance);
      }
      // The belief JSON is converted into the request's belief values. The output's values are
      // converted back to JSON below, so the baseline pays both conversions.
      CHECK(library::MapFromJson(belief->value(), input.mutable_belief_state()->mutable_values())
                .ok());
      auto* query = context->mutable_event()->mutable_query();
      query->set_text("Hello");
      query->add_intents()->set_intent_name("unknown");
      for (const orvak::GoalForEvaluation& goal : descriptions)
        *input.add_goals_for_evaluation() = goal;
      // Version V2 is requested explicitly for every baseline request.
      input.mutable_model_config()->set_response_version(orvak::ModelConfig::RESPONSE_VERSION_V2);
      auto output = machine->AdvanceState(input, nullptr);
      CHECK(output.ok()) << output.status();
      benchmark::DoNotOptimize(library::MapToJson(output->belief_state().values()));
    }
    timer.Stop();
  }
  timer.Report(state, "node_over_baseline", false);
}
BENCHMARK(BM_GoalAdvance)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_EventHistoryToString(benchmark::State& state) {
  std::vector<Event> events;
  for (int i = 0; i < 1000; ++i) {
    // Every tenth event (i % 10 == 9) is an action, giving 100 actions and 900 speeches, so both
    // output shapes are exercised.
    if (i % 10 == 9) {
      events.push_back(AgentAction{"Ada", "wave", {{"to", "Bob"}}});
    } else {
      events.push_back(
          AgentSpeech{i % 2 ? "Ada" : "Bob", absl::StrCat("Utterance number ", i, ".")});
    }
  }
  const EventHistory history(events);
  SideBySide timer;
  for (auto _ : state) {
    timer.StartOurs();
    benchmark::DoNotOptimize(history.ToString());
    timer.StartBaseline();
    // ordered_json keeps keys in insertion order. This makes the dump's field order follow the
    // order of the push_back calls: agent_name, then utterance or name and parameters.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const Event& event : events) {
      if (const auto* speech = std::get_if<AgentSpeech>(&event.value)) {
        array.push_back({{"agent_speech",
                          {{"agent_name", speech->agent_name}, {"utterance", speech->utterance}}}});
      } else {
        // Only speeches and actions were pushed, so this branch sees only actions.
        const auto& action = std::get<AgentAction>(event.value);
        nlohmann::ordered_json parameters = nlohmann::ordered_json::object();
        // Parameters are copied one key at a time into an ordered object. An action without
        // parameters still dumps as {} rather than null.
        for (const auto& [key, value] : action.parameters) parameters[key] = value;
        array.push_back({{"agent_action",
                          {{"agent_name", action.agent_name},
                           {"name", action.name},
                           {"parameters", parameters}}}});
      }
    }
    // Indent 2 is the formatting the baseline dumps with, and this call is inside the baseline's
    // timing.
    benchmark::DoNotOptimize(array.dump(2));
    timer.Stop();
  }
  timer.Report(state, "ours_over_plain_dump", false);
}
BENCHMARK(BM_EventHistoryToString)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkara::graphs

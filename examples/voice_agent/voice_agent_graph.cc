/*
 * Wires the voice agent's graph: VAD, then recognition, then optional branches that feed one
 * context node, then chat messages, a streamed chat reply, sentence chunks and speech. The safety,
 * intents, knowledge, memory and goals branches are added only when their model is present and the
 * graph is not bare. Shared start nodes for fixed names and host session state are created once
 * per id and reused by every branch that needs them. With memory, the full reply is aggregated and
 * written back to memory as a second end node.
 */
#include "examples/voice_agent/voice_agent_graph.h"

#include <map>
#include <utility>
#include <vector>

#include "examples/voice_agent/context_node.h"
#include "examples/voice_agent/session_node.h"
#include "examples/voice_agent/vad_node.h"
#include "graphs/builtin/nodes/chat_messages_builder_node.h"
#include "graphs/builtin/nodes/intent_node.h"
#include "graphs/builtin/nodes/knowledge_node.h"
#include "graphs/builtin/nodes/llm_chat_node.h"
#include "graphs/builtin/nodes/memory_retrieve_node.h"
#include "graphs/builtin/nodes/memory_update_node.h"
#include "graphs/builtin/nodes/random_canned_text_node.h"
#include "graphs/builtin/nodes/safety_checker_node.h"
#include "graphs/builtin/nodes/stt_node.h"
#include "graphs/builtin/nodes/text_aggregator_node.h"
#include "graphs/builtin/nodes/text_chunking_node.h"
#include "graphs/builtin/nodes/tts_node.h"
#include "graphs/graph.h"

namespace velkara::examples {

namespace {

// What the agent is told of the turn; every key but the transcript may be missing.
constexpr char kContextPrompt[] =
    "{% if knowledge %}Facts you know: {{ knowledge }}\n{% endif %}"
    "{% if memories %}What you remember: {{ memories }}\n{% endif %}"
    "{% if intents %}What the player wants: {{ intents }}\n{% endif %}"
    "{% if goals %}Your goals: {{ goals }}\n{% endif %}"
    "The player says: {{ transcript }}";

// Any input that is not a SafetyResult counts as unsafe, so an unexpected input goes to the
// deflection rather than the chat.
bool IsSafe(const graphs::BaseData& data) {
  const auto* verdict = dynamic_cast<const graphs::SafetyResult*>(&data);
  return verdict != nullptr && verdict->is_safe();
}

// Only these four models are required. Every other model only enables or disables its branch.
absl::Status CheckModels(const VoiceAgentModels& models) {
  if (models.vad == nullptr) return absl::InvalidArgumentError("Missing model: vad.");
  if (models.stt == nullptr) return absl::InvalidArgumentError("Missing model: stt.");
  if (models.llm == nullptr) return absl::InvalidArgumentError("Missing model: llm.");
  if (models.tts == nullptr) return absl::InvalidArgumentError("Missing model: tts.");
  return absl::OkStatus();
}

}  // namespace

TextGenerationConfig ReplyGenerationConfig() {
  TextGenerationConfig config;
  config.max_new_tokens = 48;
  config.max_prompt_length = -1;
  config.temperature = 0.8f;
  config.top_p = 0.95f;
  config.repetition_penalty = 1.1f;
  return config;
}

IntentMatcherConfig DefaultIntentMatching() {
  IntentMatcherConfig config;
  // Only the single best intent is reported, and only when its similarity is at least 0.6.
  config.embedding = EmbeddingMatcherConfig{.similarity_threshold = 0.6f};
  config.top_n_intents = 1;
  return config;
}

SpeechSynthesisConfig VoiceSynthesisConfig() {
  SpeechSynthesisConfig config;
  VelkaraSpeechSynthesisConfig& own = config.velkara_config();
  own.postprocessing.sample_rate = kSpeechSampleRate;
  own.inference.alpha = 0.3f;
  own.inference.beta = 0.7f;
  own.inference.diffusion_steps = 5;
  own.inference.speech_tempo = 1.0f;
  return config;
}

absl::StatusOr<std::unique_ptr<graphs::CompiledGraph>> BuildVoiceAgentGraph(
    const VoiceAgentModels& models, const VoiceAgentOptions& options) {
  if (absl::Status checked = CheckModels(models); !checked.ok()) return checked;
  // Goals require intents as well, which guarantees `intents` is non-null when the goals node adds
  // an edge from it.
  const bool branches = !options.bare;
  const bool with_memory = branches && models.memory != nullptr;
  const bool with_goals = branches && !models.goals.empty() && models.intents != nullptr;
  if ((with_memory || with_goals) && models.session == nullptr) {
    return absl::InvalidArgumentError("Missing session.");
  }
  graphs::NodeExecutionConfig reported;
  reported.report_to_client = true;
  graphs::Graph graph(options.bare ? "bare_voice_agent" : "voice_agent");
  // Adds a node that the graph does not hold yet.
  const auto add = [&graph](const std::shared_ptr<graphs::Node>& node) { graph.AddNode(node); };

  auto vad = VadNode::Create("vad", models.vad, reported);
  graphs::STTNodeExecutionConfig stt_config;
  stt_config.report_to_client = true;
  auto stt = graphs::STTNode::Create("stt", models.stt, stt_config);
  graph.SetAsStart(vad);
  add(stt);
  graph.AddEdge(vad, stt);

  // What the context gathers, in the order of its edges.
  std::vector<std::pair<std::shared_ptr<graphs::Node>, std::string>> context_inputs = {
      {stt, "transcript"}};

  // One-phrase names and the host's state, read when a turn starts.
  std::map<std::string, std::shared_ptr<graphs::Node>> starts;
  // Registers a start node under `id` only the first time. Later calls return the node already
  // registered and drop the new one, so "player_name" is one node however many branches use it.
  const auto start = [&](const std::string& id,
                         std::shared_ptr<graphs::Node> node) -> std::shared_ptr<graphs::Node> {
    auto [it, added] = starts.emplace(id, std::move(node));
    if (added) graph.SetAsStart(it->second);
    return it->second;
  };
  absl::Status failed = absl::OkStatus();
  // A creation failure is stored in `failed` rather than returned at once, because the lambda
  // returns a node. Callers check `failed` after each group of edges.
  const auto name = [&](const std::string& id,
                        const std::string& phrase) -> std::shared_ptr<graphs::Node> {
    if (auto it = starts.find(id); it != starts.end()) return it->second;
    graphs::RandomCannedTextNodeExecutionConfig config;
    config.canned_phrases = {phrase};
    absl::StatusOr<std::shared_ptr<graphs::RandomCannedTextNode>> node =
        graphs::RandomCannedTextNode::Create(id, config);
    if (!node.ok()) {
      failed.Update(node.status());
      return nullptr;
    }
    return start(id, *node);
  };
  // The reader is captured by value with the session, so it reads the host's current state each
  // time a turn starts.
  const auto session_node = [&](const std::string& id, SessionNode::Reader read) {
    if (auto it = starts.find(id); it != starts.end()) return it->second;
    return start(id, SessionNode::Create(id, std::move(read)));
  };
  const std::shared_ptr<VoiceSession> session = models.session;
  const auto history = [&] {
    return session_node("history", [session] { return session->History(); });
  };
  const auto memory_state = [&] {
    return session_node("memory_state", [session] { return session->Memory(); });
  };

  std::shared_ptr<graphs::Node> deflect;
  if (branches && models.safety != nullptr) {
    graphs::SafetyCheckerNodeExecutionConfig safety_config;
    safety_config.report_to_client = true;
    auto safety = graphs::SafetyCheckerNode::Create("safety", models.safety, safety_config);
    graphs::RandomCannedTextNodeExecutionConfig deflect_config;
    deflect_config.canned_phrases = options.deflections;
    absl::StatusOr<std::shared_ptr<graphs::RandomCannedTextNode>> canned =
        graphs::RandomCannedTextNode::Create("deflect", deflect_config);
    if (!canned.ok()) return canned.status();
    deflect = *canned;
    add(safety);
    add(deflect);
    graph.AddEdge(stt, safety);
    // Unsafe speech goes to the deflection, while the context edge further down lets only safe
    // speech through. Exactly one of the two runs for each verdict.
    graph.AddEdge(safety, deflect).WithCondition([](const graphs::BaseData& data) {
      return !IsSafe(data);
    });
    // The order in context_inputs becomes the order of both the keys and the edges, which is how
    // ContextNode pairs each parent with its key.
    context_inputs.push_back({safety, "safety"});
  }
  std::shared_ptr<graphs::Node> intents;
  if (branches && models.intents != nullptr) {
    graphs::IntentNodeExecutionConfig intents_config;
    intents_config.report_to_client = true;
    intents_config.matcher_config = options.intent_matching;
    intents = graphs::IntentNode::Create("intents", models.intents, intents_config);
    add(intents);
    graph.AddEdge(stt, intents);
    context_inputs.push_back({intents, "intents"});
  }
  if (branches && models.knowledge != nullptr) {
    graphs::KnowledgeExecutionConfig knowledge_config;
    knowledge_config.knowledge_ids = models.knowledge_ids;
    auto knowledge = graphs::KnowledgeNode::Create("knowledge", models.knowledge, knowledge_config);
    add(knowledge);
    graph.AddEdge(stt, knowledge);
    graph.AddEdge(name("player_name", options.player_name), knowledge);
    context_inputs.push_back({knowledge, "knowledge"});
  }
  if (with_memory) {
    auto retrieve =
        graphs::MemoryRetrieveNode::Create("memory_retrieve", models.memory, std::nullopt);
    add(retrieve);
    graph.AddEdge(history(), retrieve);
    graph.AddEdge(memory_state(), retrieve);
    graph.AddEdge(stt, retrieve);
    graph.AddEdge(name("player_name", options.player_name), retrieve);
    context_inputs.push_back({retrieve, "memories"});
  }
  if (with_goals) {
    graphs::GoalAdvancementNodeExecutionConfig goals_config;
    goals_config.report_to_client = true;
    goals_config.text_generation_config = options.generation;
    std::shared_ptr<graphs::GoalAdvancementNode> goals;
    // This node reports setup errors by throwing, so the exception is turned into the returned
    // status.
    try {
      goals = graphs::GoalAdvancementNode::Create("goals", models.llm, {.goals = models.goals},
                                                  goals_config);
    } catch (const graphs::GoalStateMachineSetupError& error) {
      return error.status();
    }
    add(goals);
    graph.AddEdge(history(), goals);
    graph.AddEdge(session_node("belief", [session] { return session->Belief(); }), goals);
    graph.AddEdge(stt, goals);
    graph.AddEdge(name("agent_name", options.agent_name), goals);
    graph.AddEdge(name("agent_description", options.agent_description), goals);
    graph.AddEdge(name("agent_motivation", options.agent_motivation), goals);
    graph.AddEdge(name("player_name", options.player_name), goals);
    graph.AddEdge(intents, goals);
    context_inputs.push_back({goals, "goals"});
  }
  // Collects any failure to create a name node from the branches above before the rest of the
  // graph is built.
  if (!failed.ok()) return failed;

  std::vector<std::string> keys;
  // Keys are collected before any edge is added, in the same order the edge loop below uses.
  for (const auto& [node, key] : context_inputs) keys.push_back(key);
  // Reported: the host shows what the agent is told (knowledge and memories among it).
  auto context = ContextNode::Create("context", keys, reported);
  add(context);
  for (const auto& [node, key] : context_inputs) {
    // Only safe speech reaches the chat.
    if (node->id() == "safety") {
      graph.AddEdge(node, context).WithCondition(IsSafe);
    } else {
      graph.AddEdge(node, context);
    }
  }

  graphs::ChatMessagesBuilderNodeExecutionConfig messages_config;
  // A bare graph renders the transcript alone. Otherwise the context prompt leaves out every
  // section whose key is missing or empty.
  messages_config.messages = {
      {"system", options.system_prompt},
      {"user", graphs::PromptTemplate{options.bare ? "{{ transcript }}" : kContextPrompt}}};
  absl::StatusOr<std::shared_ptr<graphs::ChatMessagesBuilderNode>> messages =
      graphs::ChatMessagesBuilderNode::Create("messages", messages_config);
  if (!messages.ok()) return messages.status();

  graphs::LLMChatNodeExecutionConfig chat_config;
  chat_config.report_to_client = true;
  // Streaming lets the chunking node pass each finished sentence to speech before the whole reply
  // is generated.
  chat_config.stream = true;
  chat_config.text_generation_config = options.generation;
  absl::StatusOr<std::shared_ptr<graphs::LLMChatNode>> chat =
      graphs::LLMChatNode::Create("chat", models.llm, /*stream_output=*/true, chat_config);
  if (!chat.ok()) return chat.status();

  absl::StatusOr<std::shared_ptr<graphs::TextChunkingNode>> sentences =
      graphs::TextChunkingNode::Create("sentences", std::nullopt);
  if (!sentences.ok()) return sentences.status();

  graphs::TTSNodeExecutionConfig tts_config;
  tts_config.voice.speaker_id = options.speaker_id;
  // A value-initialised synthesis config asks for sample rate 0, which the local pipeline refuses.
  tts_config.synthesis_config = VoiceSynthesisConfig();
  auto tts = graphs::TTSNode::Create("tts", models.tts, tts_config);

  add(*messages);
  add(*chat);
  add(*sentences);
  graph.SetAsEnd(tts);
  graph.AddEdge(context, *messages);
  graph.AddEdge(*messages, *chat);
  graph.AddEdge(*chat, *sentences);
  // The speech comes from the answer or from the deflection, never both: each edge is optional so
  // that the one cut off does not make the synthesis unreachable.
  graph.AddEdge(*sentences, tts).AsOptional();
  if (deflect != nullptr) graph.AddEdge(deflect, tts).AsOptional();

  if (with_memory) {
    // The chat streams its reply, so the aggregator gathers the whole text for the memory update.
    absl::StatusOr<std::shared_ptr<graphs::TextAggregatorNode>> reply =
        graphs::TextAggregatorNode::Create("reply", std::nullopt);
    if (!reply.ok()) return reply.status();
    auto update = graphs::MemoryUpdateNode::Create("memory_update", models.memory, reported);
    add(*reply);
    // Its report is a result of the turn like the speech: an end node, not a dead end.
    graph.SetAsEnd(update);
    graph.AddEdge(*chat, *reply);
    graph.AddEdge(history(), update);
    graph.AddEdge(memory_state(), update);
    graph.AddEdge(stt, update);
    graph.AddEdge(*reply, update);
    graph.AddEdge(name("player_name", options.player_name), update);
    graph.AddEdge(name("agent_name", options.agent_name), update);
    // Catches a failure from the name nodes this memory branch adds after the earlier check.
    if (!failed.ok()) return failed;
  }
  // Compiling validates the wiring; its error status, if any, is returned unchanged.
  return graph.Compile();
}

}  // namespace velkara::examples

#include "examples/voice_agent/voice_agent_graph.h"

#include <utility>

#include "examples/voice_agent/context_node.h"
#include "examples/voice_agent/vad_node.h"
#include "graphs/builtin/nodes/chat_messages_builder_node.h"
#include "graphs/builtin/nodes/intent_node.h"
#include "graphs/builtin/nodes/knowledge_node.h"
#include "graphs/builtin/nodes/llm_chat_node.h"
#include "graphs/builtin/nodes/random_canned_text_node.h"
#include "graphs/builtin/nodes/safety_checker_node.h"
#include "graphs/builtin/nodes/stt_node.h"
#include "graphs/builtin/nodes/text_chunking_node.h"
#include "graphs/builtin/nodes/tts_node.h"
#include "graphs/graph.h"

namespace velkara::examples {

namespace {

// What the agent is told of the turn; every key but the transcript may be missing.
constexpr char kContextPrompt[] =
    "{% if knowledge %}Facts you know: {{ knowledge }}\n{% endif %}"
    "{% if memory %}What you remember: {{ memory }}\n{% endif %}"
    "{% if intents %}What the player wants: {{ intents }}\n{% endif %}"
    "{% if goals %}Your goals: {{ goals }}\n{% endif %}"
    "The player says: {{ transcript }}";

bool IsSafe(const graphs::BaseData& data) {
  const auto* verdict = dynamic_cast<const graphs::SafetyResult*>(&data);
  return verdict != nullptr && verdict->is_safe();
}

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
  graphs::NodeExecutionConfig reported;
  reported.report_to_client = true;
  auto vad = VadNode::Create("vad", models.vad, reported);
  graphs::STTNodeExecutionConfig stt_config;
  stt_config.report_to_client = true;
  auto stt = graphs::STTNode::Create("stt", models.stt, stt_config);
  auto context = ContextNode::Create("context");

  graphs::ChatMessagesBuilderNodeExecutionConfig messages_config;
  messages_config.messages = {
      {"system", options.system_prompt},
      {"user", graphs::PromptTemplate{options.bare ? "{{ transcript }}" : kContextPrompt}}};
  absl::StatusOr<std::shared_ptr<graphs::ChatMessagesBuilderNode>> messages =
      graphs::ChatMessagesBuilderNode::Create("messages", messages_config);
  if (!messages.ok()) return messages.status();

  graphs::LLMChatNodeExecutionConfig chat_config;
  chat_config.report_to_client = true;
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

  graphs::Graph graph(options.bare ? "bare_voice_agent" : "voice_agent");
  graph.SetAsStart(vad);
  graph.SetAsEnd(tts);
  for (const std::shared_ptr<graphs::Node>& node :
       std::initializer_list<std::shared_ptr<graphs::Node>>{stt, context, *messages, *chat,
                                                            *sentences}) {
    graph.AddNode(node);
  }
  graph.AddEdge(vad, stt);
  // The chat-message builder renders a JSON object: the context node makes it, also in the bare
  // graph, where it only wraps the transcript.
  graph.AddEdge(stt, context);
  graph.AddEdge(context, *messages);
  graph.AddEdge(*messages, *chat);
  graph.AddEdge(*chat, *sentences);
  // The speech comes from the answer or from the deflection, never both: each edge is optional so
  // that the one that is cut off does not make the synthesis unreachable.
  graph.AddEdge(*sentences, tts).AsOptional();

  if (!options.bare && models.safety != nullptr) {
    graphs::SafetyCheckerNodeExecutionConfig safety_config;
    safety_config.report_to_client = true;
    auto safety = graphs::SafetyCheckerNode::Create("safety", models.safety, safety_config);
    graphs::RandomCannedTextNodeExecutionConfig deflect_config;
    deflect_config.canned_phrases = options.deflections;
    absl::StatusOr<std::shared_ptr<graphs::RandomCannedTextNode>> deflect =
        graphs::RandomCannedTextNode::Create("deflect", deflect_config);
    if (!deflect.ok()) return deflect.status();
    graph.AddNode(safety);
    graph.AddNode(*deflect);
    graph.AddEdge(stt, safety);
    graph.AddEdge(safety, context).WithCondition(IsSafe);
    graph.AddEdge(safety, *deflect).WithCondition([](const graphs::BaseData& data) {
      return !IsSafe(data);
    });
    graph.AddEdge(*deflect, tts).AsOptional();
  }
  if (!options.bare && models.intents != nullptr) {
    graphs::IntentNodeExecutionConfig intents_config;
    intents_config.report_to_client = true;
    // The matcher's own creation settings apply to every match.
    intents_config.matcher_config = options.intent_matching;
    auto intents = graphs::IntentNode::Create("intents", models.intents, intents_config);
    graph.AddNode(intents);
    graph.AddEdge(stt, intents);
    graph.AddEdge(intents, context);
  }
  if (!options.bare && models.knowledge != nullptr) {
    graphs::RandomCannedTextNodeExecutionConfig name_config;
    name_config.canned_phrases = {options.player_name};
    absl::StatusOr<std::shared_ptr<graphs::RandomCannedTextNode>> player =
        graphs::RandomCannedTextNode::Create("player_name", name_config);
    if (!player.ok()) return player.status();
    graphs::KnowledgeExecutionConfig knowledge_config;
    knowledge_config.report_to_client = true;
    knowledge_config.knowledge_ids = models.knowledge_ids;
    auto knowledge = graphs::KnowledgeNode::Create("knowledge", models.knowledge, knowledge_config);
    graph.SetAsStart(*player);
    graph.AddNode(knowledge);
    graph.AddEdge(stt, knowledge);
    graph.AddEdge(*player, knowledge);
    graph.AddEdge(knowledge, context);
  }
  return graph.Compile();
}

}  // namespace velkara::examples

#ifndef VELKARA_EXAMPLES_VOICE_AGENT_VOICE_AGENT_GRAPH_H_
#define VELKARA_EXAMPLES_VOICE_AGENT_VOICE_AGENT_GRAPH_H_

// The voice agent as one graph, from the player's audio to the agent's speech:
//
//   vad -> stt -> (safety, intents, knowledge, memory_retrieve, goals in parallel) -> context
//       -> messages -> chat -> sentences -> tts
//   safety --(unsafe)--> deflect -> tts
//   chat -> reply -> memory_update
//
// `vad` (reported) cuts the utterance out of the audio, `stt` (reported) transcribes it, the
// branches check it (`safety`, reported), classify it (`intents`, reported), look it up in the
// knowledge and the memory and advance the goals with the matched intents (`goals`, reported);
// `context` (reported) gathers it all for the chat-message templates, `chat` (reported, streamed)
// answers and `tts` (the end node) speaks the answer sentence by sentence while it is still being
// generated; the whole reply then updates the memory (`memory_update`, reported). Speech the safety
// checker flags never reaches the chat: a canned deflection is spoken instead. The dialogue, memory
// and belief state come from the host's `VoiceSession` through session nodes; names from one-phrase
// canned-text nodes. A branch whose model is missing is left out, and `bare` leaves out every
// branch.
//
// A cancelled turn stops its speech at once, but the memory update's `reply` reads the whole
// reply first: the chat's generation ends with the reply, not with the cancellation.
//
// Example:
//   VoiceAgentModels models{.vad = vad, .stt = stt, .llm = llm, .tts = tts};
//   absl::StatusOr<std::unique_ptr<graphs::CompiledGraph>> graph =
//       BuildVoiceAgentGraph(models, VoiceAgentOptions{});
//
// Thread-safety: a plain function; the models must be usable from several threads.

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "examples/voice_agent/voice_session.h"
#include "graphs/builtin/nodes/goal_advancement_node.h"
#include "graphs/compiled_graph.h"
#include "library/llm/llm_interface.h"
#include "library/primitives/intents/intent_matcher_interface.h"
#include "library/primitives/knowledge/knowledge_interface.h"
#include "library/primitives/memory/memory_interface.h"
#include "library/primitives/safety_checker/safety_checker_interface.h"
#include "library/speech/speech_interfaces.h"
#include "library/speech/speech_types.h"

namespace velkara::examples {

// The sample rate the agent speaks at.
inline constexpr int kSpeechSampleRate = 24000;

// Short replies with settings every local model accepts.
TextGenerationConfig ReplyGenerationConfig();

// Exact phrases first, then the closest phrase by embedding when it is similar enough.
IntentMatcherConfig DefaultIntentMatching();

struct VoiceAgentModels {
  std::shared_ptr<VADInterface> vad;
  std::shared_ptr<const STTInterface> stt;
  std::shared_ptr<const LLMInterface> llm;
  std::shared_ptr<const TTSInterface> tts;
  // Optional: each adds its branch after recognition.
  std::shared_ptr<const SafetyCheckerInterface> safety;
  std::shared_ptr<const IntentMatcherInterface> intents;
  std::shared_ptr<const KnowledgeInterface> knowledge;
  // The knowledge searched on every turn.
  std::vector<std::string> knowledge_ids;
  // Memory and goals also need the session; goals also the intent matcher.
  std::shared_ptr<const MemoryInterface> memory;
  std::vector<graphs::Goal> goals;
  std::shared_ptr<VoiceSession> session;
};

struct VoiceAgentOptions {
  std::string speaker_id = "Cora";
  std::string player_name = "Player";
  std::string agent_name = "Velkara";
  std::string agent_description = "A friendly guide in a small harbour town by the sea.";
  std::string agent_motivation = "Help visitors feel at home and learn about the town.";
  std::string system_prompt =
      "You are Velkara's voice demo agent. Answer in two or three short sentences.";
  // Spoken instead of an answer to unsafe speech; one is drawn at random.
  std::vector<std::string> deflections = {"Let's talk about something else."};
  TextGenerationConfig generation = ReplyGenerationConfig();
  // Passed with every intent match.
  IntentMatcherConfig intent_matching = DefaultIntentMatching();
  bool bare = false;
};

// The synthesis settings of the agent's voice: `kSpeechSampleRate`, plain inference settings.
SpeechSynthesisConfig VoiceSynthesisConfig();

// InvalidArgument "Missing model: " + name for a null model of the bare path, "Missing session."
// for memory or goals without a session; a node's or the compiler's failure (the goal state
// machine's set-up included) unchanged.
absl::StatusOr<std::unique_ptr<graphs::CompiledGraph>> BuildVoiceAgentGraph(
    const VoiceAgentModels& models, const VoiceAgentOptions& options);

}  // namespace velkara::examples

#endif  // VELKARA_EXAMPLES_VOICE_AGENT_VOICE_AGENT_GRAPH_H_

#ifndef VELKARA_EXAMPLES_VOICE_AGENT_VOICE_AGENT_GRAPH_H_
#define VELKARA_EXAMPLES_VOICE_AGENT_VOICE_AGENT_GRAPH_H_

// The voice agent as one graph, from the player's audio to the agent's speech:
//
//   vad -> stt -> (safety, intents, knowledge in parallel) -> context -> messages -> chat
//       -> sentences -> tts
//   safety --(unsafe)--> deflect -> tts
//
// `vad` (reported) cuts the utterance out of the audio, `stt` (reported) transcribes it, the
// branches (reported) check, classify and look up the transcript, `context` gathers it all for the
// chat-message templates, `chat` (reported, streamed) answers and `tts` (the end node) speaks the
// answer sentence by sentence while it is still being generated. Speech the safety checker flags
// never reaches the chat: a canned deflection is spoken instead. A branch whose model is missing is
// left out, and `bare` leaves out every branch.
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
#include "graphs/compiled_graph.h"
#include "library/llm/llm_interface.h"
#include "library/primitives/intents/intent_matcher_interface.h"
#include "library/primitives/knowledge/knowledge_interface.h"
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
};

struct VoiceAgentOptions {
  std::string speaker_id = "Cora";
  std::string player_name = "Player";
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

// InvalidArgument "Missing model: " + name for a null model of the bare path; a node's or the
// compiler's failure unchanged.
absl::StatusOr<std::unique_ptr<graphs::CompiledGraph>> BuildVoiceAgentGraph(
    const VoiceAgentModels& models, const VoiceAgentOptions& options);

}  // namespace velkara::examples

#endif  // VELKARA_EXAMPLES_VOICE_AGENT_VOICE_AGENT_GRAPH_H_

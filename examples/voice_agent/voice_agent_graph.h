#ifndef VELKARA_EXAMPLES_VOICE_AGENT_VOICE_AGENT_GRAPH_H_
#define VELKARA_EXAMPLES_VOICE_AGENT_VOICE_AGENT_GRAPH_H_

// The voice agent as one graph, from the player's audio to the agent's speech:
//
//   vad -> stt -> context -> messages -> chat -> sentences -> tts
//
// `vad` (reported) cuts the utterance out of the audio, `stt` (reported) transcribes it, `chat`
// (reported, streamed) answers and `tts` (the end node) speaks the answer sentence by sentence
// while it is still being generated. With `bare` set the graph is only that path, without the
// context node (the messages render the transcript directly).
//
// Example:
//   VoiceAgentModels models{.vad = vad, .stt = stt, .llm = llm, .tts = tts};
//   absl::StatusOr<std::unique_ptr<graphs::CompiledGraph>> graph =
//       BuildVoiceAgentGraph(models, VoiceAgentOptions{});
//
// Thread-safety: a plain function; the models must be usable from several threads.

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "graphs/compiled_graph.h"
#include "library/llm/llm_interface.h"
#include "library/speech/speech_interfaces.h"
#include "library/speech/speech_types.h"

namespace velkara::examples {

// The sample rate the agent speaks at.
inline constexpr int kSpeechSampleRate = 24000;

// Short replies with settings every local model accepts.
TextGenerationConfig ReplyGenerationConfig();

struct VoiceAgentModels {
  std::shared_ptr<VADInterface> vad;
  std::shared_ptr<const STTInterface> stt;
  std::shared_ptr<const LLMInterface> llm;
  std::shared_ptr<const TTSInterface> tts;
};

struct VoiceAgentOptions {
  std::string speaker_id = "Cora";
  std::string system_prompt =
      "You are Velkara's voice demo agent. Answer in two or three short sentences.";
  // Sampling settings every local model accepts (a value-initialised record is refused).
  TextGenerationConfig generation = ReplyGenerationConfig();
  bool bare = false;
};

// The synthesis settings of the agent's voice: `kSpeechSampleRate`, plain inference settings.
SpeechSynthesisConfig VoiceSynthesisConfig();

// InvalidArgument "Missing model: " + name for a null model; a node's or the compiler's failure
// unchanged.
absl::StatusOr<std::unique_ptr<graphs::CompiledGraph>> BuildVoiceAgentGraph(
    const VoiceAgentModels& models, const VoiceAgentOptions& options);

}  // namespace velkara::examples

#endif  // VELKARA_EXAMPLES_VOICE_AGENT_VOICE_AGENT_GRAPH_H_

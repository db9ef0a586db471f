#ifndef VELKARA_LIBRARY_SPEECH_SPEECH_TYPES_H_
#define VELKARA_LIBRARY_SPEECH_SPEECH_TYPES_H_

// The records that speech components and the host share: audio and synthesised speech, voices and
// synthesis settings, per-call recognition and voice-activity settings, and the configurations from
// which speech clients are created. All are plain values, copied and moved freely; a
// value-initialised record holds the defaults a host gets when it sets nothing.
//
// Example:
//   SpeechSynthesisConfig config;                    // The Velkara alternative, all defaults.
//   config.velkara_config().postprocessing.sample_rate = 16000;
//   LocalTTSConfig tts{.model_path = "/models/tts.onnx", .synthesis_config = config};
//
// Thread-safety: none of the records synchronises; each copy belongs to one thread at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "library/core/hardware/device.h"

namespace velkara {

// Mono samples at full scale -1 to 1.
struct AudioChunk {
  std::vector<float> data;
  std::int32_t sample_rate = 0;
};

// Synthesised speech with its lip-sync marks.
struct SpeechChunk {
  // One phoneme and when it starts; the producer chooses the time origin.
  struct PhonemeTimestamp {
    std::string phoneme;
    float start_time_sec = 0.0f;
  };

  std::vector<float> waveform;
  std::int32_t sample_rate = 0;
  // In the order produced.
  std::vector<PhonemeTimestamp> phoneme_timestamps;
};

using PhonemeTimestamp = SpeechChunk::PhonemeTimestamp;

struct Voice {
  // The remote service's voice name, or the key of a local voice sample.
  std::string speaker_id;
  std::optional<std::string> language_code;
};

struct SpeechSynthesisInput {
  std::string text;
  // A free-text delivery instruction handed to the synthesiser.
  std::optional<std::string> instruction;
};

struct SpeechSynthesisPreprocessingConfig {
  // Run the text normaliser before phonemisation (local pipeline).
  bool normalize_text = false;
};

struct SpeechSynthesisPostprocessingConfig {
  std::int32_t sample_rate = 0;
  // Trim leading and trailing silence (local pipeline).
  bool trim_silence = false;
};

// Control values of the acoustic model.
struct SpeechSynthesisInferenceConfig {
  float alpha = 0.0f;
  float beta = 0.0f;
  std::int32_t diffusion_steps = 0;
  float speech_tempo = 0.0f;
};

// The system's own synthesis: the remote service's models or the local pipeline.
struct VelkaraSpeechSynthesisConfig {
  // The synthesis model to ask the remote service for.
  std::string model_id;
  SpeechSynthesisPreprocessingConfig preprocessing;
  SpeechSynthesisPostprocessingConfig postprocessing;
  SpeechSynthesisInferenceConfig inference;
};

struct QueryParams {
  bool enable_logging = false;
  // 0 "mp3_22050_32", 1 "mp3_44100_32", 2 "mp3_44100_64", 3 "mp3_44100_96", 4 "mp3_44100_128",
  // 5 "mp3_44100_192".
  std::int32_t output_format = 0;
};

struct RequestParams {
  std::string model_id = "eleven_monolingual_v2";
  // 0 "auto", 1 "on", 2 "off".
  std::int32_t apply_text_normalization = 0;
};

// The ElevenLabs provider, reached through the remote synthesis service.
struct ElevenLabsSpeechSynthesisConfig {
  QueryParams query_params;
  RequestParams request_params;
};

// Exactly one of the two alternatives; by default the Velkara one with all its defaults. Test which
// one is held (`std::holds_alternative`) before reading it.
class SpeechSynthesisConfig
    : public std::variant<VelkaraSpeechSynthesisConfig, ElevenLabsSpeechSynthesisConfig> {
 public:
  using variant::variant;

  // Makes the config hold the Velkara alternative and returns it. The values already held are kept
  // when they are that alternative; otherwise the other alternative is discarded for defaults.
  VelkaraSpeechSynthesisConfig& velkara_config() { return Hold<VelkaraSpeechSynthesisConfig>(); }

  // The same for the ElevenLabs alternative.
  ElevenLabsSpeechSynthesisConfig& eleven_labs_config() {
    return Hold<ElevenLabsSpeechSynthesisConfig>();
  }

 private:
  template <typename T>
  T& Hold() {
    if (!std::holds_alternative<T>(*this)) return emplace<T>();
    return std::get<T>(*this);
  }
};

// A record without fields: recognisers accept it and take nothing from it.
struct SpeechRecognitionConfig {};

struct VoiceActivityDetectionConfig {
  // A window is speech when the model's probability is strictly greater than this.
  float speech_threshold = 0.4f;
};

struct LocalTTSConfig {
  // The acoustic model file (".onnx"); its directory also holds "tokens.json".
  std::string model_path;
  // Folder of voice-sample files; empty means none.
  std::string prompts_path;
  Device device = DeviceType::kCPU;
  // Defaults of every synthesis call.
  SpeechSynthesisConfig synthesis_config;
};

struct RemoteTTSConfig {
  std::string api_key;
  SpeechSynthesisConfig synthesis_config;
};

// Index 0 is local, index 1 remote.
using TTSCreationConfig = std::variant<LocalTTSConfig, RemoteTTSConfig>;

struct LocalSTTConfig {
  // The recognition model file.
  std::string model_path;
  Device device = DeviceType::kCPU;
  SpeechRecognitionConfig default_config;
};

struct RemoteSTTConfig {
  std::string api_key;
  SpeechRecognitionConfig default_config;
};

// Index 0 is local, index 1 remote.
using STTCreationConfig = std::variant<LocalSTTConfig, RemoteSTTConfig>;

struct LocalVADConfig {
  // The voice-activity model file (".onnx").
  std::string model_path;
  // Must be the CPU.
  Device device = DeviceType::kCPU;
  // Used when a call gives no settings.
  VoiceActivityDetectionConfig default_config;
};

// Voice-activity detection runs locally only.
using VADCreationConfig = std::variant<LocalVADConfig>;

}  // namespace velkara

#endif  // VELKARA_LIBRARY_SPEECH_SPEECH_TYPES_H_

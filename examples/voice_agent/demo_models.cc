#include "examples/voice_agent/demo_models.h"

#include <filesystem>
#include <fstream>
#include <utility>

#include "examples/voice_agent/audio_files.h"
#include "library/llm/llm_factory.h"
#include "library/speech/stt/stt_factory.h"
#include "library/speech/tts/tts_factory.h"
#include "library/speech/vad/vad_factory.h"
#include "tests/models/tiny_llm.h"
#include "tests/models/tiny_whisper.h"

namespace velkara::examples {

namespace fs = std::filesystem;

namespace {

// What the default voice sample says: a few seconds of varied speech.
constexpr char kVoiceSampleText[] =
    "Hello, I am the voice of the Velkara demo. I speak slowly and clearly.";

// The file name the voice-sample store reads for `speaker`, lower case.
std::string VoiceSampleFile(std::string speaker) {
  for (char& c : speaker) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return speaker + ".wav";
}

template <typename T>
std::shared_ptr<T> Share(std::unique_ptr<T> model) {
  return std::shared_ptr<T>(std::move(model));
}

}  // namespace

std::string DefaultAcousticModel() { return VELKARA_DEMO_TTS_MODEL; }
std::string DefaultVadModel() { return VELKARA_DEMO_VAD_MODEL; }

absl::Status CheckModelPaths(const DemoModelPaths& paths) {
  const std::pair<const char*, const std::string*> named[] = {{"LLM", &paths.llm},
                                                              {"whisper model", &paths.whisper},
                                                              {"TTS model", &paths.tts_model},
                                                              {"voice folder", &paths.voices},
                                                              {"VAD model", &paths.vad}};
  for (const auto& [what, path] : named) {
    if (!path->empty() && !fs::exists(*path)) {
      return absl::NotFoundError("No " + std::string(what) + " at " + *path + ".");
    }
  }
  if (!paths.tts_model.empty()) {
    const fs::path tokens = fs::path(paths.tts_model).parent_path() / "tokens.json";
    if (!fs::exists(tokens))
      return absl::NotFoundError("No tokens.json at " + tokens.string() + ".");
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> LlmModelDirectory(const std::string& path,
                                              const std::string& work_dir) {
  if (fs::is_directory(path)) return path;
  const fs::path dir = fs::path(work_dir) / "llm";
  std::error_code error;
  fs::create_directories(dir, error);
  if (!error) fs::create_symlink(fs::absolute(path), dir / "model.gguf", error);
  if (error) return absl::InternalError("Cannot link the model file: " + error.message());
  std::ofstream config(dir / "config.json");
  config << R"({"model_path": "model.gguf", "model_type": "gguf"})"
         << "\n";
  config.close();
  if (!config) return absl::InternalError("Cannot write config.json in " + dir.string());
  return dir.string();
}

absl::StatusOr<DemoModels> LoadDemoModels(const DemoModelPaths& paths,
                                          const std::string& work_dir) {
  if (absl::Status checked = CheckModelPaths(paths); !checked.ok()) return checked;
  DemoModels demo;
  demo.speaker = paths.speaker;

  LocalLLMConfig llm_config;
  demo.test_llm = paths.llm.empty();
  if (demo.test_llm) {
    testing::TinyLlmOptions tiny;
    tiny.context_length = 2048;
    absl::StatusOr<std::string> dir =
        testing::MakeTinyLlmDirectory((fs::path(work_dir) / "tiny_llm").string(), tiny);
    if (!dir.ok()) return dir.status();
    llm_config.model_path = *dir;
  } else {
    absl::StatusOr<std::string> dir = LlmModelDirectory(paths.llm, work_dir);
    if (!dir.ok()) return dir.status();
    llm_config.model_path = *dir;
  }
  absl::StatusOr<std::unique_ptr<LLMInterface>> llm = LLMFactory().CreateLLM(llm_config);
  if (!llm.ok()) return llm.status();
  demo.models.llm = Share(*std::move(llm));

  LocalSTTConfig stt_config;
  demo.test_whisper = paths.whisper.empty();
  stt_config.model_path = paths.whisper;
  if (demo.test_whisper) {
    stt_config.model_path = (fs::path(work_dir) / "tiny_whisper.bin").string();
    if (absl::Status made = testing::MakeTinyWhisper(stt_config.model_path,
                                                     {.transcript_tokens = kTestTranscriptTokens});
        !made.ok()) {
      return made;
    }
  }
  absl::StatusOr<std::unique_ptr<STTInterface>> stt = STTFactory().CreateSTT(stt_config);
  if (!stt.ok()) return stt.status();
  demo.models.stt = Share(*std::move(stt));

  LocalTTSConfig tts_config;
  demo.test_tts = paths.tts_model.empty();
  tts_config.model_path = demo.test_tts ? DefaultAcousticModel() : paths.tts_model;
  tts_config.prompts_path = paths.voices;
  tts_config.synthesis_config = VoiceSynthesisConfig();
  if (paths.voices.empty()) {
    const fs::path voices = fs::path(work_dir) / "voices";
    fs::create_directories(voices);
    if (absl::Status spoken =
            SpeakToFile(kVoiceSampleText, (voices / VoiceSampleFile(paths.speaker)).string());
        !spoken.ok()) {
      return spoken;
    }
    tts_config.prompts_path = voices.string();
  }
  absl::StatusOr<std::unique_ptr<TTSInterface>> tts = TTSFactory().CreateTTS(tts_config);
  if (!tts.ok()) return tts.status();
  demo.models.tts = Share(*std::move(tts));

  LocalVADConfig vad_config;
  vad_config.model_path = paths.vad.empty() ? DefaultVadModel() : paths.vad;
  absl::StatusOr<std::unique_ptr<VADInterface>> vad = VADFactory().CreateVAD(vad_config);
  if (!vad.ok()) return vad.status();
  demo.models.vad = Share(*std::move(vad));
  return demo;
}

}  // namespace velkara::examples

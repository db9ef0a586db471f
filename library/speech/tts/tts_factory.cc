/*
 * Builds a speech-synthesis client from a variant configuration. `CreateTTS` sends a remote
 * configuration to the cloud client with its health check on, and sends a local one with a model
 * path to `CreateLocalTTS`. That function builds the tokeniser, phonemiser, normaliser, ONNX model
 * and voice sample store in that order, stops at the first failure, and moves all of them into a
 * `TtsPipeline`. Parts built before a failure are destroyed with their `StatusOr`. Creation time
 * is logged at verbose level 1.
 */
#include "library/speech/tts/tts_factory.h"

#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "library/backends/onnx/local_model_factory.h"
#include "library/common/logging.h"
#include "library/speech/tts/cloud/cloud_tts.h"
#include "library/speech/tts/local/tokenizer.h"
#include "library/speech/tts/local/tts_normalizer.h"
#include "library/speech/tts/local/tts_phonemizer.h"
#include "library/speech/tts/local/tts_pipeline.h"
#include "library/speech/tts/voice_samples/voice_samples.h"

namespace velkara {
namespace {

// The tokens file is always looked for beside the model. Example: "voices/model.onnx" gives
// "voices/tokens.json". "model.onnx" has an empty parent, so it gives "tokens.json", resolved
// against the working directory.
absl::StatusOr<std::unique_ptr<TTSInterface>> CreateLocalTTS(const LocalTTSConfig& config) {
  const std::string tokens_path =
      (std::filesystem::path(config.model_path).parent_path() / "tokens.json").string();
  VLOG(1) << "CreateLocalTTS: Creating local TTS with model path: " << config.model_path
          << " and tokens path: " << tokens_path << ".";
  // The tokeniser is built first, so a missing tokens.json fails before the model is loaded.
  absl::StatusOr<std::unique_ptr<library::TtsTokenizer>> tokenizer =
      library::TtsTokenizer::Create(tokens_path);
  if (!tokenizer.ok()) return tokenizer.status();
  absl::StatusOr<std::unique_ptr<library::TtsPhonemizer>> phonemizer =
      library::TtsPhonemizer::Create();
  if (!phonemizer.ok()) return phonemizer.status();
  absl::StatusOr<std::unique_ptr<library::TtsNormalizer>> normalizer =
      library::TtsNormalizer::Create();
  if (!normalizer.ok()) return normalizer.status();
  absl::StatusOr<std::unique_ptr<const LocalModelInterface>> model =
      LocalModelFactory().CreateLocalModel({config.model_path, config.device});
  if (!model.ok()) return model.status();

  VLOG(1) << "CreateLocalTTS: Creating TTS with prompts from path: " << config.prompts_path << ".";
  // An empty `prompts_path` gives a store without samples rather than an error.
  absl::StatusOr<std::unique_ptr<library::VoiceSampleStoreInterface>> voice_samples =
      library::VoiceSampleStore::Create(config.prompts_path);
  if (!voice_samples.ok()) return voice_samples.status();

  // Each part is moved out of its `StatusOr`; the pipeline owns them all. The language is always
  // English here.
  absl::StatusOr<std::unique_ptr<library::TtsPipeline>> pipeline = library::TtsPipeline::Create(
      config.synthesis_config, *std::move(model), *std::move(phonemizer), *std::move(tokenizer),
      *std::move(normalizer), *std::move(voice_samples), library::Language::English());
  if (!pipeline.ok()) return pipeline.status();
  VLOG(1) << "CreateLocalTTS: Successfully created local TTS pipeline.";
  return std::unique_ptr<TTSInterface>(*std::move(pipeline));
}

}  // namespace

absl::StatusOr<std::unique_ptr<TTSInterface>> TTSFactory::CreateTTS(
    const TTSCreationConfig& config) const {
  // Taken before either branch, so the logged time includes the remote health check or the model
  // loading.
  const absl::Time start = absl::Now();
  absl::StatusOr<std::unique_ptr<TTSInterface>> tts;
  if (const auto* remote = std::get_if<RemoteTTSConfig>(&config)) {
    VLOG(1) << "TTSFactory::CreateTTS: Creating cloud TTS client.";
    tts = library::CreateCloudTts(remote->synthesis_config, remote->api_key,
                                  /*health_check=*/true);
    if (!tts.ok()) return tts.status();
  } else if (const auto* local = std::get_if<LocalTTSConfig>(&config)) {
    VLOG(1) << "TTSFactory::CreateTTS: Creating local TTS instance.";
    // Checked before `CreateLocalTTS`, because an empty path would otherwise derive "tokens.json"
    // in the working directory and fail with a misleading message.
    if (local->model_path.empty()) {
      return absl::InvalidArgumentError("Model path is not specified!");
    }
    tts = CreateLocalTTS(*local);
    if (!tts.ok()) return tts.status();
  } else {
    // Reached for any alternative of the configuration other than these two.
    return absl::InvalidArgumentError("Unsupported TTS config!");
  }
  VLOG(1) << "TTSFactory::CreateTTS: Successfully created TTS instance in ["
          << absl::ToDoubleSeconds(absl::Now() - start) << "] seconds.";
  return tts;
}

}  // namespace velkara

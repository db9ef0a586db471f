/*
 * Turns a voice, an input text and a synthesis configuration into one SynthesizeSpeechRequest.
 * Build first checks the ElevenLabs index fields and then fills the shared input and voice fields.
 * It then branches: the service's own configuration adds a model id and a LINEAR16 audio config,
 * while an ElevenLabs configuration adds provider metadata whose parameters are protobuf Struct
 * fields, with its index fields mapped to strings through the tables below.
 */
#include "library/speech/tts/cloud/tts_request_builder.h"

#include <variant>

#include "absl/status/status.h"
#include "google/protobuf/struct.pb.h"

namespace velkara::library {
namespace {

using ai::velkara::tts::v1alpha::SynthesizeSpeechRequest;

// Indexed by output_format 0..5; for example, 4 gives mp3_44100_128.
constexpr const char* kOutputFormats[] = {"mp3_22050_32", "mp3_44100_32",  "mp3_44100_64",
                                          "mp3_44100_96", "mp3_44100_128", "mp3_44100_192"};
// Indexed by apply_text_normalization 0..2; for example, 2 gives off.
constexpr const char* kTextNormalizations[] = {"auto", "on", "off"};

}  // namespace

// Only format 0 is at 22050 Hz in kOutputFormats; every other value, in range or not, gives 44100.
int ElevenLabsSampleRate(int output_format) { return output_format == 0 ? 22050 : 44100; }

absl::StatusOr<SynthesizeSpeechRequest> TTSRequestBuilder::Build(
    const Voice& voice, const SpeechSynthesisInput& input,
    const SpeechSynthesisConfig& config) const {
  // These range checks guard the table lookups further down, which index the arrays directly with
  // these fields.
  if (const auto* eleven = std::get_if<ElevenLabsSpeechSynthesisConfig>(&config)) {
    if (eleven->query_params.output_format < 0 || eleven->query_params.output_format > 5) {
      return absl::InvalidArgumentError("Invalid output format!");
    }
    if (eleven->request_params.apply_text_normalization < 0 ||
        eleven->request_params.apply_text_normalization > 2) {
      return absl::InvalidArgumentError("Invalid text normalization!");
    }
  }
  // Checked here, before std::get below, which would throw on a valueless variant; get_if above
  // skips it.
  if (config.valueless_by_exception()) return absl::InvalidArgumentError("Invalid config type!");

  SynthesizeSpeechRequest request;
  request.mutable_input()->set_text(input.text);
  if (input.instruction.has_value()) request.mutable_input()->set_instruction(*input.instruction);
  request.mutable_voice()->set_name(voice.speaker_id);
  if (voice.language_code.has_value()) {
    request.mutable_voice()->set_language_code(*voice.language_code);
  }

  if (const auto* own = std::get_if<VelkaraSpeechSynthesisConfig>(&config)) {
    request.set_model_id(own->model_id.empty() ? kVelkaraDefaultModelId : own->model_id);
    request.mutable_audio_config()->set_audio_encoding(ai::velkara::tts::v1alpha::LINEAR16);
    request.mutable_audio_config()->set_sample_rate_hertz(own->postprocessing.sample_rate);
    return request;
  }

  // Only the ElevenLabs alternative reaches this point, since the own-voice branch returned above.
  const auto& eleven = std::get<ElevenLabsSpeechSynthesisConfig>(config);
  auto* metadata = request.mutable_provider_metadata()->mutable_eleven_labs_metadata();
  metadata->set_voice_id(voice.speaker_id);
  auto& query = *metadata->mutable_query_params()->mutable_fields();
  query["enable_logging"].set_bool_value(eleven.query_params.enable_logging);
  query["output_format"].set_string_value(kOutputFormats[eleven.query_params.output_format]);
  auto& params = *metadata->mutable_request_params()->mutable_fields();
  params["model_id"].set_string_value(eleven.request_params.model_id);
  params["apply_text_normalization"].set_string_value(
      kTextNormalizations[eleven.request_params.apply_text_normalization]);
  return request;
}

}  // namespace velkara::library

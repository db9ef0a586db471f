/*
 * Pins the exact request that Build makes for each configuration kind, and the order in which it
 * refuses out-of-range ElevenLabs settings.
 */
#include "library/speech/tts/cloud/tts_request_builder.h"

#include <string>

#include "gmock/gmock.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"

namespace velkara::library {
namespace {

using ai::velkara::tts::v1alpha::SynthesizeSpeechRequest;

// Sets only the sample rate and leaves the model id empty, so Build supplies
// kVelkaraDefaultModelId, which the expected request spells as v2.
VelkaraSpeechSynthesisConfig OwnVoice(int sample_rate) {
  VelkaraSpeechSynthesisConfig config;
  config.postprocessing.sample_rate = sample_rate;
  return config;
}

TEST(TtsRequestBuilderTest, BuildsOwnVoiceAndElevenLabsRequests) {
  const Voice voice{"Cora", "en-US"};
  const SpeechSynthesisInput input{"Hello.", "cheerful"};

  SynthesizeSpeechRequest own = *TTSRequestBuilder().Build(voice, input, OwnVoice(16000));
  SynthesizeSpeechRequest expected;
  expected.mutable_input()->set_text("Hello.");
  expected.mutable_input()->set_instruction("cheerful");
  expected.mutable_voice()->set_name("Cora");
  expected.mutable_voice()->set_language_code("en-US");
  expected.set_model_id("v2");
  expected.mutable_audio_config()->set_audio_encoding(ai::velkara::tts::v1alpha::LINEAR16);
  expected.mutable_audio_config()->set_sample_rate_hertz(16000);
  // Equals compares every field, so any extra field that Build set would also fail here.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(own, expected))
      << own.DebugString();

  ElevenLabsSpeechSynthesisConfig eleven;
  // Logging is on, and output format 4 maps to mp3_44100_128.
  eleven.query_params = {true, 4};
  // An empty model id is passed through as it is, and mode 2 maps to off.
  eleven.request_params = {"", 2};
  SynthesizeSpeechRequest request =
      *TTSRequestBuilder().Build({"voice-7", std::nullopt}, {"Hi", std::nullopt}, eleven);
  // The ElevenLabs branch sets no audio config and no top-level model id, and the missing
  // instruction leaves that field empty.
  EXPECT_FALSE(request.has_audio_config());
  EXPECT_TRUE(request.model_id().empty());
  EXPECT_TRUE(request.input().instruction().empty());
  const auto& metadata = request.provider_metadata().eleven_labs_metadata();
  EXPECT_EQ(metadata.voice_id(), "voice-7");
  EXPECT_TRUE(metadata.query_params().fields().at("enable_logging").bool_value());
  EXPECT_EQ(metadata.query_params().fields().at("output_format").string_value(), "mp3_44100_128");
  EXPECT_EQ(metadata.request_params().fields().at("model_id").string_value(), "");
  EXPECT_EQ(metadata.request_params().fields().at("apply_text_normalization").string_value(),
            "off");
}

TEST(TtsRequestBuilderTest, RefusesOutOfRangeSettingsInOrder) {
  struct Case {
    int output_format;
    int normalization;
    std::string message;
  };
  // The first case breaks both limits but reports the output format, because that is checked
  // first. The last case uses format 5, the top of its range, so the normalisation check is
  // reached.
  const Case kCases[] = {
      {6, 7, "Invalid output format!"},
      {-1, 0, "Invalid output format!"},
      {5, 3, "Invalid text normalization!"},
  };
  for (const Case& c : kCases) {
    ElevenLabsSpeechSynthesisConfig config;
    config.query_params.output_format = c.output_format;
    config.request_params.apply_text_normalization = c.normalization;
    absl::StatusOr<SynthesizeSpeechRequest> request =
        TTSRequestBuilder().Build({"v", std::nullopt}, {"t", std::nullopt}, config);
    EXPECT_EQ(request.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(request.status().message(), c.message);
  }
}

}  // namespace
}  // namespace velkara::library

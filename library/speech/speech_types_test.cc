/*
 * Tests the defaults of the speech records and how SpeechSynthesisConfig switches between its two
 * alternatives. Also checks that copying ModelProperties carries both fields. Each case builds its
 * own value-initialised records.
 */
#include "library/speech/speech_types.h"

#include <variant>

#include "gtest/gtest.h"
#include "library/core/model_interface.h"
#include "library/speech/speech_interfaces.h"

namespace velkara {
namespace {

// Checks every field of the first alternative against its default. It runs on a fresh config and
// again after switching back, so any field kept from an earlier value fails here.
void ExpectDefaultVelkara(const VelkaraSpeechSynthesisConfig& config) {
  EXPECT_EQ(config.model_id, "");
  EXPECT_FALSE(config.preprocessing.normalize_text);
  EXPECT_EQ(config.postprocessing.sample_rate, 0);
  EXPECT_FALSE(config.postprocessing.trim_silence);
  EXPECT_EQ(config.inference.alpha, 0.0f);
  EXPECT_EQ(config.inference.beta, 0.0f);
  EXPECT_EQ(config.inference.diffusion_steps, 0);
  EXPECT_EQ(config.inference.speech_tempo, 0.0f);
}

TEST(SpeechSynthesisConfigTest, DefaultHoldsTheVelkaraAlternative) {
  SpeechSynthesisConfig config;
  ASSERT_TRUE(std::holds_alternative<VelkaraSpeechSynthesisConfig>(config));
  EXPECT_EQ(config.index(), 0u);
  ExpectDefaultVelkara(std::get<VelkaraSpeechSynthesisConfig>(config));
}

// Order of the walk: hold and edit the first alternative, then switch to the second (fresh
// defaults, then an edit that persists), then switch back, which must reset the first.
TEST(SpeechSynthesisConfigTest, SwitchingAlternativeDiscardsTheOldValues) {
  SpeechSynthesisConfig config;
  config.velkara_config().model_id = "kept";
  config.velkara_config().inference.diffusion_steps = 7;
  // Asking for the alternative already held changes nothing.
  EXPECT_EQ(config.velkara_config().model_id, "kept");
  EXPECT_EQ(config.velkara_config().inference.diffusion_steps, 7);

  ElevenLabsSpeechSynthesisConfig& eleven = config.eleven_labs_config();
  ASSERT_TRUE(std::holds_alternative<ElevenLabsSpeechSynthesisConfig>(config));
  EXPECT_EQ(eleven.request_params.model_id, "eleven_monolingual_v2");
  EXPECT_EQ(eleven.query_params.output_format, 0);
  EXPECT_EQ(eleven.request_params.apply_text_normalization, 0);
  EXPECT_FALSE(eleven.query_params.enable_logging);
  eleven.query_params.output_format = 3;
  // A repeated call to eleven_labs_config must return the value already held, so the edit to 3 is
  // still seen.
  EXPECT_EQ(config.eleven_labs_config().query_params.output_format, 3);

  // Back to Velkara: all defaults again, not the earlier values.
  ExpectDefaultVelkara(config.velkara_config());
  ASSERT_TRUE(std::holds_alternative<VelkaraSpeechSynthesisConfig>(config));
}

TEST(SpeechTypesTest, Defaults) {
  EXPECT_EQ(VoiceActivityDetectionConfig{}.speech_threshold, 0.4f);
  EXPECT_EQ(LocalVADConfig{}.default_config.speech_threshold, 0.4f);

  // A device built from DeviceType::kCPU is expected to carry index -1.
  auto expect_cpu = [](const Device& device) {
    EXPECT_EQ(device.type, DeviceType::kCPU);
    EXPECT_EQ(device.index, -1);
  };
  LocalTTSConfig tts;
  EXPECT_EQ(tts.model_path, "");
  EXPECT_EQ(tts.prompts_path, "");
  expect_cpu(tts.device);
  LocalSTTConfig stt;
  EXPECT_EQ(stt.model_path, "");
  expect_cpu(stt.device);
  LocalVADConfig vad;
  EXPECT_EQ(vad.model_path, "");
  expect_cpu(vad.device);

  // A default-constructed variant holds index 0, which for both creation configs is the local
  // alternative.
  EXPECT_EQ(TTSCreationConfig{}.index(), 0u);
  EXPECT_EQ(STTCreationConfig{}.index(), 0u);
  EXPECT_EQ(AudioChunk{}.sample_rate, 0);
  EXPECT_FALSE(Voice{}.language_code.has_value());
  EXPECT_FALSE(SpeechSynthesisInput{}.instruction.has_value());
}

// The copy must carry both the device set and the id.
TEST(ModelPropertiesTest, DefaultIsEmptyAndCopiesCarryBothFields) {
  ModelProperties properties;
  EXPECT_TRUE(properties.supported_devices.empty());
  EXPECT_EQ(properties.model_id, "");
  properties.supported_devices.insert(DeviceType::kCPU);
  properties.model_id = "silero";
  ModelProperties copy = properties;
  EXPECT_TRUE(copy.supported_devices.contains(DeviceType::kCPU));
  EXPECT_EQ(copy.supported_devices.size(), 1u);
  EXPECT_EQ(copy.model_id, "silero");
}

}  // namespace
}  // namespace velkara

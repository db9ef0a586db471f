/*
 * Tests `TTSFactory` end to end. The fixture writes a fresh voice folder for each test, and local
 * configurations point at the synthetic ONNX models named by VELKARA_TTS_TEST_MODELS. The tests
 * check real synthesis output and errors for models whose outputs break the contract. They also
 * check the tokens path derived from the model path, and the remote client's health check at
 * creation against a loopback server.
 */
#include "library/speech/tts/tts_factory.h"

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/os_utils.h"
#include "library/speech/tts/local/lip_sync.h"
#include "library/speech/tts/local/unicode_strings.h"
#include "tests/fakes/fake_text_to_speech_service.h"
#include "tests/fakes/loopback_server.h"
#include "tests/support/speech_fixtures.h"

namespace velkara {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The synthetic acoustic models and their tokens.json, written at build time.
std::filesystem::path Models() { return std::getenv("VELKARA_TTS_TEST_MODELS"); }

class TtsFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared first so recordings left by an earlier run cannot add speakers.
    std::filesystem::remove_all(voices_);
    // A voice sample for "Cora" (resampled on loading).
    ASSERT_TRUE(velkara::testing::WriteVoiceSample(voices_));
  }
  void TearDown() override { std::filesystem::remove_all(voices_); }

  // The default rate of 16000 is what the first test expects on the chunk.
  LocalTTSConfig Local(const std::string& model, int sample_rate = 16000) {
    LocalTTSConfig config;
    config.model_path = (Models() / model).string();
    config.prompts_path = voices_.string();
    config.synthesis_config.velkara_config().postprocessing.sample_rate = sample_rate;
    return config;
  }

  std::filesystem::path voices_ =
      std::filesystem::path(::testing::TempDir()) / "tts_factory_voices";
};

TEST_F(TtsFactoryTest, LocalPipelineSpeaksWithRealPhonemesAndModel) {
  absl::StatusOr<std::unique_ptr<TTSInterface>> tts =
      TTSFactory().CreateTTS(Local("tts_model.onnx"));
  ASSERT_TRUE(tts.ok()) << tts.status();
  absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> stream = (*tts)->SynthesizeSpeech(
      {"Cora", std::nullopt}, {"Hello, world.", std::nullopt}, std::nullopt);
  ASSERT_TRUE(stream.ok()) << stream.status();
  ASSERT_TRUE((*stream)->HasNext());
  absl::StatusOr<SpeechChunk> chunk = (*stream)->Read();
  ASSERT_TRUE(chunk.ok()) << chunk.status();
  // The whole text comes back as one chunk.
  EXPECT_FALSE((*stream)->HasNext());
  EXPECT_EQ(chunk->sample_rate, 16000);
  EXPECT_FALSE(chunk->waveform.empty());
  // The model answers one time per phoneme between the carrier phrases only when the wrap lengths
  // and the tokens reached it right; the first three phonemes get no time.
  ASSERT_GT(chunk->phoneme_timestamps.size(), 3u);
  for (std::size_t i = 0; i < chunk->phoneme_timestamps.size(); ++i) {
    // Times grow by 0.1 s from the fourth phoneme on: i = 0 expects 0.3 s and i = 2 expects 0.5 s.
    EXPECT_FLOAT_EQ(chunk->phoneme_timestamps[i].start_time_sec, 0.1f * (i + 3));
  }
  // "Hello, world." is 13 characters.
  EXPECT_EQ((*stream)->GetMetadata()["metrics"]["num_prompt_characters"], 13);
}

TEST_F(TtsFactoryTest, ModelOutputsOutsideTheContractAreReported) {
  struct Case {
    std::string model;
    std::string message;
  };
  const Case kCases[] = {
      {"tts_one_output.onnx", "TTS model expected 2 outputs, but got 1"},
      {"tts_int64_times.onnx", "TTS model outputs must be float32 tensors"},
  };
  // Each model passes creation; its outputs are checked only at synthesis, so the error is on the
  // stream's status.
  for (const Case& c : kCases) {
    absl::StatusOr<std::unique_ptr<TTSInterface>> tts = TTSFactory().CreateTTS(Local(c.model));
    ASSERT_TRUE(tts.ok()) << tts.status();
    absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> stream =
        (*tts)->SynthesizeSpeech({"Cora", std::nullopt}, {"Hi there.", std::nullopt}, std::nullopt);
    EXPECT_EQ(stream.status().message(), c.message) << c.model;
  }
  // Here wrong times do not fail synthesis: audio is still produced and the timestamps are
  // dropped.
  absl::StatusOr<std::unique_ptr<TTSInterface>> tts =
      TTSFactory().CreateTTS(Local("tts_wrong_times.onnx"));
  ASSERT_TRUE(tts.ok()) << tts.status();
  absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> stream =
      (*tts)->SynthesizeSpeech({"Cora", std::nullopt}, {"Hi there.", std::nullopt}, std::nullopt);
  ASSERT_TRUE(stream.ok()) << stream.status();
  absl::StatusOr<SpeechChunk> chunk = (*stream)->Read();
  ASSERT_TRUE(chunk.ok()) << chunk.status();
  EXPECT_FALSE(chunk->waveform.empty());
  EXPECT_TRUE(chunk->phoneme_timestamps.empty());
}

TEST_F(TtsFactoryTest, TokensPathComesFromTheModelPath) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  // A fresh empty working directory, so every relative tokens path resolves there and is never
  // found.
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "tts_factory_cwd";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  struct Case {
    std::string model_path;
    std::string message;
  };
  const Case kCases[] = {
      {"", "Model path is not specified!"},
      {"voices/model.onnx", "Tokenizer file not found at path: voices/tokens.json"},
      {"model.onnx", "Tokenizer file not found at path: tokens.json"},
  };
  for (const Case& c : kCases) {
    LocalTTSConfig config;
    config.model_path = c.model_path;
    absl::StatusOr<std::unique_ptr<TTSInterface>> tts = TTSFactory().CreateTTS(config);
    // The tokeniser fails before the empty prompts path or the model matter.
    EXPECT_EQ(tts.status().message(), c.message);
  }
  // The working directory is restored so that later tests resolve paths as before.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  std::filesystem::remove_all(dir);
}

TEST_F(TtsFactoryTest, RemoteClientChecksTheServiceAtCreation) {
  velkara::testing::FakeTextToSpeechService service;
  std::unique_ptr<velkara::testing::LoopbackServer> server =
      *velkara::testing::LoopbackServer::Create({&service});
  // The loopback server speaks no TLS, so the health check at creation fails.
  library::SetEnvVar(library::env::kVelkaraEndpoint, server->target());
  absl::StatusOr<std::unique_ptr<TTSInterface>> tts =
      TTSFactory().CreateTTS(RemoteTTSConfig{"key", SpeechSynthesisConfig{}});
  unsetenv(library::env::kVelkaraEndpoint);
  // A failed health check fails creation itself with Internal, rather than failing later on first
  // use.
  EXPECT_EQ(tts.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(tts.status().message()),
              StartsWith("Failed to check TTS server health: "));
}

}  // namespace
}  // namespace velkara

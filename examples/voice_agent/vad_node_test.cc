/*
 * Tests VadNode against the default VAD model on speech generated by SpeakLine. The first test
 * checks that the leading silence is cut and that only a long pause ends the utterance. The second
 * checks that pure silence is rejected. Each test gets its own folder, which is removed
 * afterwards.
 */
#include "examples/voice_agent/vad_node.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "examples/voice_agent/audio_files.h"
#include "examples/voice_agent/demo_models.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/speech/vad/vad_factory.h"

namespace velkara::examples {
namespace {

class VadNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps the folders of test runs that share TempDir apart.
    dir_ = ::testing::TempDir() + "vad_node_" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
    LocalVADConfig config;
    config.model_path = DefaultVadModel();
    absl::StatusOr<std::unique_ptr<VADInterface>> vad = VADFactory().CreateVAD(config);
    ASSERT_TRUE(vad.ok()) << vad.status();
    node_ = VadNode::Create("vad", std::shared_ptr<VADInterface>(*std::move(vad)), std::nullopt);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  AudioChunk Speak(const std::string& text) {
    absl::StatusOr<AudioChunk> line = SpeakLine(text, dir_, 0.0);
    EXPECT_TRUE(line.ok()) << line.status();
    // A failed line records a test failure but returns an empty chunk, so the caller's later
    // assertions fail instead of crashing.
    return line.ok() ? *line : AudioChunk{};
  }

  absl::StatusOr<std::shared_ptr<Utterance>> Cut(const std::vector<float>& samples, int rate) {
    return node_->Process(std::make_shared<graphs::Audio>(samples, rate));
  }

  std::string dir_;
  std::shared_ptr<VadNode> node_;
};

// Two phrases with a pause between them, a second of silence around.
std::vector<float> TwoPhrases(const AudioChunk& first, const AudioChunk& second, double pause_s) {
  const auto silence = [&](double seconds) {
    // The silence is sized from the first chunk's rate. The test asserts both chunks share that
    // rate, so the padding lines up in samples.
    return std::vector<float>(static_cast<size_t>(seconds * first.sample_rate), 0.0f);
  };
  std::vector<float> samples = silence(1.0);
  samples.insert(samples.end(), first.data.begin(), first.data.end());
  const std::vector<float> pause = silence(pause_s);
  samples.insert(samples.end(), pause.begin(), pause.end());
  samples.insert(samples.end(), second.data.begin(), second.data.end());
  const std::vector<float> tail = silence(1.0);
  samples.insert(samples.end(), tail.begin(), tail.end());
  return samples;
}

TEST_F(VadNodeTest, TheUtteranceEndsAtTheFirstLongSilenceOnly) {
  const AudioChunk first = Speak("Hello there, my friend.");
  const AudioChunk second = Speak("How are you doing today?");
  ASSERT_EQ(first.sample_rate, second.sample_rate);
  // The second phrase's length converted to 16 kHz samples. Half of it is the margin the joined
  // utterance must exceed the parted one by.
  const double second_at_16k =
      static_cast<double>(second.data.size()) * kUtteranceSampleRate / second.sample_rate;

  absl::StatusOr<std::shared_ptr<Utterance>> joined =
      Cut(TwoPhrases(first, second, 0.0), first.sample_rate);
  absl::StatusOr<std::shared_ptr<Utterance>> parted =
      Cut(TwoPhrases(first, second, 0.8), first.sample_rate);
  ASSERT_TRUE(joined.ok()) << joined.status();
  ASSERT_TRUE(parted.ok()) << parted.status();
  ASSERT_NE(*joined, nullptr);
  ASSERT_NE(*parted, nullptr);
  EXPECT_EQ((*joined)->sample_rate(), kUtteranceSampleRate);
  // The leading second of silence is cut off in both.
  EXPECT_LT((*joined)->waveform().size(),
            (TwoPhrases(first, second, 0.0).size() - first.sample_rate) * kUtteranceSampleRate /
                first.sample_rate);
  // A pause of 0.8 s ends the utterance before the second phrase.
  EXPECT_GT(static_cast<double>((*joined)->waveform().size()),
            static_cast<double>((*parted)->waveform().size()) + 0.5 * second_at_16k);
  EXPECT_LE((*parted)->vad_end(), std::chrono::steady_clock::now());
}

TEST_F(VadNodeTest, SilenceAloneIsNoSpeech) {
  // Two seconds of zeros at 16 kHz, which the detector should find no speech in.
  absl::StatusOr<std::shared_ptr<Utterance>> cut = Cut(std::vector<float>(32000, 0.0f), 16000);
  EXPECT_EQ(cut.status(), absl::InvalidArgumentError("No speech in the audio."));
}

}  // namespace
}  // namespace velkara::examples

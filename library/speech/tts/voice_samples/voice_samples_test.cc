#include "library/speech/tts/voice_samples/voice_samples.h"

#include <sndfile.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/log_capture.h"

namespace velkara::library {
namespace {

using ::testing::HasSubstr;

class VoiceSampleStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes `frames` frames of a ramp as 32-bit float WAV.
  void WriteWav(const std::string& name, int rate, int channels, int frames) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open((dir_ / name).c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<float> samples(static_cast<std::size_t>(frames) * channels);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 100) / 200.0f;
    sf_writef_float(file, samples.data(), frames);
    sf_close(file);
  }

  std::vector<std::string> Warnings() const { return logs_.Messages(google::GLOG_WARNING); }

  std::filesystem::path dir_ = std::filesystem::path(::testing::TempDir()) / "voice_samples_test";
  velkara::testing::LogCapture logs_;
};

TEST_F(VoiceSampleStoreTest, EmptyPathGivesTheEmptyStore) {
  std::unique_ptr<VoiceSampleStoreInterface> store = *VoiceSampleStore::Create("");
  EXPECT_THAT(Warnings(),
              ::testing::Contains("Using EmptyVoiceSampleStore because path_to_prompts is empty"));
  absl::StatusOr<std::reference_wrapper<const VoiceSample>> sample = store->GetVoiceSample("Cora");
  EXPECT_EQ(sample.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(sample.status().message(),
            "Using Empty Voice Sample Store - no voice samples available.");
}

TEST_F(VoiceSampleStoreTest, MissingFolderGivesAStoreWithoutSamples) {
  std::unique_ptr<VoiceSampleStoreInterface> store =
      *VoiceSampleStore::Create((dir_ / "missing").string());
  EXPECT_EQ(Warnings().size(), GetSpeakerIdToWavFile().size());
  for (const auto& [speaker_id, file] : GetSpeakerIdToWavFile()) {
    absl::StatusOr<std::reference_wrapper<const VoiceSample>> sample =
        store->GetVoiceSample(speaker_id);
    EXPECT_EQ(sample.status().code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(sample.status().message(),
              "Voice sample with speaker_id [" + speaker_id + "] not found");
  }
}

TEST_F(VoiceSampleStoreTest, LoadsResamplesAndSkipsBadRecordings) {
  WriteWav("aino.wav", 24000, 1, 1000);
  WriteWav("bram.wav", 48000, 1, 48000);
  WriteWav("cora.wav", 24000, 2, 100);  // stereo: left out
  WriteWav("dario.wav", 24000, 1, 0);   // no samples at the store rate: kept, empty
  std::unique_ptr<VoiceSampleStoreInterface> store = *VoiceSampleStore::Create(dir_.string());

  const VoiceSample& aino = *store->GetVoiceSample("Aino");
  EXPECT_EQ(aino.sample_rate, 24000);
  ASSERT_EQ(aino.waveform.size(), 1000u);
  EXPECT_FLOAT_EQ(aino.waveform[99], 99 / 200.0f);
  const VoiceSample& bram = *store->GetVoiceSample("Bram");
  EXPECT_EQ(bram.sample_rate, 24000);
  EXPECT_EQ(bram.waveform.size(), 24000u);
  EXPECT_TRUE(store->GetVoiceSample("Dario")->get().waveform.empty());

  EXPECT_EQ(store->GetVoiceSample("Cora").status().code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(Warnings(), ::testing::Contains(HasSubstr("Unsupported number of channels: 2")));
  EXPECT_EQ(store->GetVoiceSample("aino").status().code(), absl::StatusCode::kNotFound);
}

TEST_F(VoiceSampleStoreTest, EmptyRecordingAtAnotherRateFailsCreation) {
  WriteWav("elin.wav", 16000, 1, 0);
  absl::StatusOr<std::unique_ptr<VoiceSampleStoreInterface>> store =
      VoiceSampleStore::Create(dir_.string());
  EXPECT_EQ(store.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(store.status().message(), "Waveform is empty.");
}

}  // namespace
}  // namespace velkara::library

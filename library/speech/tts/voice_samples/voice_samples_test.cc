/*
 * Tests `VoiceSampleStore::Create` and lookups against a temporary folder of recordings written
 * with libsndfile. `LogCapture` collects the warnings that tests match on. The cases cover an
 * empty path, a missing folder, loading, resampling and skipping bad recordings, the duration
 * bound, and a failure of creation.
 */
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
    // Removed and recreated so each test starts from an empty folder.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes `frames` frames of a ramp as 32-bit float WAV (or in another container `format`).
  void WriteWav(const std::string& name, int rate, int channels, int frames,
                int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open((dir_ / name).c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // Samples are interleaved, so a file holds frames times channels samples.
    std::vector<float> samples(static_cast<std::size_t>(frames) * channels);
    // A ramp repeating every 100 samples from 0 to 0.495. Sample 99 is 99/200 = 0.495, which the
    // loading test checks.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 100) / 200.0f;
    sf_writef_float(file, samples.data(), frames);
    sf_close(file);
  }

  std::vector<std::string> Warnings() const { return logs_.Messages(google::GLOG_WARNING); }

  std::filesystem::path dir_ = std::filesystem::path(::testing::TempDir()) / "voice_samples_test";
  velkara::testing::LogCapture logs_;
};

TEST_F(VoiceSampleStoreTest, EmptyPathGivesTheEmptyStore) {
  // Dereferenced directly because an empty path never fails.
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
  // Exactly one warning: every read is NotFound, so all eight speakers are named together, sorted,
  // and no per-file warning appears.
  EXPECT_THAT(Warnings(), ::testing::ElementsAre("No voice sample in [" +
                                                 ::testing::PrintToString(dir_ / "missing") +
                                                 "] for Aino, Bram, Cora, Dario, Elin, Femi, "
                                                 "Greta, Hugo: left out"));
  // Every catalogue speaker is absent and gets the lookup's NotFound message with its id.
  for (const auto& [speaker_id, file] : GetSpeakerIdToWavFile()) {
    absl::StatusOr<std::reference_wrapper<const VoiceSample>> sample =
        store->GetVoiceSample(speaker_id);
    EXPECT_EQ(sample.status().code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(sample.status().message(),
              "Voice sample with speaker_id [" + speaker_id + "] not found");
  }
}

TEST_F(VoiceSampleStoreTest, LoadsResamplesAndSkipsBadRecordings) {
  // Already at the store rate, so it is kept unchanged at 1000 samples.
  WriteWav("aino.wav", 24000, 1, 1000);
  // One second at 48000 Hz, which should be 24000 samples after resampling.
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
  // An empty file at 24000 Hz skips resampling, so it is kept with no samples instead of failing.
  EXPECT_TRUE(store->GetVoiceSample("Dario")->get().waveform.empty());

  EXPECT_EQ(store->GetVoiceSample("Cora").status().code(), absl::StatusCode::kNotFound);
  // The stereo file fails to read, which only leaves Cora out, with a warning.
  EXPECT_THAT(Warnings(), ::testing::Contains(HasSubstr("Unsupported number of channels: 2")));
  // Lookups are case-sensitive.
  EXPECT_EQ(store->GetVoiceSample("aino").status().code(), absl::StatusCode::kNotFound);
}

TEST_F(VoiceSampleStoreTest, RecordingsLongerThanTheBoundAreLeftOut) {
  // Silence compresses to almost nothing: a small FLAC file may decode to hours of samples, and
  // at 4000 Hz every sample becomes six at the store's rate.
  const int flac = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  struct Case {
    std::string speaker;
    std::string file;
    int rate;
    int frames;
    int format;
    bool kept;
  };
  // Aino is exactly 60 s and is kept, while Bram is one frame longer and is dropped. Cora is 600 s
  // of FLAC and is dropped. Dario is 60 s at 4000 Hz and becomes about 1,440,000 samples at 24000
  // Hz.
  const Case cases[] = {
      {"Aino", "aino.wav", 24000, 24000 * kMaxVoiceSampleSeconds, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
       true},
      {"Bram", "bram.wav", 24000, 24000 * kMaxVoiceSampleSeconds + 1,
       SF_FORMAT_WAV | SF_FORMAT_FLOAT, false},
      {"Cora", "cora.wav", 4000, 4000 * 600, flac, false},
      {"Dario", "dario.wav", 4000, 4000 * kMaxVoiceSampleSeconds, flac, true},
  };
  for (const Case& c : cases) WriteWav(c.file, c.rate, 1, c.frames, c.format);
  std::unique_ptr<VoiceSampleStoreInterface> store = *VoiceSampleStore::Create(dir_.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speaker);
    absl::StatusOr<std::reference_wrapper<const VoiceSample>> sample =
        store->GetVoiceSample(c.speaker);
    EXPECT_EQ(sample.ok(), c.kept);
    if (c.kept) {
      // Up to one sample fewer than the exact count is accepted after reading or resampling.
      EXPECT_GE(sample->get().waveform.size(), std::size_t{24000} * kMaxVoiceSampleSeconds - 1);
    } else {
      // The warning names the file and the bound, and the speaker is left out rather than failing
      // creation.
      EXPECT_THAT(Warnings(), ::testing::Contains(::testing::AllOf(
                                  HasSubstr("Failed to read wav file ["), HasSubstr(c.file),
                                  HasSubstr("longer than the 60 seconds allowed."))));
    }
  }
}

TEST_F(VoiceSampleStoreTest, EmptyRecordingAtAnotherRateFailsCreation) {
  // Empty at 16000 Hz, so it needs resampling, which rejects an empty waveform. Unlike the empty
  // file at 24000 Hz, this fails the whole creation.
  WriteWav("elin.wav", 16000, 1, 0);
  absl::StatusOr<std::unique_ptr<VoiceSampleStoreInterface>> store =
      VoiceSampleStore::Create(dir_.string());
  EXPECT_EQ(store.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(store.status().message(), "Waveform is empty.");
}

}  // namespace
}  // namespace velkara::library

/*
 * Exercises the audio helpers on known inputs. The file tests write small WAV files or raw bytes
 * under the test temporary folder through WriteWav and WriteBytes. They then check what
 * ReadWavFile decodes, the rate it reports and the status it gives on bad files, rates or
 * durations. The Resample tests check exact interpolated values, output lengths, and that errors
 * leave the input untouched. The TrimSilence tests check the kept sample range against where a
 * generated sine tone starts and ends. Most tests are tables of cases looped under SCOPED_TRACE,
 * so a failure names the path, rates or message it came from.
 */
#include "library/common/audio_utils.h"

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velkara {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::string TempPath(const std::string& name) {
  // The process id in the name keeps test processes that share one temporary folder from
  // overwriting each other's files. The same name within one process gives the same path, which
  // later cases rely on to rebuild expected messages.
  return testing::TempDir() + "/audio_utils_test_" + std::to_string(getpid()) + "_" + name;
}

// Writes 16-bit PCM WAV frames (interleaved when `channels` > 1) through libsndfile.
std::string WriteWav(const std::string& name, int channels, int sample_rate,
                     const std::vector<short>& interleaved) {
  const std::string path = TempPath(name);
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = sample_rate;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  // The failed open is already recorded by the EXPECT above; the path is still returned, so the
  // caller's read fails on it rather than the test stopping here.
  if (file == nullptr) return path;
  // Frames count whole interleaved groups: four samples with two channels are two frames.
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size()) / channels;
  EXPECT_EQ(sf_writef_short(file, interleaved.data(), frames), frames);
  sf_close(file);
  return path;
}

std::string WriteBytes(const std::string& name, const std::string& bytes) {
  const std::string path = TempPath(name);
  // The temporary stream is flushed and closed at the end of this statement, so the file holds all
  // of `bytes` before the path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A FLAC stream header whose STREAMINFO claims 2^36 - 1 mono frames, followed by no audio at all.
std::string HostileFlacBytes() {
  std::string bytes = "fLaC";
  bytes += std::string("\x80\x00\x00\x22", 4);  // Last metadata block, STREAMINFO, 34 bytes.
  bytes += std::string("\x10\x00\x10\x00", 4);  // Block sizes 4096.
  bytes += std::string(6, '\0');                // Frame sizes unknown.
  const std::uint64_t packed = (std::uint64_t{16000} << 44) | (std::uint64_t{15} << 36) |
                               ((std::uint64_t{1} << 36) - 1);  // Rate, mono, 16 bits, frames.
  // Emits the 64-bit field most significant byte first.
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(packed >> shift);
  bytes += std::string(16, '\0');  // MD5.
  return bytes;
}

TEST(ReadWavFileTest, ReadsMonoSamplesScaledToFullScale) {
  // The 16-bit samples are divided by 32768: 16384 gives 0.5 and -32768 gives exactly -1.0, which
  // the exact float comparison below needs.
  const std::string path = WriteWav("mono.wav", 1, 22050, {0, 16384, -16384, -32768});
  absl::StatusOr<std::tuple<std::vector<float>, int>> wav = ReadWavFile(path);
  ASSERT_TRUE(wav.ok()) << wav.status();
  EXPECT_THAT(std::get<0>(*wav), ElementsAre(0.0f, 0.5f, -0.5f, -1.0f));
  EXPECT_EQ(std::get<1>(*wav), 22050);
}

TEST(ReadWavFileTest, ZeroFramesIsAnEmptyWaveformWithTheFileRate) {
  // A file with no frames is still a success, with the rate from its header.
  const std::string path = WriteWav("empty.wav", 1, 8000, {});
  absl::StatusOr<std::tuple<std::vector<float>, int>> wav = ReadWavFile(path);
  ASSERT_TRUE(wav.ok()) << wav.status();
  EXPECT_TRUE(std::get<0>(*wav).empty());
  EXPECT_EQ(std::get<1>(*wav), 8000);
}

TEST(ReadWavFileTest, Failures) {
  const std::string dir = TempPath("folder");
  // The directory exists but cannot be opened as sound, unlike the missing path, which gives
  // NotFound instead of Unknown.
  std::filesystem::create_directories(dir);
  const std::string missing = TempPath("missing.wav");
  const std::string garbage = WriteBytes("garbage.wav", "this is not a sound file at all");
  struct Case {
    std::string path;
    absl::StatusCode code;
    std::string message;  // Prefix.
  };
  const Case cases[] = {
      {"", absl::StatusCode::kInvalidArgument, "Wav file path is empty."},
      {missing, absl::StatusCode::kNotFound, "Wav file not found: " + missing},
      {dir, absl::StatusCode::kUnknown, "Failed to open " + dir + ": "},
      {garbage, absl::StatusCode::kUnknown, "Failed to open " + garbage + ": "},
      {WriteWav("stereo.wav", 2, 16000, {1, 2, 3, 4}), absl::StatusCode::kInvalidArgument,
       "Unsupported number of channels: 2"},
      // Rates no recording has: resampled to 24000 Hz, a small file at 1 Hz would need gigabytes.
      {WriteWav("slow.wav", 1, 1, std::vector<short>(20000, 7)), absl::StatusCode::kInvalidArgument,
       "Unsupported sample rate in " + TempPath("slow.wav") +
           ": 1 Hz (supported: 4000 to 384000 Hz)"},
      {WriteWav("lowest.wav", 1, 3999, {1}), absl::StatusCode::kInvalidArgument,
       "Unsupported sample rate in " + TempPath("lowest.wav") + ": 3999 Hz"},
      {WriteWav("fast.wav", 1, 384001, {1}), absl::StatusCode::kInvalidArgument,
       "Unsupported sample rate in " + TempPath("fast.wav") + ": 384001 Hz"},
      // A header that claims 68 billion frames is refused after reading what is there, instead
      // of allocating the claim up front.
      {WriteBytes("hostile.flac", HostileFlacBytes()), absl::StatusCode::kInternal,
       "Failed to read all frames. Expected 68719476735, read 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    absl::StatusOr<std::tuple<std::vector<float>, int>> wav = ReadWavFile(c.path);
    ASSERT_FALSE(wav.ok());
    EXPECT_EQ(wav.status().code(), c.code);
    // Messages are matched by prefix because open failures append the sound library's own error
    // text after the colon.
    EXPECT_THAT(std::string(wav.status().message()), ::testing::StartsWith(c.message));
  }
}

TEST(ReadWavFileTest, ABoundOnTheDurationIsCheckedBeforeDecoding) {
  struct Case {
    std::string path;
    int max_seconds;
    bool ok;
  };
  // 8000 frames at 4000 Hz is exactly two seconds and is accepted; 8001 frames is one past the
  // bound and is refused.
  const Case cases[] = {
      {WriteWav("two_seconds.wav", 1, 4000, std::vector<short>(8000, 3)), 2, true},
      {WriteWav("two_seconds_and_one.wav", 1, 4000, std::vector<short>(8001, 3)), 2, false},
      // Refused by its declared frame count alone: nothing of its claimed 68 billion frames is
      // read (without a bound it fails only after reading what is there).
      {WriteBytes("hostile_bounded.flac", HostileFlacBytes()), 60, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    absl::StatusOr<std::tuple<std::vector<float>, int>> wav = ReadWavFile(c.path, c.max_seconds);
    if (c.ok) {
      ASSERT_TRUE(wav.ok()) << wav.status();
      // The accepted file decodes to all 8000 samples.
      EXPECT_EQ(std::get<0>(*wav).size(), 8000u);
    } else {
      EXPECT_EQ(wav.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_THAT(std::string(wav.status().message()),
                  ::testing::AllOf(::testing::StartsWith("Sound file " + c.path),
                                   HasSubstr(absl::StrCat("longer than the ", c.max_seconds,
                                                          " seconds allowed."))));
    }
  }
}

TEST(ResampleTest, LinearInterpolationGivesExactSamples) {
  struct Case {
    int from;
    int to;
    std::vector<float> in;
    std::vector<float> out;
  };
  // From 3 to 2 Hz the step through the input is 1.5 samples, so the four outputs sit at 0, 1.5, 3
  // and 4.5 and interpolate to 0, 4.5, 9 and 13.5. From 2 to 4 Hz the sixth output, at 2.5, lies
  // past the last input and repeats it.
  const Case cases[] = {
      {2, 4, {0, 1, 2}, {0, 0.5f, 1, 1.5f, 2, 2}},
      {4, 2, {0, 1, 2, 3}, {0, 2}},
      {24000, 16000, {0.25f}, {}},  // 2/3 of a sample truncates to none.
      {16000, 16000, {1, 2}, {1, 2}},
      {3, 2, {0, 3, 6, 9, 12, 15}, {0, 4.5f, 9, 13.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    std::vector<float> waveform = c.in;
    ASSERT_TRUE(Resample(c.from, c.to, &waveform).ok());
    EXPECT_THAT(waveform, ElementsAreArray(c.out));
  }
}

TEST(ResampleTest, LengthIsTheInputDividedByTheRatio) {
  // 1 / (1 / 93) is just under 93 in double precision, so one sample is lost.
  std::vector<float> waveform = {1.0f};
  ASSERT_TRUE(Resample(1, 93, &waveform).ok());
  EXPECT_EQ(waveform.size(), 92u);
  waveform.assign(48000, 0.0f);
  // 48000 samples at a 3-to-1 ratio give exactly 16000.
  ASSERT_TRUE(Resample(48000, 16000, &waveform).ok());
  EXPECT_EQ(waveform.size(), 16000u);
}

TEST(ResampleTest, ErrorsComeInOrderAndLeaveTheWaveformAlone) {
  struct Case {
    int from;
    int to;
    std::vector<float> in;
    std::string message;
  };
  // The table fixes the order of the checks. The current rate is refused first even when the
  // target is also bad, then the target rate, then emptiness, then the size bound. That order is
  // why an empty waveform at a changing rate still reports emptiness.
  const Case cases[] = {
      {0, 16000, {}, "Current sample rate is not positive."},
      {-5, -5, {1}, "Current sample rate is not positive."},
      {16000, 0, {}, "Target sample rate is not positive."},
      {16000, 16000, {}, "Waveform is empty."},
      {24000, 16000, {}, "Waveform is empty."},
      // Two samples at 1 Hz to 2147483647 Hz would be 4.3 billion samples: more than an int32.
      {1,
       std::numeric_limits<int>::max(),
       {1, 2},
       "Resampled waveform would hold more than 268435456 samples."},
      // 20000 samples at 1 Hz to 24000 Hz would be 480 million samples (1.9 GB).
      {1, 24000, std::vector<float>(20000, 0.5f),
       "Resampled waveform would hold more than 268435456 samples."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<float> waveform = c.in;
    absl::Status status = Resample(c.from, c.to, &waveform);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), c.message);
    // On every error the waveform must come back unchanged.
    EXPECT_EQ(waveform, c.in);
  }
}

TEST(ReadWavFileTest, AcceptsTheEdgesOfTheRateRange) {
  // kMinFileSampleRate and kMaxFileSampleRate are the ends named in the error text above (4000 and
  // 384000 Hz), and both must be accepted; each pass rewrites the same file.
  for (int rate : {kMinFileSampleRate, kMaxFileSampleRate}) {
    const std::string path = WriteWav("edge.wav", 1, rate, {1, 2});
    absl::StatusOr<std::tuple<std::vector<float>, int>> wav = ReadWavFile(path);
    ASSERT_TRUE(wav.ok()) << wav.status();
    EXPECT_EQ(std::get<1>(*wav), rate);
  }
}

TEST(ResampleDeathTest, NullWaveformStops) {
  // A null waveform ends the process with a check message rather than returning an error status.
  EXPECT_DEATH(Resample(1, 2, nullptr).IgnoreError(), "waveform != nullptr");
}

std::vector<float> Sine(int count, float amplitude, float frequency, int sample_rate) {
  std::vector<float> out(count);
  for (int i = 0; i < count; ++i) {
    // Sample i lies at time i / sample_rate seconds, computed in float.
    out[i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * frequency * i / sample_rate);
  }
  return out;
}

TEST(TrimSilenceTest, KeepsFramesWithinTopDbOfTheLoudest) {
  // 24000 zeros, then one second of a 440 Hz tone: frame 43 is the first whose 2048 samples reach
  // the tone, about 15 dB below the loudest, so it is kept.
  std::vector<float> waveform(24000, 0.0f);
  const std::vector<float> tone = Sine(24000, 0.5f, 440.0f, 24000);
  waveform.insert(waveform.end(), tone.begin(), tone.end());
  // The kept start, 22016, is frame 43 times a hop of 512 samples; the end is the whole length
  // because the tone runs to the last sample.
  absl::StatusOr<std::pair<std::int64_t, std::int64_t>> kept = TrimSilence(50.0f, &waveform);
  ASSERT_TRUE(kept.ok()) << kept.status();
  EXPECT_EQ(*kept, std::make_pair(std::int64_t{22016}, std::int64_t{48000}));
  ASSERT_EQ(waveform.size(), 48000u - 22016u);
  // After the cut, the tone's first sample moves from index 24000 to 24000 - 22016 = 1984.
  EXPECT_EQ(waveform[24000 - 22016], tone[0]);
  EXPECT_EQ(waveform.back(), tone.back());
}

TEST(TrimSilenceTest, KeepsWholeWaveformsWithoutQuieterFrames) {
  for (const std::vector<float>& in :
       {Sine(1000, 0.3f, 300.0f, 16000), std::vector<float>(5000, 0.0f)}) {
    std::vector<float> waveform = in;
    absl::StatusOr<std::pair<std::int64_t, std::int64_t>> kept = TrimSilence(50.0f, &waveform);
    ASSERT_TRUE(kept.ok()) << kept.status();
    EXPECT_EQ(*kept, std::make_pair(std::int64_t{0}, static_cast<std::int64_t>(in.size())));
    EXPECT_EQ(waveform, in);
  }
}

TEST(TrimSilenceTest, TrailingSilenceIsCutAtTheHopAfterTheLastLoudFrame) {
  std::vector<float> waveform = Sine(4096, 0.5f, 440.0f, 16000);
  waveform.resize(4096 + 16000, 0.0f);
  // The kept end is the hop after frame 7, 8 × 512 = 4096, which is exactly where the tone stops.
  absl::StatusOr<std::pair<std::int64_t, std::int64_t>> kept = TrimSilence(30.0f, &waveform);
  ASSERT_TRUE(kept.ok()) << kept.status();
  // Frame 7 (samples 3584..5632) still holds 512 tone samples, about 6 dB down; frame 8 is zeros.
  EXPECT_EQ(*kept, std::make_pair(std::int64_t{0}, std::int64_t{4096}));
  EXPECT_EQ(waveform.size(), 4096u);
}

TEST(TrimSilenceTest, NonFiniteSamplesLeaveNoLoudFrame) {
  // Infinite samples leave no frame counted as loud, so the kept range is empty and the waveform
  // is cleared.
  std::vector<float> waveform(3000, std::numeric_limits<float>::infinity());
  absl::StatusOr<std::pair<std::int64_t, std::int64_t>> kept = TrimSilence(50.0f, &waveform);
  ASSERT_TRUE(kept.ok()) << kept.status();
  EXPECT_EQ(*kept, std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_TRUE(waveform.empty());
}

TEST(TrimSilenceTest, Errors) {
  std::vector<float> empty;
  // Emptiness is reported even though top_db is also negative, so the empty check comes first.
  absl::StatusOr<std::pair<std::int64_t, std::int64_t>> kept = TrimSilence(-3.0f, &empty);
  EXPECT_EQ(kept.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(kept.status().message(), "Waveform is empty.");

  std::vector<float> waveform = {0.1f, 0.2f};
  // Zero, negative and NaN thresholds are all refused, and the waveform stays as it was.
  for (float top_db : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    kept = TrimSilence(top_db, &waveform);
    EXPECT_EQ(kept.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(kept.status().message(), "Top DB is not positive.");
    EXPECT_THAT(waveform, ElementsAre(0.1f, 0.2f));
  }
}

}  // namespace
}  // namespace velkara

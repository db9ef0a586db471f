/*
 * Reads mono sound files through libsndfile, resamples waveforms by linear interpolation and trims
 * silence by frame level. ReadWavFile checks the path, the channel count, the sample rate and the
 * optional duration from the header, then decodes in blocks so memory follows the frames actually
 * returned. Resample and TrimSilence work on the caller's vector, replace it only once the new
 * contents are complete, and report bad input as a status; a null pointer fails the CHECK instead.
 */
#include "library/common/audio_utils.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <system_error>

#include "absl/strings/str_format.h"
#include "glog/logging.h"

namespace velkara {
namespace {

// Frames read per library call. The declared frame count of a file is only a claim of its header,
// so the buffer grows by at most this much ahead of what was actually read.
constexpr sf_count_t kReadBlockFrames = 1 << 16;

// Each 2048-sample frame starts 512 samples after the previous one, so every frame overlaps the
// next three.
constexpr std::size_t kTrimFrameLength = 2048;
constexpr std::size_t kTrimHopLength = 512;
// A floor of 1e-5 gives 20 * log10(1e-5) = -100 dB, so a silent frame gets -100 dB instead of
// minus infinity.
constexpr float kTrimAmplitudeFloor = 1e-5f;
constexpr float kDecibelFactor = 20.0f;

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

}  // namespace

absl::StatusOr<std::tuple<std::vector<float>, int>> ReadWavFile(const std::string& path,
                                                                std::optional<int> max_seconds) {
  if (path.empty()) return absl::InvalidArgumentError("Wav file path is empty.");
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    return absl::NotFoundError(absl::StrFormat("Wav file not found: %s", path));
  }
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
  if (file == nullptr) {
    // Passing a null handle to sf_strerror reports the error from the failed open.
    return absl::UnknownError(absl::StrFormat("Failed to open %s: %s", path, sf_strerror(nullptr)));
  }
  if (info.channels != 1) {
    return absl::InvalidArgumentError(
        absl::StrFormat("Unsupported number of channels: %d", info.channels));
  }

  if (info.samplerate < kMinFileSampleRate || info.samplerate > kMaxFileSampleRate) {
    return absl::InvalidArgumentError(
        absl::StrFormat("Unsupported sample rate in %s: %d Hz (supported: %d to %d Hz)", path,
                        info.samplerate, kMinFileSampleRate, kMaxFileSampleRate));
  }

  // A negative count is treated as 0: the read loop then never runs, and the result is an empty
  // waveform with success.
  const sf_count_t declared = std::max<sf_count_t>(info.frames, 0);
  // A few kilobytes of a compressed container can decode to hours of samples: the frame count
  // bounds what is decoded, not the file's size.
  if (max_seconds.has_value() &&
      declared > static_cast<sf_count_t>(*max_seconds) * info.samplerate) {
    // The bound is computed in sf_count_t; for example, 30 seconds at 16000 Hz allows 480,000
    // frames.
    return absl::InvalidArgumentError(absl::StrFormat(
        "Sound file %s lasts %lld frames at %d Hz, longer than the %d seconds allowed.", path,
        static_cast<long long>(declared), info.samplerate, *max_seconds));
  }
  std::vector<float> samples;
  sf_count_t read = 0;
  try {
    while (read < declared) {
      // Each pass grows the buffer by at most 65,536 frames; for example, 100,000 declared frames
      // are read as 65,536 and then 34,464.
      const sf_count_t want = std::min(declared - read, kReadBlockFrames);
      samples.resize(static_cast<std::size_t>(read + want));
      const sf_count_t got = sf_readf_float(file.get(), samples.data() + read, want);
      // An error return is not added to the count, and any short read ends the loop.
      if (got > 0) read += got;
      if (got < want) break;
    }
    // Shrinks the buffer to the frames actually read, dropping any slots the library did not fill.
    samples.resize(static_cast<std::size_t>(read));
  } catch (const std::bad_alloc&) {
    return absl::ResourceExhaustedError(
        absl::StrFormat("Not enough memory to read %s: it declares %lld frames.", path,
                        static_cast<long long>(declared)));
  }
  // The file is closed before the frame count is judged, so an error return also releases it.
  file.reset();
  if (read < declared) {
    return absl::InternalError(
        absl::StrFormat("Failed to read all frames. Expected %lld, read %lld",
                        static_cast<long long>(declared), static_cast<long long>(read)));
  }
  LOG(INFO) << "Read " << samples.size() << " frames from " << path;
  return std::make_tuple(std::move(samples), info.samplerate);
}

absl::Status Resample(int current_sample_rate, int target_sample_rate,
                      std::vector<float>* waveform) {
  CHECK(waveform != nullptr) << "waveform != nullptr";
  if (current_sample_rate <= 0) {
    return absl::InvalidArgumentError("Current sample rate is not positive.");
  }
  if (target_sample_rate <= 0) {
    return absl::InvalidArgumentError("Target sample rate is not positive.");
  }
  if (waveform->empty()) return absl::InvalidArgumentError("Waveform is empty.");
  if (current_sample_rate == target_sample_rate) return absl::OkStatus();

  // The ratio first, then the length divided by it: for some rate pairs this is one sample short of
  // n * target / current, which callers may rely on.
  const double ratio = static_cast<double>(current_sample_rate) / target_sample_rate;
  const std::size_t n = waveform->size();
  const double length = static_cast<double>(n) / ratio;
  // Compared as a double before the cast, so the truncated length is at most kMaxResampledSamples
  // and fits in int32.
  if (length >= static_cast<double>(kMaxResampledSamples) + 1.0) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "Resampled waveform would hold more than %d samples.", kMaxResampledSamples));
  }
  const auto m = static_cast<std::int32_t>(length);

  std::vector<float> output;
  try {
    output.resize(static_cast<std::size_t>(m));
  } catch (const std::bad_alloc&) {
    return absl::ResourceExhaustedError("Not enough memory for the resampled waveform.");
  }
  const float* x = waveform->data();
  float* y = output.data();
  const std::size_t last = n - 1;
  // Output i samples the input at i * ratio, mixing x[k] and the next sample by the fraction. For
  // example, at 8000 to 16000 Hz the ratio is 0.5, and i = 3 gives 0.5 * x[1] + 0.5 * x[2]. k2 is
  // clamped to the last sample at the end of the waveform.
  for (std::int32_t i = 0; i < m; ++i) {
    const double position = i * ratio;
    const auto k = static_cast<std::size_t>(position);
    const auto fraction = static_cast<float>(position - static_cast<double>(k));
    const std::size_t k2 = std::min(k + 1, last);
    y[i] = x[k2] * fraction + (1.0f - fraction) * x[k];
  }
  *waveform = std::move(output);
  return absl::OkStatus();
}

absl::StatusOr<std::pair<std::int64_t, std::int64_t>> TrimSilence(float top_db,
                                                                  std::vector<float>* waveform) {
  CHECK(waveform != nullptr) << "waveform != nullptr";
  if (waveform->empty()) return absl::InvalidArgumentError("Waveform is empty.");
  // The negated comparison also rejects NaN.
  if (!(top_db > 0.0f)) return absl::InvalidArgumentError("Top DB is not positive.");

  const std::size_t n = waveform->size();
  const float* x = waveform->data();
  // The frame count is ceil(n / 512); for example, n = 1000 gives frames starting at 0 and 512.
  // Frames near the end are shorter than 2048 samples, and their level divides by their actual
  // length.
  const std::size_t frame_count = (n + kTrimHopLength - 1) / kTrimHopLength;
  std::vector<float> decibels(frame_count);
  float reference = -std::numeric_limits<float>::infinity();
  for (std::size_t k = 0; k < frame_count; ++k) {
    const std::size_t start = k * kTrimHopLength;
    const std::size_t end = std::min(start + kTrimFrameLength, n);
    float sum = 0.0f;
    for (std::size_t i = start; i < end; ++i) sum += x[i] * x[i];
    const float level = std::sqrt(sum / static_cast<float>(end - start));
    decibels[k] = kDecibelFactor * std::log10(std::max(kTrimAmplitudeFloor, level));
    if (decibels[k] > reference) reference = decibels[k];
  }

  // Only frames strictly above this level count as sound, and the loudest frame sets the
  // reference.
  const float floor = reference - top_db;
  std::size_t first = frame_count;
  std::size_t last = 0;
  for (std::size_t k = 0; k < frame_count; ++k) {
    if (decibels[k] > floor) {
      if (first == frame_count) first = k;
      last = k;
    }
  }
  if (first == frame_count) {
    LOG(WARNING) << "No non-silent frames found, clearing waveform.";
    waveform->clear();
    return std::make_pair(std::int64_t{0}, std::int64_t{0});
  }
  const std::size_t start = first * kTrimHopLength;
  // For example, with n = 5000, first = 1 and last = 3, the kept range is [512, 2048); the end is
  // capped at n for the final frame.
  const std::size_t end = std::min(n, (last + 1) * kTrimHopLength);
  // When the whole waveform is kept, it is not copied.
  if (start != 0 || end != n) {
    *waveform = std::vector<float>(waveform->begin() + static_cast<std::ptrdiff_t>(start),
                                   waveform->begin() + static_cast<std::ptrdiff_t>(end));
  }
  return std::make_pair(static_cast<std::int64_t>(start), static_cast<std::int64_t>(end));
}

}  // namespace velkara

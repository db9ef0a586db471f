#ifndef VELKARA_LIBRARY_COMMON_AUDIO_UTILS_H_
#define VELKARA_LIBRARY_COMMON_AUDIO_UTILS_H_

// Audio helpers shared by the speech code: reading a mono sound file as floats, changing a
// waveform's sample rate by linear interpolation, and trimming leading and trailing silence by
// frame energy. A waveform is a vector of mono samples at full scale -1 to 1; its sample rate
// travels beside it.
//
// Example:
//   absl::StatusOr<std::tuple<std::vector<float>, int>> wav = ReadWavFile("/voices/anna.wav");
//   if (!wav.ok()) return wav.status();
//   auto& [samples, rate] = *wav;
//   RETURN_IF_ERROR(Resample(rate, 16000, &samples));
//
// Every failure leaves the caller's waveform unchanged. Thread-safety: the functions keep no state;
// calls on different waveforms may run on any threads at once.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace velkara {

// The sample rates `ReadWavFile` accepts: from the lowest rate speech is recorded at to the highest
// of studio equipment. Outside them a header is hostile or broken, and resampling its samples to a
// common rate could multiply them beyond any memory.
inline constexpr int kMinFileSampleRate = 4000;
inline constexpr int kMaxFileSampleRate = 384000;

// The most samples `Resample` produces (1 GiB of floats; over 90 minutes at 48000 Hz).
inline constexpr std::int32_t kMaxResampledSamples = std::int32_t{1} << 28;

// Reads a mono sound file (in practice WAV; the format is detected) as floats scaled to -1..1, with
// the file's sample rate. Memory grows with the samples actually read, never with the count a
// header merely claims: a file that declares more frames than it holds fails with Internal
// "Failed to read all frames. Expected N, read M". A sample rate outside `kMinFileSampleRate` to
// `kMaxFileSampleRate` is InvalidArgument naming the file and the rate. With `max_seconds`, a file
// whose frames (as decoded, whatever the container's size) last longer is InvalidArgument naming
// the file and the bound, checked before anything is decoded.
absl::StatusOr<std::tuple<std::vector<float>, int>> ReadWavFile(
    const std::string& path, std::optional<int> max_seconds = std::nullopt);

// Replaces `*waveform` (sampled at `current_sample_rate`) by its linear interpolation at
// `target_sample_rate`; there is no anti-aliasing filter when the rate goes down. Equal rates
// change nothing. Fails with InvalidArgument on a non-positive rate or an empty waveform (checked
// in that order), or when the result would hold more than `kMaxResampledSamples` samples (checked
// before anything is allocated). `waveform` must not be null.
absl::Status Resample(int current_sample_rate, int target_sample_rate,
                      std::vector<float>* waveform);

// Cuts leading and trailing silence: frames of 2048 samples every 512 samples whose level is at
// most `top_db` decibels below the loudest frame. Returns the kept [start, end) range as indices
// into the given waveform, which is replaced by that range. `waveform` must not be null.
absl::StatusOr<std::pair<std::int64_t, std::int64_t>> TrimSilence(float top_db,
                                                                  std::vector<float>* waveform);

}  // namespace velkara

#endif  // VELKARA_LIBRARY_COMMON_AUDIO_UTILS_H_

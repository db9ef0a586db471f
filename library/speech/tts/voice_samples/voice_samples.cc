/*
 * Loads the built-in speakers' recordings from one folder into an unchanging map. `Create` walks
 * the fixed catalogue and reads each file with a bound of `kMaxVoiceSampleSeconds`. It resamples
 * to 24000 Hz when needed and skips speakers whose file is missing, with one summary warning, or
 * unreadable, with a warning each. Only a resampling failure makes `Create` fail. An empty path
 * gives `EmptyVoiceSampleStore`. Lookups hand out references into the store's map.
 */
#include "library/speech/tts/voice_samples/voice_samples.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "glog/logging.h"
#include "library/common/audio_utils.h"

namespace velkara::library {
namespace {

// Every stored sample is brought to this rate.
constexpr int32_t kStoreSampleRate = 24000;

// Used in logs so that a path with spaces or quotes reads unambiguously, for example /voices as
// "/voices".
std::string Quoted(const std::filesystem::path& path) {
  std::ostringstream out;
  out << path;  // Paths print in double quotes, with quotes and backslashes escaped.
  return out.str();
}

}  // namespace

const absl::flat_hash_map<std::string, std::string>& GetSpeakerIdToWavFile() {
  // Built once on first call and never freed, so the returned reference stays valid even during
  // static destruction.
  static const auto* const catalogue = new absl::flat_hash_map<std::string, std::string>({
      {"Aino", "aino.wav"},
      {"Bram", "bram.wav"},
      {"Cora", "cora.wav"},
      {"Dario", "dario.wav"},
      {"Elin", "elin.wav"},
      {"Femi", "femi.wav"},
      {"Greta", "greta.wav"},
      {"Hugo", "hugo.wav"},
  });
  return *catalogue;
}

absl::StatusOr<std::unique_ptr<VoiceSampleStoreInterface>> VoiceSampleStore::Create(
    const std::string& path_to_prompts) {
  if (path_to_prompts.empty()) {
    LOG(WARNING) << "Using EmptyVoiceSampleStore because path_to_prompts is empty";
    return std::make_unique<EmptyVoiceSampleStore>();
  }
  absl::flat_hash_map<std::string, VoiceSample> samples;
  std::vector<std::string> missing;
  // The map's iteration order is unspecified, which is why the missing names are sorted before
  // logging.
  for (const auto& [speaker_id, file_name] : GetSpeakerIdToWavFile()) {
    const std::filesystem::path path = std::filesystem::path(path_to_prompts) / file_name;
    LOG(INFO) << "Loading voice sample for speaker [" << speaker_id << "] from file ["
              << Quoted(path) << "]";
    absl::StatusOr<std::tuple<std::vector<float>, int>> wav =
        ReadWavFile(path.string(), kMaxVoiceSampleSeconds);
    // A folder usually holds the voices its user speaks with only: the absent ones are named
    // together below rather than one warning each.
    if (wav.status().code() == absl::StatusCode::kNotFound) {
      missing.push_back(speaker_id);
      continue;
    }
    if (!wav.ok()) {
      LOG(WARNING) << "Failed to read wav file [" << Quoted(path) << "]: " << wav.status();
      continue;
    }
    // Bound into the tuple so the waveform can be resampled in place and then moved into the
    // store.
    auto& [waveform, sample_rate] = *wav;
    if (sample_rate != kStoreSampleRate) {
      // A failure here discards every sample loaded so far. An empty waveform at another rate
      // fails here. An empty one already at 24000 skips resampling and is kept.
      if (absl::Status status = Resample(sample_rate, kStoreSampleRate, &waveform); !status.ok()) {
        return status;
      }
    }
    // Catalogue keys are unique, so no emplace is ever a duplicate.
    samples.emplace(speaker_id, VoiceSample{std::move(waveform), kStoreSampleRate});
  }
  if (!missing.empty()) {
    // Sorted so the warning lists names alphabetically, as in "Aino, Bram, ...", whatever the hash
    // order.
    std::sort(missing.begin(), missing.end());
    LOG(WARNING) << "No voice sample in [" << Quoted(path_to_prompts) << "] for "
                 << absl::StrJoin(missing, ", ") << ": left out";
  }
  return std::make_unique<VoiceSampleStore>(std::move(samples));
}

VoiceSampleStore::VoiceSampleStore(absl::flat_hash_map<std::string, VoiceSample> samples)
    : samples_(std::move(samples)) {}

absl::StatusOr<std::reference_wrapper<const VoiceSample>> VoiceSampleStore::GetVoiceSample(
    const std::string& speaker_id) const {
  // An exact, case-sensitive match, so "aino" does not find "Aino".
  const auto it = samples_.find(speaker_id);
  if (it == samples_.end()) {
    return absl::NotFoundError(
        absl::StrCat("Voice sample with speaker_id [", speaker_id, "] not found"));
  }
  // The map is const after construction and never rehashes, so the reference stays valid while the
  // store lives.
  return std::cref(it->second);
}

absl::StatusOr<std::reference_wrapper<const VoiceSample>> EmptyVoiceSampleStore::GetVoiceSample(
    const std::string& /*speaker_id*/) const {
  return absl::NotFoundError("Using Empty Voice Sample Store - no voice samples available.");
}

}  // namespace velkara::library

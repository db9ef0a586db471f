#ifndef VELKARA_LIBRARY_SPEECH_TTS_VOICE_SAMPLES_VOICE_SAMPLES_H_
#define VELKARA_LIBRARY_SPEECH_TTS_VOICE_SAMPLES_VOICE_SAMPLES_H_

// The voice samples that condition the local acoustic model: one short recording per built-in
// speaker, loaded once from a folder, brought to mono floats at 24000 Hz and looked up by speaker
// id.
//
// Example:
//   std::unique_ptr<VoiceSampleStoreInterface> store = *VoiceSampleStore::Create("/voices");
//   absl::StatusOr<std::reference_wrapper<const VoiceSample>> sample =
//   store->GetVoiceSample("Cora");
//
// Thread-safety: a store never changes after `Create`; lookups may run on any number of threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"

namespace velkara::library {

struct VoiceSample {
  std::vector<float> waveform;
  // Always 24000 in a store.
  int32_t sample_rate = 0;
};

class VoiceSampleStoreInterface {
 public:
  virtual ~VoiceSampleStoreInterface() = default;

  // The stored sample, valid while the store lives; NotFound for an unknown speaker. Speaker ids
  // are compared exactly, case-sensitively.
  virtual absl::StatusOr<std::reference_wrapper<const VoiceSample>> GetVoiceSample(
      const std::string& speaker_id) const = 0;
};

// The longest voice sample a store loads. A sample is a few seconds of speech; the bound keeps a
// small compressed file that decodes to hours of samples from filling memory.
inline constexpr int kMaxVoiceSampleSeconds = 60;

class VoiceSampleStore : public VoiceSampleStoreInterface {
 public:
  // Loads every catalogue recording found in `path_to_prompts`. A recording that is unreadable or
  // lasts longer than `kMaxVoiceSampleSeconds` only leaves its speaker out, with a warning naming
  // its file; the speakers without a recording in the folder are named in one warning. An empty
  // path gives a store with no samples. Fails only when a recording cannot be brought to 24000 Hz.
  static absl::StatusOr<std::unique_ptr<VoiceSampleStoreInterface>> Create(
      const std::string& path_to_prompts);

  explicit VoiceSampleStore(absl::flat_hash_map<std::string, VoiceSample> samples);

  absl::StatusOr<std::reference_wrapper<const VoiceSample>> GetVoiceSample(
      const std::string& speaker_id) const override;

 private:
  const absl::flat_hash_map<std::string, VoiceSample> samples_;
};

// The store used when no sample folder is configured: every lookup fails.
class EmptyVoiceSampleStore : public VoiceSampleStoreInterface {
 public:
  absl::StatusOr<std::reference_wrapper<const VoiceSample>> GetVoiceSample(
      const std::string& speaker_id) const override;
};

// The built-in speakers: speaker id to the plain file name of its recording in the sample folder.
const absl::flat_hash_map<std::string, std::string>& GetSpeakerIdToWavFile();

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_TTS_VOICE_SAMPLES_VOICE_SAMPLES_H_

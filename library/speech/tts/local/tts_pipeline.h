#ifndef VELKARA_LIBRARY_SPEECH_TTS_LOCAL_TTS_PIPELINE_H_
#define VELKARA_LIBRARY_SPEECH_TTS_LOCAL_TTS_PIPELINE_H_

// Speech synthesis on the host: normalise (optionally), phonemise, wrap the phonemes in a spoken
// carrier phrase, tokenise, run the acoustic model conditioned on the speaker's voice sample,
// resample and trim. Each request is one model call and one speech chunk with per-phoneme start
// times, returned as a closed stream.
//
// Example:
//   std::unique_ptr<TtsPipeline> tts = *TtsPipeline::Create(config, std::move(model), ...,
//                                                            Language::English());
//   std::unique_ptr<InputStream<SpeechChunk>> speech =
//       *tts->SynthesizeSpeech({"Cora", std::nullopt}, {"Hello.", std::nullopt}, std::nullopt);
//
// Thread-safety: `SynthesizeSpeech` keeps no state between calls and may run on several threads at
// once, as far as the components allow (they all do).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/core/local_model/local_model_interface.h"
#include "library/speech/speech_interfaces.h"
#include "library/speech/speech_types.h"
#include "library/speech/tts/local/tokenizer.h"
#include "library/speech/tts/local/tts_normalizer.h"
#include "library/speech/tts/local/tts_phonemizer.h"
#include "library/speech/tts/voice_samples/voice_samples.h"

namespace velkara::library {

// The key of the carrier-phrase tables.
struct Language {
  std::string code;
  std::optional<std::string> variant;

  // Code "en", variant "en".
  static const Language& English();

  friend bool operator==(const Language& a, const Language& b) {
    return a.code == b.code && a.variant == b.variant;
  }
  template <typename H>
  friend H AbslHashValue(H h, const Language& language) {
    return H::combine(std::move(h), language.code, language.variant);
  }
};

// The phonemes spoken around a request's own, in one language; defined with the pipeline.
struct CarrierPhrase;
// Room for one request's model inputs; defined with the pipeline.
struct InputTensorStorage;

// The longest wrapped phoneme text, in bytes, that one request may give the model.
inline constexpr std::size_t kMaxWrappedPhonemeBytes = 512;

class TtsPipeline : public TTSInterface {
 public:
  // InvalidArgument when `config` does not hold the Velkara alternative, or when `language` has no
  // carrier phrases (only English has).
  static absl::StatusOr<std::unique_ptr<TtsPipeline>> Create(
      const SpeechSynthesisConfig& config, std::unique_ptr<const LocalModelInterface> tts_model,
      std::unique_ptr<const PhonemizerInterface> phonemizer,
      std::unique_ptr<const TokenizerInterface> tokenizer,
      std::unique_ptr<const NormalizerInterface> normalizer,
      std::unique_ptr<const VoiceSampleStoreInterface> voice_sample_store,
      const Language& language);

  // None of the components may be null; `language` must have carrier phrases.
  TtsPipeline(const VelkaraSpeechSynthesisConfig& config,
              std::unique_ptr<const LocalModelInterface> tts_model,
              std::unique_ptr<const PhonemizerInterface> phonemizer,
              std::unique_ptr<const TokenizerInterface> tokenizer,
              std::unique_ptr<const NormalizerInterface> normalizer,
              std::unique_ptr<const VoiceSampleStoreInterface> voice_sample_store,
              const Language& language);

  ModelProperties model_properties() const override;

  // One closed stream holding one chunk. The speaker's voice sample must exist; `config`, when
  // given, must hold the Velkara alternative and replaces the defaults whole.
  absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> SynthesizeSpeech(
      const Voice& voice, const SpeechSynthesisInput& input,
      std::optional<std::reference_wrapper<const SpeechSynthesisConfig>> config) const override;

 private:
  struct GatheredInputs {
    // The lip-sync phonemes: the code points of the text's phonemes, unwrapped, and then the
    // tail's kept ones.
    std::size_t phoneme_count = 0;
    // The timestamps of those phonemes from the fourth on, their times still unset: made before the
    // model runs, in storage sized once.
    std::vector<PhonemeTimestamp> timestamps;
    // The ids of the whole wrapped phoneme text, start id included.
    std::vector<int64_t> tokens;
  };

  absl::StatusOr<GatheredInputs> GatherInputs(const std::string& text, bool normalize_text) const;
  // The tokens and voice prompt tensors borrow `tokens` and `voice_prompt`, which must outlive
  // them. All eight are made in `storage`, which must outlive them too.
  absl::StatusOr<std::vector<std::unique_ptr<TensorInterface>>> CreateInputTensors(
      const std::vector<int64_t>& tokens, const std::vector<float>& voice_prompt,
      const SpeechSynthesisInferenceConfig& inference, InputTensorStorage& storage) const;
  // Returns the number of samples removed from the front.
  absl::StatusOr<int64_t> PostprocessWaveform(int sample_rate, bool trim_silence,
                                              std::vector<float>& waveform) const;
  // The gathered timestamps given their start `times` from the fourth on, less `offset` seconds;
  // none when `phoneme_count` is below three or differs from the number of times.
  static std::vector<PhonemeTimestamp> MakeTimestamps(GatheredInputs& gathered,
                                                      const std::vector<float>& times,
                                                      double offset);

  const std::unique_ptr<const LocalModelInterface> tts_model_;
  const std::unique_ptr<const PhonemizerInterface> phonemizer_;
  const std::unique_ptr<const TokenizerInterface> tokenizer_;
  const std::unique_ptr<const NormalizerInterface> normalizer_;
  const std::unique_ptr<const VoiceSampleStoreInterface> voice_sample_store_;
  const Language language_;
  // The carrier phrase of `language_`.
  const CarrierPhrase& phrase_;
  const VelkaraSpeechSynthesisConfig config_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_TTS_LOCAL_TTS_PIPELINE_H_

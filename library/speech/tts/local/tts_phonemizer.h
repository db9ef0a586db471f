#ifndef VELKARA_LIBRARY_SPEECH_TTS_LOCAL_TTS_PHONEMIZER_H_
#define VELKARA_LIBRARY_SPEECH_TTS_LOCAL_TTS_PHONEMIZER_H_

// Converts English text into IPA phonemes through eSpeak NG (voice "en-us"), keeping the text's
// ASCII punctuation runs and the spaces around words, so later stages still see the punctuation.
// eSpeak NG is given only what its English voice reads itself: control characters, letters of other
// scripts than Latin and the shared characters that sit in another script's Unicode block (the
// Georgian paragraph separator) become spaces, and no language switch marker reaches the result.
//
// Example:
//   std::unique_ptr<TtsPhonemizer> phonemizer = *TtsPhonemizer::Create();
//   phonemizer->Phonemize("Hello, world.");  // "həlˈoʊ , wˈɜːld ."
//
// Thread-safety: eSpeak NG keeps one process-wide state; it is initialised once per process and
// every call into it holds one process-wide lock, so any number of phonemisers may be used from any
// number of threads.

#include <memory>
#include <string>

#include "absl/status/statusor.h"

namespace velkara::library {

class PhonemizerInterface {
 public:
  virtual ~PhonemizerInterface() = default;

  // The IPA text with the input's punctuation runs and surrounding spaces, or an error status.
  virtual absl::StatusOr<std::string> Phonemize(const std::string& text) const = 0;
};

class TtsPhonemizer : public PhonemizerInterface {
 public:
  // Finds the "espeak_ng_data" folder and initialises eSpeak NG with the "en-us" voice (once per
  // process; later calls reuse the first outcome). Internal when the data does not load.
  static absl::StatusOr<std::unique_ptr<TtsPhonemizer>> Create();

  absl::StatusOr<std::string> Phonemize(const std::string& text) const override;

  // The raw eSpeak NG conversion of one run of text without punctuation.
  absl::StatusOr<std::string> PhonemizeImpl(const std::string& text) const;
};

namespace tts_phonemizer_internal {

// Converts one run of text; the phonemiser's only call into eSpeak NG after set-up. Tests replace
// it to script the conversion.
using ConvertFn = absl::StatusOr<std::string> (*)(const std::string& text);

// Assembles the phonemised text around `convert`, as `Phonemize` does around eSpeak NG.
absl::StatusOr<std::string> PhonemizeWith(const std::string& text, ConvertFn convert);

}  // namespace tts_phonemizer_internal
}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_TTS_LOCAL_TTS_PHONEMIZER_H_

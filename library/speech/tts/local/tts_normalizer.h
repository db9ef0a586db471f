#ifndef VELKARA_LIBRARY_SPEECH_TTS_LOCAL_TTS_NORMALIZER_H_
#define VELKARA_LIBRARY_SPEECH_TTS_LOCAL_TTS_NORMALIZER_H_

// Cleans arbitrary user or LLM text before it is phonemised: compatibility forms folded (NFKC),
// emoji removed, spacing around punctuation and slashes made regular, white space collapsed and
// trimmed.
//
// Example:
//   std::unique_ptr<TtsNormalizer> normalizer = *TtsNormalizer::Create();
//   normalizer->Normalize("Hello , world !");  // "Hello, world!"
//
// Thread-safety: `Normalize` keeps no state; any number of threads may call it at once.

#include <memory>
#include <string>

#include "absl/status/statusor.h"

namespace velkara::library {

class NormalizerInterface {
 public:
  virtual ~NormalizerInterface() = default;

  // The normalised text; may be empty. InvalidArgument for an empty input, Internal when ICU fails.
  virtual absl::StatusOr<std::string> Normalize(const std::string& text) const = 0;
};

class TtsNormalizer : public NormalizerInterface {
 public:
  // Never fails.
  static absl::StatusOr<std::unique_ptr<TtsNormalizer>> Create();

  absl::StatusOr<std::string> Normalize(const std::string& text) const override;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_TTS_LOCAL_TTS_NORMALIZER_H_

#ifndef VELKARA_LIBRARY_SPEECH_TTS_LOCAL_TOKENIZER_H_
#define VELKARA_LIBRARY_SPEECH_TTS_LOCAL_TOKENIZER_H_

// The character vocabulary of the local acoustic model: turns phoneme text into the ids of its
// `tokens` input. The vocabulary file (tokens.json) is a JSON object mapping single characters to
// integer ids.
//
// Example:
//   std::unique_ptr<TtsTokenizer> tokenizer = *TtsTokenizer::Create("model/tokens.json");
//   tokenizer->Tokenize("ab");  // {0, id of 'a', id of 'b'}
//
// Thread-safety: the vocabulary never changes after construction; `Tokenize` may run on any number
// of threads at once.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"

namespace velkara::library {

class TokenizerInterface {
 public:
  virtual ~TokenizerInterface() = default;

  // The start id 0, then the id of every known code point of `text`; unknown ones are dropped
  // and counted in one warning per call. InvalidArgument for an empty text or one that is not valid
  // UTF-8.
  virtual absl::StatusOr<std::vector<int32_t>> Tokenize(const std::string& text) const = 0;

  // The ids of `Tokenize`, widened to 64 bits as a model's input takes them, written over `ids`;
  // its failure, with `ids` left empty, otherwise. This form widens what `Tokenize` returns.
  virtual absl::Status TokenizeWide(const std::string& text, std::vector<int64_t>& ids) const;
};

class TtsTokenizer : public TokenizerInterface {
 public:
  // Loads the vocabulary at `path`. NotFound when nothing is there; InvalidArgument when the file
  // cannot be read, is not JSON, is not an object of integer ids, has keys that are not UTF-8, or
  // maps no single character.
  static absl::StatusOr<std::unique_ptr<TtsTokenizer>> Create(const std::string& path);

  explicit TtsTokenizer(absl::flat_hash_map<char32_t, int32_t> vocabulary);

  absl::StatusOr<std::vector<int32_t>> Tokenize(const std::string& text) const override;
  // Writes the 64-bit ids straight away, without a 32-bit list to widen.
  absl::Status TokenizeWide(const std::string& text, std::vector<int64_t>& ids) const override;

 private:
  // What both forms do, into ids of type `Id`.
  template <typename Id>
  absl::Status TokenizeInto(const std::string& text, std::vector<Id>& ids) const;

  // Phoneme text is mostly ASCII and IPA letters and marks, below U+0300: their ids are read from a
  // table, the rest from the map.
  static constexpr char32_t kTableCodePoints = 0x300;

  const absl::flat_hash_map<char32_t, int32_t> vocabulary_;
  // The ids of `vocabulary_` below `kTableCodePoints`, by code point.
  std::array<std::optional<int32_t>, kTableCodePoints> table_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_TTS_LOCAL_TOKENIZER_H_

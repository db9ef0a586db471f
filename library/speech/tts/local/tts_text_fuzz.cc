// Any text through the text stages of local synthesis, as the pipeline runs them: the normaliser,
// the phonemiser over eSpeak NG (its data beside the program) and the tokeniser.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "library/speech/tts/local/tokenizer.h"
#include "library/speech/tts/local/tts_normalizer.h"
#include "library/speech/tts/local/tts_phonemizer.h"
#include "library/speech/tts/local/unicode_strings.h"

namespace {

using velkara::library::TtsNormalizer;
using velkara::library::TtsPhonemizer;
using velkara::library::TtsTokenizer;

struct Stages {
  std::unique_ptr<TtsNormalizer> normalizer;
  std::unique_ptr<TtsPhonemizer> phonemizer;
  std::unique_ptr<TtsTokenizer> tokenizer;
};

// A vocabulary of the ASCII letters, the space and a few IPA symbols: most phonemes are unknown,
// which is a path of its own.
std::unique_ptr<TtsTokenizer> MakeTokenizer() {
  const std::string path = "tts_text_fuzz_tokens.json";
  {
    std::ofstream file(path);
    file << "{\" \": 1";
    int id = 2;
    for (char c = 'a'; c <= 'z'; ++c) file << ", \"" << c << "\": " << id++;
    for (const char* symbol : {"ə", "ˈ", "ʊ", "ɜ", "ː"}) file << ", \"" << symbol << "\": " << id++;
    file << "}";
  }
  return *TtsTokenizer::Create(path);
}

const Stages& GetStages() {
  static const Stages* const stages = [] {
    auto* s = new Stages;
    s->normalizer = *TtsNormalizer::Create();
    s->phonemizer = *TtsPhonemizer::Create();
    s->tokenizer = MakeTokenizer();
    return s;
  }();
  return *stages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Stages& stages = GetStages();
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The raw text as well: the phonemiser is a public stage of its own.
  (void)stages.phonemizer->Phonemize(text);
  absl::StatusOr<std::string> normalized = stages.normalizer->Normalize(text);
  if (!normalized.ok()) return 0;
  absl::StatusOr<std::string> phonemes = stages.phonemizer->Phonemize(*normalized);
  if (!phonemes.ok()) return 0;
  (void)stages.tokenizer->Tokenize(*phonemes);
  return 0;
}

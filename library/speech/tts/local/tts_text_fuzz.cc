// Any text through the text stages of local synthesis, as the pipeline runs them: the normaliser,
// the phonemiser over eSpeak NG (its data beside the program) and the tokeniser.
//
// Input: text, then optionally a NUL byte and a recipe of characters appended to it. Each four
// bytes of the recipe pick a general category (low six bits of the first) and one code point of
// that category (the other three, scaled over the category), so every category and every plane is
// reached however the bytes are mutated: byte edits of UTF-8 text seldom form a character of a
// rare block. The first byte's high bits put a space or a Latin letter before the character, so
// that it is seen alone, beside words and inside them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "library/speech/tts/local/tokenizer.h"
#include "library/speech/tts/local/tts_normalizer.h"
#include "library/speech/tts/local/tts_phonemizer.h"
#include "library/speech/tts/local/unicode_strings.h"
#include "unicode/uchar.h"

namespace {

using velkara::library::AppendUtf8;
using velkara::library::TtsNormalizer;
using velkara::library::TtsPhonemizer;
using velkara::library::TtsTokenizer;

// The code points of one general category, as ranges, with the count before each range.
struct Category {
  std::vector<std::pair<UChar32, UChar32>> ranges;  // [first, last]
  std::vector<uint32_t> counts_before;
  uint32_t size = 0;
};

std::vector<Category> MakeCategories() {
  std::vector<Category> categories(U_CHAR_CATEGORY_COUNT);
  u_enumCharTypes(
      [](const void* context, UChar32 start, UChar32 limit, UCharCategory type) -> UBool {
        auto& category = (*static_cast<std::vector<Category>*>(const_cast<void*>(context)))[type];
        category.ranges.emplace_back(start, limit - 1);
        category.counts_before.push_back(category.size);
        category.size += static_cast<uint32_t>(limit - start);
        return true;
      },
      &categories);
  return categories;
}

// The character the four bytes at `recipe` name (see the top of the file).
UChar32 PickCodePoint(const std::vector<Category>& categories, const uint8_t* recipe) {
  const Category& category = categories[(recipe[0] & 0x3F) % categories.size()];
  if (category.size == 0) return U' ';
  const uint64_t scaled = (uint64_t{recipe[1]} << 16) | (uint64_t{recipe[2]} << 8) | recipe[3];
  const auto index = static_cast<uint32_t>((scaled * category.size) >> 24);
  const std::size_t range =
      std::upper_bound(category.counts_before.begin(), category.counts_before.end(), index) -
      category.counts_before.begin() - 1;
  return category.ranges[range].first + static_cast<UChar32>(index - category.counts_before[range]);
}

struct Stages {
  std::unique_ptr<TtsNormalizer> normalizer;
  std::unique_ptr<TtsPhonemizer> phonemizer;
  std::unique_ptr<TtsTokenizer> tokenizer;
  std::vector<Category> categories;  // by general category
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
    s->categories = MakeCategories();
    return s;
  }();
  return *stages;
}

}  // namespace

// eSpeak NG is not instrumented: a read of a block it freed is seen only when the block no longer
// holds its old values, so freed blocks are overwritten and such a read goes astray at once.
extern "C" const char* __asan_default_options() {
  return "max_free_fill_size=1048576:free_fill_byte=255";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Stages& stages = GetStages();
  const auto* end = data + size;
  const auto* recipe = std::find(data, end, uint8_t{0});
  std::string text(reinterpret_cast<const char*>(data), recipe - data);
  if (recipe != end) ++recipe;
  for (; end - recipe >= 4; recipe += 4) {
    if ((recipe[0] & 0x80) != 0) text.push_back(' ');
    if ((recipe[0] & 0x40) != 0) text.push_back('a');
    // Surrogates as well: their three-byte forms are ill-formed UTF-8, which the stages must take.
    AppendUtf8(static_cast<char32_t>(PickCodePoint(stages.categories, recipe)), text);
  }
  // The raw text as well: the phonemiser is a public stage of its own.
  (void)stages.phonemizer->Phonemize(text);
  absl::StatusOr<std::string> normalized = stages.normalizer->Normalize(text);
  if (!normalized.ok()) return 0;
  absl::StatusOr<std::string> phonemes = stages.phonemizer->Phonemize(*normalized);
  if (!phonemes.ok()) return 0;
  (void)stages.tokenizer->Tokenize(*phonemes);
  return 0;
}

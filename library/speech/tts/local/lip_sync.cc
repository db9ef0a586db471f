#include "library/speech/tts/local/lip_sync.h"

#include <cstdint>
#include <string>
#include <vector>

#include "library/speech/tts/local/unicode_strings.h"
#include "unicode/utf8.h"

namespace velkara::library {
namespace {

constexpr char kSupportedPhonemes[] = " -,;:!?.aæɐɑbdðeəɛɚɜɝfɡhiɪᵻjklmnŋoɔprɹɾsʃtuʊvʌwxzʒʔθ";

// One flag per code point up to the largest supported one (U+1D7B): a lookup per code point of
// every request.
const std::vector<bool>& SupportedPhonemes() {
  static const auto* const flags = [] {
    auto* supported = new std::vector<bool>;
    for (const char32_t c : DecodeUtf8WithReplacement(kSupportedPhonemes)) {
      if (c >= supported->size()) supported->resize(c + 1);
      (*supported)[c] = true;
    }
    return supported;
  }();
  return *flags;
}

}  // namespace

std::string TranslateToLipSyncPhonemes(const std::string& ipa) {
  const std::vector<bool>& supported = SupportedPhonemes();
  // Each code point gives its own bytes or one space, so the result is never longer than `ipa`.
  std::string out(ipa.size(), ' ');
  char* const begin = out.data();
  char* next = begin;
  // The code points of `DecodeUtf8WithReplacement`, read in place. A supported one is well-formed
  // (U+FFFD is not supported), so its own bytes are its encoding. The stress and length marks
  // (U+02C8, U+02CC, U+02D0) are outside the set too.
  const auto* s = reinterpret_cast<const std::uint8_t*>(ipa.data());
  const std::int64_t length = static_cast<std::int64_t>(ipa.size());
  for (std::int64_t i = 0; i < length;) {
    const std::int64_t start = i;
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, length, c);
    if (static_cast<std::size_t>(c) < supported.size() && supported[c]) {
      for (std::int64_t k = start; k < i; ++k) *next++ = static_cast<char>(s[k]);
    } else {
      *next++ = ' ';
    }
  }
  out.resize(static_cast<std::size_t>(next - begin));
  return out;
}

}  // namespace velkara::library

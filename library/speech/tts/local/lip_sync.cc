#include "library/speech/tts/local/lip_sync.h"

#include <string>
#include <vector>

#include "library/speech/tts/local/unicode_strings.h"

namespace velkara::library {
namespace {

constexpr char kSpace[] = " ";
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
  std::string out;
  out.reserve(ipa.size());
  // The stress and length marks (U+02C8, U+02CC, U+02D0) are outside the set too.
  for (const char32_t c : DecodeUtf8WithReplacement(ipa)) {
    if (c < supported.size() && supported[c]) {
      AppendUtf8(c, out);
    } else {
      out += kSpace;
    }
  }
  return out;
}

}  // namespace velkara::library

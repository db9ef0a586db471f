#include "library/speech/tts/local/lip_sync.h"

#include <string>

#include "absl/container/flat_hash_set.h"
#include "library/speech/tts/local/unicode_strings.h"

namespace velkara::library {
namespace {

constexpr char kSpace[] = " ";
constexpr char kSupportedPhonemes[] = " -,;:!?.aæɐɑbdðeəɛɚɜɝfɡhiɪᵻjklmnŋoɔprɹɾsʃtuʊvʌwxzʒʔθ";

const absl::flat_hash_set<char32_t>& SupportedPhonemes() {
  static const auto* const set = [] {
    const std::u32string supported = DecodeUtf8WithReplacement(kSupportedPhonemes);
    return new absl::flat_hash_set<char32_t>(supported.begin(), supported.end());
  }();
  return *set;
}

}  // namespace

std::string TranslateToLipSyncPhonemes(const std::string& ipa) {
  const absl::flat_hash_set<char32_t>& supported = SupportedPhonemes();
  std::string out;
  out.reserve(ipa.size());
  // The stress and length marks (U+02C8, U+02CC, U+02D0) are outside the set too.
  for (const char32_t c : DecodeUtf8WithReplacement(ipa)) {
    if (supported.contains(c)) {
      AppendUtf8(c, out);
    } else {
      out += kSpace;
    }
  }
  return out;
}

}  // namespace velkara::library

#include "library/speech/tts/local/lip_sync.h"

#include <string>

#include "absl/container/flat_hash_set.h"
#include "re2/re2.h"
#include "unicode/unistr.h"

namespace velkara::library {
namespace {

constexpr char kSpace[] = " ";
constexpr char kSupportedPhonemes[] = " -,;:!?.aæɐɑbdðeəɛɚɜɝfɡhiɪᵻjklmnŋoɔprɹɾsʃtuʊvʌwxzʒʔθ";

const RE2& UnsupportedPhonemePattern() {
  static const RE2* const pattern = new RE2("[ˈˌː]");
  return *pattern;
}

const absl::flat_hash_set<UChar32>& SupportedPhonemes() {
  static const auto* const set = [] {
    auto* s = new absl::flat_hash_set<UChar32>;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(kSupportedPhonemes);
    for (int32_t i = 0; i < text.length();) {
      const UChar32 c = text.char32At(i);
      s->insert(c);
      i += U16_LENGTH(c);
    }
    return s;
  }();
  return *set;
}

}  // namespace

std::string TranslateToLipSyncPhonemes(const std::string& ipa) {
  std::string marked = ipa;
  RE2::GlobalReplace(&marked, UnsupportedPhonemePattern(), kSpace);
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(marked);
  const absl::flat_hash_set<UChar32>& supported = SupportedPhonemes();
  std::string out;
  out.reserve(marked.size());
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    if (supported.contains(c)) {
      icu::UnicodeString(c).toUTF8String(out);
    } else {
      out += kSpace;
    }
    i += U16_LENGTH(c);
  }
  return out;
}

}  // namespace velkara::library

#ifndef VELKARA_LIBRARY_SPEECH_TTS_LOCAL_LIP_SYNC_H_
#define VELKARA_LIBRARY_SPEECH_TTS_LOCAL_LIP_SYNC_H_

// Reduces IPA text to the 52 lip-sync symbols sent with synthesised audio.
//
// Example:
//   TranslateToLipSyncPhonemes("həlˈoʊ");  // "həl oʊ"
//
// Thread-safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkara::library {

// Stress and length marks become a space, as does every code point outside the supported set; the
// result has exactly as many code points as `ipa`. Never fails.
std::string TranslateToLipSyncPhonemes(const std::string& ipa);

namespace lip_sync_internal {

inline constexpr char kSupportedPhonemes[] = " -,;:!?.aæɐɑbdðeəɛɚɜɝfɡhiɪᵻjklmnŋoɔprɹɾsʃtuʊvʌwxzʒʔθ";
// The one supported code point past U+07FF (ᵻ).
inline constexpr char32_t kSupportedPast07FF = 0x1D7B;

// The supported code points below U+0800, one bit each.
struct SupportedBelow0800 {
  std::uint64_t bits[32] = {};

  constexpr bool Has(char32_t c) const { return (bits[c >> 6] >> (c & 63)) & 1; }
};

constexpr SupportedBelow0800 MakeSupportedBelow0800() {
  SupportedBelow0800 set;
  for (std::size_t i = 0; kSupportedPhonemes[i] != '\0';) {
    const auto b = static_cast<unsigned char>(kSupportedPhonemes[i]);
    const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? b : b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(kSupportedPhonemes[i + k]) & 0x3F);
    }
    i += length;
    if (c < 0x800) {
      set.bits[c >> 6] |= std::uint64_t{1} << (c & 63);
    } else if (c != kSupportedPast07FF) {
      throw "a supported code point past U+07FF must be kSupportedPast07FF";
    }
  }
  return set;
}

inline constexpr SupportedBelow0800 kSupportedBelow0800 = MakeSupportedBelow0800();

// `NextLipSyncPhoneme` for a code point of three or four bytes, or ill-formed bytes.
std::string_view NextLongLipSyncPhoneme(std::string_view ipa, std::size_t& i);

}  // namespace lip_sync_internal

// The symbol that `TranslateToLipSyncPhonemes` makes of the code point starting at byte `i` of
// `ipa` (ill-formed bytes read as `DecodeUtf8WithReplacement` reads them), moving `i` past that
// code point: its own bytes when supported, else a space. `i` must be below `ipa.size()`. The
// result views `ipa` or a static string. Phoneme text is ASCII and IPA letters and marks of two
// bytes but for a few: those two forms are read here, in line, the rest out of line.
inline std::string_view NextLipSyncPhoneme(std::string_view ipa, std::size_t& i) {
  const std::size_t start = i;
  const auto b = static_cast<unsigned char>(ipa[start]);
  char32_t c;
  if (b < 0x80) {
    c = b;
    i = start + 1;
  } else if (b >= 0xC2 && b <= 0xDF && start + 1 < ipa.size() &&
             (static_cast<unsigned char>(ipa[start + 1]) & 0xC0) == 0x80) {
    c = (static_cast<char32_t>(b & 0x1F) << 6) |
        (static_cast<unsigned char>(ipa[start + 1]) & 0x3F);
    i = start + 2;
  } else {
    return lip_sync_internal::NextLongLipSyncPhoneme(ipa, i);
  }
  if (!lip_sync_internal::kSupportedBelow0800.Has(c)) return " ";
  return std::string_view(ipa.data() + start, i - start);
}

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_TTS_LOCAL_LIP_SYNC_H_

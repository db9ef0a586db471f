#include "library/speech/tts/local/lip_sync.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "unicode/utf8.h"

namespace velkara::library {
namespace lip_sync_internal {

std::string_view NextLongLipSyncPhoneme(std::string_view ipa, std::size_t& i) {
  // Read as `DecodeUtf8WithReplacement` reads. A supported code point is well-formed (U+FFFD is not
  // supported), so its own bytes are its encoding.
  const auto* s = reinterpret_cast<const std::uint8_t*>(ipa.data());
  const auto length = static_cast<std::int64_t>(ipa.size());
  const auto start = static_cast<std::int64_t>(i);
  std::int64_t next = start;
  UChar32 c;
  U8_NEXT_OR_FFFD(s, next, length, c);
  i = static_cast<std::size_t>(next);
  const bool supported = c < 0x800 ? kSupportedBelow0800.Has(static_cast<char32_t>(c))
                                   : static_cast<char32_t>(c) == kSupportedPast07FF;
  if (!supported) return " ";
  return std::string_view(ipa.data() + start, static_cast<std::size_t>(next - start));
}

}  // namespace lip_sync_internal

std::string TranslateToLipSyncPhonemes(const std::string& ipa) {
  // Each code point gives its own bytes or one space, so the result is never longer than `ipa`.
  // The stress and length marks (U+02C8, U+02CC, U+02D0) are outside the set.
  std::string out(ipa.size(), ' ');
  char* next = out.data();
  for (std::size_t i = 0; i < ipa.size();) {
    const std::string_view phoneme = NextLipSyncPhoneme(ipa, i);
    next = std::copy(phoneme.begin(), phoneme.end(), next);
  }
  out.resize(static_cast<std::size_t>(next - out.data()));
  return out;
}

}  // namespace velkara::library

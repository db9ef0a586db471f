#ifndef VELKARA_LIBRARY_SPEECH_TTS_LOCAL_UNICODE_STRINGS_H_
#define VELKARA_LIBRARY_SPEECH_TTS_LOCAL_UNICODE_STRINGS_H_

// Code-point helpers of the local synthesis pipeline.
//
// Example:
//   SplitStringByCodePoints("həloʊ", 1, 1);  // {"ə", "l", "o"}
//
// Thread-safety: pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace velkara::library {

// Cuts `text` into one UTF-8 string per code point (ill-formed bytes become U+FFFD) and drops
// `head` code points from the front and `tail` from the back. InvalidArgument for an empty text, a
// negative length or lengths longer than the text; Internal when nothing is left.
absl::StatusOr<std::vector<std::string>> SplitStringByCodePoints(const std::string& text, int head,
                                                                 int tail);

// The code points of `text`, each ill-formed byte sequence replaced by one U+FFFD as ICU's UTF-8
// conversion replaces it.
std::u32string DecodeUtf8WithReplacement(const std::string& text);

// Appends the UTF-8 encoding of `c`, a code point up to U+10FFFF, to `out`.
void AppendUtf8(char32_t c, std::string& out);

// True for the C0 control characters, DEL and the C1 control characters (U+0000 to U+001F and
// U+007F to U+009F), the line breaks and tabs among them included.
constexpr bool IsControlCharacter(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The code points of well-formed UTF-8 (up to U+10FFFF, no surrogates or overlong forms); no value
// when `text` is not well-formed.
std::optional<std::u32string> DecodeUtf8(const std::string& text);

// Reads the well-formed code point that starts at byte `i` of the `n` bytes at `s` into `c` and
// moves `i` past it; false, with `i` unchanged, when no well-formed code point starts there.
// `i` must be below `n`. What `DecodeUtf8` reads, one code point at a time.
inline bool NextUtf8CodePoint(const unsigned char* s, std::size_t n, std::size_t& i, char32_t& c) {
  const unsigned char b = s[i];
  std::size_t len;
  if (b < 0x80) {
    c = b;
    ++i;
    return true;
  } else if (b >= 0xC2 && b <= 0xDF) {
    c = b & 0x1F, len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    c = b & 0x0F, len = 3;
  } else if (b >= 0xF0 && b <= 0xF4) {
    c = b & 0x07, len = 4;
  } else {
    return false;
  }
  if (i + len > n) return false;
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return false;
    c = (c << 6) | (s[i + k] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not well-formed.
  if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
      (c >= 0xD800 && c <= 0xDFFF)) {
    return false;
  }
  i += len;
  return true;
}

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_TTS_LOCAL_UNICODE_STRINGS_H_

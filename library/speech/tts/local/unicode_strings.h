#ifndef VELKARA_LIBRARY_SPEECH_TTS_LOCAL_UNICODE_STRINGS_H_
#define VELKARA_LIBRARY_SPEECH_TTS_LOCAL_UNICODE_STRINGS_H_

// Code-point helpers of the local synthesis pipeline.
//
// Example:
//   SplitStringByCodePoints("həloʊ", 1, 1);  // {"ə", "l", "o"}
//
// Thread-safety: pure functions.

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

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_TTS_LOCAL_UNICODE_STRINGS_H_

#include "library/speech/tts/local/unicode_strings.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "unicode/unistr.h"

namespace velkara::library {

absl::StatusOr<std::vector<std::string>> SplitStringByCodePoints(const std::string& text, int head,
                                                                 int tail) {
  if (text.empty()) return absl::InvalidArgumentError("Empty string.");
  if (head < 0 || tail < 0) return absl::InvalidArgumentError("Negative wrap length.");

  const icu::UnicodeString decoded = icu::UnicodeString::fromUTF8(text);
  std::vector<std::string> code_points;
  code_points.reserve(static_cast<std::size_t>(decoded.countChar32()));
  for (int32_t i = 0; i < decoded.length();) {
    const UChar32 c = decoded.char32At(i);
    std::string utf8;
    icu::UnicodeString(c).toUTF8String(utf8);
    code_points.push_back(std::move(utf8));
    i += U16_LENGTH(c);
  }

  const std::size_t n = code_points.size();
  if (n < static_cast<std::size_t>(head) + static_cast<std::size_t>(tail)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Invalid wrap lengths: ", head, " + ", tail, " > ", n));
  }
  if (n == static_cast<std::size_t>(head) + static_cast<std::size_t>(tail)) {
    return absl::InternalError("After trimming, codepoints are empty.");
  }
  return std::vector<std::string>(code_points.begin() + head, code_points.end() - tail);
}

std::optional<std::u32string> DecodeUtf8(const std::string& text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = s[i];
    char32_t c;
    std::size_t len;
    if (b < 0x80) {
      c = b, len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      c = b & 0x1F, len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      c = b & 0x0F, len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      c = b & 0x07, len = 4;
    } else {
      return std::nullopt;
    }
    if (i + len > n) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not well-formed.
    if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF)) {
      return std::nullopt;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

}  // namespace velkara::library

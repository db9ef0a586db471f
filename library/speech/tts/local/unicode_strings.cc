#include "library/speech/tts/local/unicode_strings.h"

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "unicode/utf8.h"

namespace velkara::library {

absl::StatusOr<std::vector<std::string>> SplitStringByCodePoints(const std::string& text, int head,
                                                                 int tail) {
  if (text.empty()) return absl::InvalidArgumentError("Empty string.");
  if (head < 0 || tail < 0) return absl::InvalidArgumentError("Negative wrap length.");

  const std::u32string decoded = DecodeUtf8WithReplacement(text);
  const std::size_t n = decoded.size();
  if (n < static_cast<std::size_t>(head) + static_cast<std::size_t>(tail)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Invalid wrap lengths: ", head, " + ", tail, " > ", n));
  }
  if (n == static_cast<std::size_t>(head) + static_cast<std::size_t>(tail)) {
    return absl::InternalError("After trimming, codepoints are empty.");
  }
  std::vector<std::string> code_points;
  code_points.reserve(n - static_cast<std::size_t>(head) - static_cast<std::size_t>(tail));
  for (std::size_t i = static_cast<std::size_t>(head); i < n - static_cast<std::size_t>(tail);
       ++i) {
    AppendUtf8(decoded[i], code_points.emplace_back());
  }
  return code_points;
}

std::u32string DecodeUtf8WithReplacement(const std::string& text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int64_t length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, length, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

void AppendUtf8(char32_t c, std::string& out) {
  char bytes[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(c));
  out.append(bytes, static_cast<std::size_t>(length));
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

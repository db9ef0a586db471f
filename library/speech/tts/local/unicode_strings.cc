/*
 * UTF-8 helpers for the local synthesis pipeline. `SplitStringByCodePoints` and
 * `DecodeUtf8WithReplacement` both step with ICU's `U8_NEXT_OR_FFFD`, so they agree on where each
 * code point ends and on which byte runs become one U+FFFD. `AppendUtf8` encodes a single code
 * point, and `DecodeUtf8` uses the strict `NextUtf8CodePoint` from the header, giving up on the
 * whole text at its first ill-formed sequence.
 */
#include "library/speech/tts/local/unicode_strings.h"

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "unicode/utf8.h"

namespace velkara::library {
namespace {

// U+FFFD in UTF-8.
constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";

}  // namespace

absl::StatusOr<std::vector<std::string>> SplitStringByCodePoints(const std::string& text, int head,
                                                                 int tail) {
  if (text.empty()) return absl::InvalidArgumentError("Empty string.");
  if (head < 0 || tail < 0) return absl::InvalidArgumentError("Negative wrap length.");

  // Two passes over the bytes, counting and then cutting, with the code point boundaries and the
  // replacements of `DecodeUtf8WithReplacement`; a well-formed code point keeps its own bytes.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int64_t length = static_cast<std::int64_t>(text.size());
  std::size_t n = 0;
  // The first pass only counts. Each step advances `i` by at least one byte, so the loop ends, and
  // each ill-formed run counts as one code point.
  for (std::int64_t i = 0; i < length; ++n) {
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, length, c);
    (void)c;
  }
  // Both lengths are known to be non-negative here, and the sum of two ints cannot overflow a
  // size_t. Example: "həloʊ" has n = 5; with head 1 and tail 1, dropped = 2 and end = 4, which
  // keeps indices 1 to 3.
  const auto first = static_cast<std::size_t>(head);
  const auto dropped = static_cast<std::size_t>(head) + static_cast<std::size_t>(tail);
  if (n < dropped) {
    return absl::InvalidArgumentError(
        absl::StrCat("Invalid wrap lengths: ", head, " + ", tail, " > ", n));
  }
  // Lengths that consume exactly the whole text are not an argument error but an Internal one, as
  // the header documents.
  if (n == dropped) return absl::InternalError("After trimming, codepoints are empty.");
  const std::size_t end = n - static_cast<std::size_t>(tail);
  std::vector<std::string> code_points;
  code_points.reserve(end - first);
  std::size_t index = 0;
  // The pass stops at `end`, so the tail's bytes are never decoded.
  for (std::int64_t i = 0; index < end; ++index) {
    const std::int64_t start = i;
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, length, c);
    // The head's code points are decoded only to move `i` past them.
    if (index < first) continue;
    // A replaced run is emitted as the three replacement bytes, not its raw ill-formed bytes. A
    // well-formed U+FFFD in the input gives the same bytes either way.
    if (c == 0xFFFD) {
      code_points.emplace_back(kReplacementCharacter, sizeof(kReplacementCharacter) - 1);
    } else {
      code_points.emplace_back(text.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return code_points;
}

std::u32string DecodeUtf8WithReplacement(const std::string& text) {
  std::u32string out;
  // There are never more code points than bytes, so this is an upper bound.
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
  // The macro writes with no bounds check. `bytes` holds the longest form, so `c` must not exceed
  // U+10FFFF. Surrogate values are encoded as three bytes.
  U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(c));
  out.append(bytes, static_cast<std::size_t>(length));
}

std::optional<std::u32string> DecodeUtf8(const std::string& text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    char32_t c;
    // No partial result: one ill-formed sequence anywhere gives no value.
    if (!NextUtf8CodePoint(s, n, i, c)) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

}  // namespace velkara::library

#include "library/common/utf8.h"

#include <cstddef>

namespace velkara::library {
namespace {

// The UTF-8 sequence at the start of `s`: its length and whether it is well-formed (up to
// U+10FFFF, no surrogates or overlong forms). An ill-formed one is its maximal subpart, the
// longest start of a well-formed sequence (at least one byte), which is replaced as one U+FFFD.
struct Utf8Sequence {
  std::size_t length;
  bool well_formed;
};

Utf8Sequence NextSequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= s.size()) return {i, false};
    const unsigned char b = byte(i);
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return {i, false};
  }
  return {length, true};
}

}  // namespace

bool IsWellFormedUtf8(std::string_view text) {
  while (!text.empty()) {
    const Utf8Sequence sequence = NextSequence(text);
    if (!sequence.well_formed) return false;
    text.remove_prefix(sequence.length);
  }
  return true;
}

std::string ReplaceIllFormedUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  while (!text.empty()) {
    const Utf8Sequence sequence = NextSequence(text);
    if (sequence.well_formed) {
      out.append(text.substr(0, sequence.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    text.remove_prefix(sequence.length);
  }
  return out;
}

}  // namespace velkara::library

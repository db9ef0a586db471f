#include "library/core/text_processing/internal/sentence_rules.h"

#include <array>
#include <cstdint>

#include "library/core/text_processing/char_classes.h"

namespace velkara::internal {
namespace {

// The whole-word abbreviations of the abbreviation rule, lower-case.
constexpr std::array<std::string_view, 38> kAbbreviations = {
    "mr", "mrs", "ms",   "mx",   "dr",  "drs", "prof", "jr",  "sr",  "inc",   "vol", "no",  "st",
    "co", "maj", "blvd", "cir",  "ave", "mtn", "fwy",  "hwy", "jct", "expwy", "ctr", "gen", "rev",
    "lt", "hon", "sgt",  "capt", "al",  "fig", "esq",  "ltd", "col", "ft",    "apt", "ste"};
constexpr std::size_t kLongestAbbreviation = 5;

// A word of at most `kLongestAbbreviation` bytes as one number, its bytes from the most significant
// end. Words hold no zero byte, so different words give different numbers.
constexpr uint64_t PackWord(std::string_view word) {
  uint64_t packed = 0;
  for (const char c : word) packed = packed << 8 | static_cast<uint8_t>(c);
  return packed;
}

// Slots of the hash table of the packed abbreviations.
constexpr int kHashBits = 8;

constexpr std::size_t HashSlot(uint64_t packed, uint64_t multiplier) {
  return static_cast<std::size_t>((packed * multiplier) >> (64 - kHashBits));
}

// A multiplier under which no two abbreviations share a slot: the first odd multiple of the
// golden-ratio constant that has none, found when compiling.
constexpr uint64_t kHashMultiplier = [] {
  for (uint64_t odd = 1;; odd += 2) {
    const uint64_t multiplier = 0x9E3779B97F4A7C15u * odd;
    std::array<bool, std::size_t{1} << kHashBits> used{};
    bool collision = false;
    for (const std::string_view word : kAbbreviations) {
      const std::size_t slot = HashSlot(PackWord(word), multiplier);
      collision = collision || used[slot];
      used[slot] = true;
    }
    if (!collision) return multiplier;
  }
}();

// The packed abbreviations by slot; 0, which no word packs to, in the empty ones. Looking a word up
// is one multiplication and one comparison.
constexpr std::array<uint64_t, std::size_t{1} << kHashBits> kAbbreviationTable = [] {
  std::array<uint64_t, std::size_t{1} << kHashBits> table{};
  for (const std::string_view word : kAbbreviations) {
    table[HashSlot(PackWord(word), kHashMultiplier)] = PackWord(word);
  }
  return table;
}();

bool IsBoundaryBefore(std::string_view text, std::size_t position) {
  return position == 0 || !IsWordChar(text[position - 1]);
}

// For each byte: the lower-case byte for a word character, 0 for any other (so that the word before
// a full stop is found and packed in one pass over it).
constexpr std::array<uint8_t, 256> kLowerWordChar = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') table[c] = c;
    if (c >= 'A' && c <= 'Z') table[c] = static_cast<uint8_t>(c - 'A' + 'a');
  }
  return table;
}();

}  // namespace

bool EndsWithAbbreviation(std::string_view text) {
  const std::string_view t = TrimTrailingWhitespace(text);
  if (t.empty() || t.back() != '.') return false;
  const std::size_t dot = t.size() - 1;
  // The word before the full stop, packed from its last byte: a whole abbreviation must fill it.
  // The scan stops one byte past the longest abbreviation.
  uint64_t packed = 0;
  std::size_t length = 0;
  while (length < dot && length <= kLongestAbbreviation) {
    const uint8_t lower = kLowerWordChar[static_cast<uint8_t>(t[dot - 1 - length])];
    if (lower == 0) break;
    packed |= uint64_t{lower} << (8 * length);
    ++length;
  }
  if (length > 0 && length <= kLongestAbbreviation &&
      kAbbreviationTable[HashSlot(packed, kHashMultiplier)] == packed) {
    return true;
  }
  // A dotted sequence matches iff its last two letters do: 'x.y.' at a word start.
  return t.size() >= 4 && IsAsciiLetter(t[dot - 1]) && t[dot - 2] == '.' &&
         IsAsciiLetter(t[dot - 3]) && IsBoundaryBefore(t, dot - 3);
}

bool IsNumberedListStart(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (text.substr(i, 2) != "1.") return false;
  for (i += 2; i < text.size(); ++i) {
    if (text[i] != ' ') return false;
  }
  return true;
}

std::optional<NumberedListItem> FindNumberedListItem(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == ' ') --end;
  if (end < 3 || text[end - 1] != '.') return std::nullopt;
  const auto precedes_marker = [](char c) {
    return !IsWordChar(c) && std::string_view(".,:;*/+-").find(c) == std::string_view::npos;
  };
  if (end >= 4 && text.substr(end - 3, 2) == "10" && precedes_marker(text[end - 4])) {
    return NumberedListItem{end - 4, 10};
  }
  const char digit = text[end - 2];
  if (digit >= '2' && digit <= '9' && precedes_marker(text[end - 3])) {
    return NumberedListItem{end - 3, digit - '0'};
  }
  return std::nullopt;
}

bool StartsWithSpaceFollowedByLetter(std::string_view text) {
  return text.size() >= 2 && IsWhitespace(text[0]) && IsAsciiLetter(text[1]) &&
         (text.size() == 2 || text[2] != '.');
}

bool NormalizedLengthAtMost(std::string_view text, std::size_t limit) {
  // Normalising never lengthens a text.
  if (text.size() <= limit) return true;
  text = TrimTrailingWhitespace(TrimLeadingWhitespace(text));
  std::size_t length = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A run of white space counts once, at its last character.
    if (IsWhitespace(text[i]) && i + 1 < text.size() && IsWhitespace(text[i + 1])) continue;
    if (++length > limit) return false;
  }
  return true;
}

}  // namespace velkara::internal

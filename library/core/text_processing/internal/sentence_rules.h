#ifndef VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_SENTENCE_RULES_H_
#define VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_SENTENCE_RULES_H_

// The text tests by which `SentenceStream` decides where a sentence ends. Each answers exactly as a
// search with the ECMAScript regular expression quoted beside it (case-insensitive where noted,
// word characters and white space in the ASCII sense), but looks only at the few bytes at the start
// or end of the text that can take part in a match, so that the cost of a test does not grow with
// the text gathered.
//
// Thread-safety: every function is thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velkara::internal {

// The bytes ";:,.!?" as a table.
inline constexpr std::array<bool, 256> kIsEndOfSentence = [] {
  std::array<bool, 256> table{};
  for (const char c : std::string_view(";:,.!?")) table[static_cast<uint8_t>(c)] = true;
  return table;
}();

// True iff `c` is one of ";:,.!?".
inline bool IsEndOfSentence(char c) { return kIsEndOfSentence[static_cast<uint8_t>(c)]; }

// Case-insensitive
// "\b(mrs?|ms|mx|drs?|prof|jr|sr|inc|vol|no|st|co|maj|blvd|cir|ave|mtn|fwy|hwy|jct|expwy|ctr|gen|rev|
// lt|hon|sgt|capt|al|fig|esq|ltd|col|ft|apt|ste|[a-z](\.[a-z])+)\.\s*$": the text ends with a known
// abbreviation or a dotted letter sequence ('e.g.', 'U.S.'), its full stop and optional white
// space.
bool EndsWithAbbreviation(std::string_view text);

// "^ *\b(1)\. *$": the whole text is the marker of the first item of a numbered list.
bool IsNumberedListStart(std::string_view text);

// A match of "[^\w.,:;*/+-](2|3|4|5|6|7|8|9|10)\. *$".
struct NumberedListItem {
  // Where the match starts: the byte before the number.
  std::size_t position = 0;
  int32_t number = 0;
};

// The marker of list item 2 to 10 that ends the text, if any.
std::optional<NumberedListItem> FindNumberedListItem(std::string_view text);

// Case-insensitive "^\s[A-Z](?!\.)": white space, then a letter not followed by a full stop.
bool StartsWithSpaceFollowedByLetter(std::string_view text);

// True iff `text` has at most `limit` characters once lower-cased, trimmed and with every inner run
// of white space reduced to one character. Looks at no more of the text than that needs.
bool NormalizedLengthAtMost(std::string_view text, std::size_t limit);

}  // namespace velkara::internal

#endif  // VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_SENTENCE_RULES_H_

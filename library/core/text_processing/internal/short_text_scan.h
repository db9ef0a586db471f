#ifndef VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_SHORT_TEXT_SCAN_H_
#define VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_SHORT_TEXT_SCAN_H_

// Finds the bytes of a small set in a short string (a token of an LLM answer) with a few vector
// instructions and no branch that depends on the text. A byte-by-byte loop over a token of a few
// bytes costs little per byte but mispredicts its exit on nearly every token, and each filter of a
// chain scans every token once, so the loop exit was most of a filter's time.
//
// Example:
//   static const ByteSet kBrackets("([{<*");
//   if (std::optional<ShortText> text = ShortText::Of(chunk)) {
//     if (text->Matches(kBrackets) == 0) ...  // No bracket in the chunk.
//   }
//
// Thread-safety: every function is thread-safe; a `ByteSet` is immutable.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velkara::internal {

// The longest text that `ShortTextMatches` examines.
inline constexpr std::size_t kShortTextLength = 16;

// A set of at most 16 distinct bytes.
class ByteSet {
 public:
  // The bytes of `bytes`, which must be at most 16.
  explicit ByteSet(std::string_view bytes) {
    uint8_t low = 0xFF;
    uint8_t high = 0;
    for (const char c : bytes) {
      if (size_ == kShortTextLength) break;
#if defined(__SSE2__)
      each_[size_] = _mm_set1_epi8(c);
#endif
      low = std::min(low, static_cast<uint8_t>(c));
      high = std::max(high, static_cast<uint8_t>(c));
      ++size_;
    }
    // Most of a text is lower-case letters: when they all lie outside the range of the set's
    // bytes, one test of that range rules out most texts at once.
    range_first_ = size_ >= 2 && (high < 'a' || low > 'z');
#if defined(__SSE2__)
    low_ = _mm_set1_epi8(static_cast<char>(low));
    span_ = _mm_set1_epi8(static_cast<char>(high - low));
#endif
  }

  std::size_t size() const { return size_; }

  // True iff a text is to be tested against the range of the bytes before the bytes themselves.
  bool range_first() const { return range_first_; }

#if defined(__SSE2__)
  // The i-th byte in every lane.
  __m128i each(std::size_t i) const { return each_[i]; }

  // In every lane: the lowest byte, and the highest less the lowest.
  __m128i low() const { return low_; }
  __m128i span() const { return span_; }
#endif

 private:
#if defined(__SSE2__)
  __m128i each_[kShortTextLength];
  __m128i low_;
  __m128i span_;
#endif
  std::size_t size_ = 0;
  bool range_first_ = false;
};

// The bytes of a string of at most `kShortTextLength` bytes, loaded at once to be classified.
class ShortText {
 public:
  // Nothing for a longer string (or where vector instructions are missing): the caller then looks
  // at it byte by byte.
  static std::optional<ShortText> Of(const std::string& text) {
#if defined(__SSE2__) && defined(__GLIBCXX__)
    const std::size_t n = text.size();
    // A libstdc++ string's buffer holds capacity() + 1 bytes, so with a capacity of at least 15 the 16 bytes
    // from data() can be read whatever the size; the bytes past the end are masked off.
    if (n > kShortTextLength || text.capacity() + 1 < kShortTextLength) return std::nullopt;
    ShortText loaded;
    std::memcpy(&loaded.bytes_, text.data(), sizeof(loaded.bytes_));
    loaded.in_text_ = (uint32_t{1} << n) - 1;
    return loaded;
#else
    (void)text;
    return std::nullopt;
#endif
  }

  // Bit i is set iff byte i of the text is in `set`.
  uint32_t Matches(const ByteSet& set) const {
#if defined(__SSE2__)
    // One comparison per byte of the set, without a loop: a loop over the few bytes of a set costs
    // more in its own counting and exit than in the comparisons, on every chunk of every filter.
    if (set.range_first()) {
      // A byte is in the range iff its distance above the lowest byte, wrapping below it, is at
      // most the span.
      const __m128i above_low = _mm_sub_epi8(bytes_, set.low());
      const __m128i in_range = _mm_cmpeq_epi8(_mm_min_epu8(above_low, set.span()), above_low);
      if ((static_cast<uint32_t>(_mm_movemask_epi8(in_range)) & in_text_) == 0) return 0;
    }
    __m128i found = _mm_setzero_si128();
    switch (set.size()) {
      case 16:
        found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes_, set.each(15)));
        [[fallthrough]];
      case 15:
        found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes_, set.each(14)));
        [[fallthrough]];
      case 14:
        found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes_, set.each(13)));
        [[fallthrough]];
      case 13:
        found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes_, set.each(12)));
        [[fallthrough]];
      case 12:
        found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes_, set.each(11)));
        [[fallthrough]];
      case 11:
        found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes_, set.each(10)));
        [[fallthrough]];
      case 10:
        found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes_, set.each(9)));
        [[fallthrough]];
      case 9:
        found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes_, set.each(8)));
        [[fallthrough]];
      case 8:
        found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes_, set.each(7)));
        [[fallthrough]];
      case 7:
        found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes_, set.each(6)));
        [[fallthrough]];
      case 6:
        found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes_, set.each(5)));
        [[fallthrough]];
      case 5:
        found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes_, set.each(4)));
        [[fallthrough]];
      case 4:
        found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes_, set.each(3)));
        [[fallthrough]];
      case 3:
        found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes_, set.each(2)));
        [[fallthrough]];
      case 2:
        found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes_, set.each(1)));
        [[fallthrough]];
      case 1:
        found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes_, set.each(0)));
        [[fallthrough]];
      default:
        break;
    }
    return static_cast<uint32_t>(_mm_movemask_epi8(found)) & in_text_;
#else
    (void)set;
    return 0;  // Never made.
#endif
  }

  // Bit i is set iff byte i of the text is `byte`: `Matches` for a set of one byte, without the
  // set.
  uint32_t Matches(char byte) const {
#if defined(__SSE2__)
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes_, _mm_set1_epi8(byte)))) &
           in_text_;
#else
    (void)byte;
    return 0;  // Never made.
#endif
  }

  // Bit i is set iff byte i of the text is 0x80 or above.
  uint32_t NonAscii() const {
#if defined(__SSE2__)
    return static_cast<uint32_t>(_mm_movemask_epi8(bytes_)) & in_text_;
#else
    return 0;  // Never made.
#endif
  }

 private:
#if defined(__SSE2__)
  __m128i bytes_;
#endif
  uint32_t in_text_ = 0;
};

}  // namespace velkara::internal

#endif  // VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_SHORT_TEXT_SCAN_H_

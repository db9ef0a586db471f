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
    for (const char c : bytes) {
      if (size_ == kShortTextLength) break;
#if defined(__SSE2__)
      each_[size_] = _mm_set1_epi8(c);
#endif
      ++size_;
    }
  }

  std::size_t size() const { return size_; }

#if defined(__SSE2__)
  // The i-th byte in every lane.
  __m128i each(std::size_t i) const { return each_[i]; }
#endif

 private:
#if defined(__SSE2__)
  __m128i each_[kShortTextLength];
#endif
  std::size_t size_ = 0;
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
    __m128i found = _mm_setzero_si128();
    for (std::size_t i = 0; i < set.size(); ++i) {
      found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes_, set.each(i)));
    }
    return static_cast<uint32_t>(_mm_movemask_epi8(found)) & in_text_;
#else
    (void)set;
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

#include "library/common/text/prompts/internal/text_wrap.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/common/text/prompts/internal/template_values.h"
#include "unicode/uchar.h"
#include "unicode/utf8.h"

namespace velkara::library::template_internal {
namespace {

// What `textwrap` asks of one character.
enum CharClass : uint8_t {
  kWrapSpace = 1 << 0,  // textwrap's own whitespace: "\t\n\v\f\r " and nothing else
  kWord = 1 << 1,       // Python's `\w`: letters, numbers and "_"
  kLetter = 1 << 2,     // Python's `[^\d\W]`: `\w` except decimal digits
  kWordPunct = 1 << 3,  // `[\w!"'&.,?]`, what may precede an em-dash
  kPySpace = 1 << 4,    // what `str.strip()` removes
  kHyphen = 1 << 5,
};

bool IsPythonSpace(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

uint8_t Classify(UChar32 c) {
  if (c < 0) return 0;  // a byte that is no UTF-8 character
  uint8_t out = 0;
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') out |= kWrapSpace;
  if (IsPythonSpace(c)) out |= kPySpace;
  if (c == '-') out |= kHyphen;
  const auto numeric = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
  const bool alpha = (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0;
  if (alpha || numeric != U_NT_NONE || c == '_') {
    out |= kWord | kWordPunct;
    if (numeric != U_NT_DECIMAL) out |= kLetter;
  }
  if (c == '!' || c == '"' || c == '\'' || c == '&' || c == '.' || c == ',' || c == '?') {
    out |= kWordPunct;
  }
  return out;
}

// `Classify` of each ASCII character, looked up without ICU.
const std::array<uint8_t, 128> kAsciiClasses = [] {
  std::array<uint8_t, 128> classes = {};
  for (UChar32 c = 0; c < 128; ++c) classes[c] = Classify(c);
  return classes;
}();

// One paragraph as characters: where each starts in the text, and what it is.
class Characters {
 public:
  explicit Characters(std::string_view text) : text_(text) {
    // A stray continuation byte belongs to the character before it (or to the first one).
    for (size_t i = 0; i < text.size(); ++i) {
      if (i == 0 || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets_.push_back(i);
    }
    offsets_.push_back(text.size());
    classes_.resize(size());
    for (size_t k = 0; k < size(); ++k) {
      int32_t i = static_cast<int32_t>(offsets_[k]);
      const int32_t end = static_cast<int32_t>(offsets_[k + 1]);
      if (const auto byte = static_cast<unsigned char>(text[i]); byte < 0x80 && end == i + 1) {
        classes_[k] = kAsciiClasses[byte];
        continue;
      }
      UChar32 c = 0;
      U8_NEXT(text.data(), i, end, c);
      classes_[k] = Classify(i == end ? c : -1);
    }
  }

  size_t size() const { return offsets_.size() - 1; }
  // Whether the character at `k` (any index; outside the text nothing holds) has `what`.
  bool Is(int64_t k, uint8_t what) const {
    return k >= 0 && k < static_cast<int64_t>(size()) && (classes_[k] & what) != 0;
  }
  // Characters [begin, end) as text.
  std::string_view Slice(size_t begin, size_t end) const {
    return text_.substr(offsets_[begin], offsets_[end] - offsets_[begin]);
  }

 private:
  std::string_view text_;
  std::vector<size_t> offsets_;
  std::vector<uint8_t> classes_;
};

using Chunk = std::pair<size_t, size_t>;  // characters [first, second)

// End of the run of characters with (or, if `without`, without) `what` starting at each index (the
// index itself if none).
std::vector<size_t> RunEnds(const Characters& chars, uint8_t what, bool without = false) {
  std::vector<size_t> ends(chars.size() + 1, chars.size());
  for (size_t k = chars.size(); k-- > 0;) ends[k] = chars.Is(k, what) != without ? ends[k + 1] : k;
  return ends;
}

// textwrap's chunks: runs of whitespace and words. Without `break_on_hyphens` a word is a run of
// anything else; with it, words also end
// - after a hyphen inside a hyphenated word: two letters (or letter, hyphen, letter) before the
//   hyphen, a letter and then a letter (or hyphen and letter) after it;
// - before an em-dash (two or more hyphens after a word or punctuation character, followed by a
//   word character), which is a chunk of its own.
// These are the matches of textwrap's `wordsep_re`, each found at the position where the previous
// one ended, its look-behinds reaching into earlier chunks as the pattern's do.
std::vector<Chunk> SplitChunks(const Characters& chars, bool break_on_hyphens) {
  const size_t n = chars.size();
  const std::vector<size_t> space_end = RunEnds(chars, kWrapSpace);
  const std::vector<size_t> word_ends = RunEnds(chars, kWrapSpace, /*without=*/true);
  const std::vector<size_t> dash_end = RunEnds(chars, kHyphen);
  auto letter = [&](int64_t k) { return chars.Is(k, kLetter); };
  auto hyphen = [&](int64_t k) { return chars.Is(k, kHyphen); };
  // An em-dash starts at `k`: a word or punctuation character before, a word character after.
  auto em_dash_at = [&](size_t k) {
    return chars.Is(static_cast<int64_t>(k) - 1, kWordPunct) && dash_end[k] >= k + 2 &&
           chars.Is(dash_end[k], kWord);
  };
  std::vector<Chunk> chunks;
  size_t p = 0;
  while (p < n) {
    size_t end = space_end[p];
    if (end == p) {  // not whitespace
      const size_t word_end = word_ends[p];
      if (!break_on_hyphens) {
        end = word_end;
      } else if (em_dash_at(p)) {
        end = dash_end[p];
      } else {
        // The shortest word that ends at one of the three places.
        for (int64_t k = p + 1;; ++k) {
          if (hyphen(k) &&
              ((letter(k - 2) && letter(k - 1)) ||
               (letter(k - 3) && hyphen(k - 2) && letter(k - 1))) &&
              letter(k + 1) && (letter(k + 2) || (hyphen(k + 2) && letter(k + 3)))) {
            end = k + 1;
            break;
          }
          if (static_cast<size_t>(k) == word_end || em_dash_at(k)) {
            end = k;
            break;
          }
        }
      }
    }
    chunks.emplace_back(p, end);
    p = end;
  }
  return chunks;
}

// textwrap's `_wrap_chunks` with `drop_whitespace` and no indents: fills each line with whole
// chunks while they fit, breaks a chunk longer than `width` (after its last hyphen within reach,
// with `break_on_hyphens`), and drops whitespace at line starts (but the first) and line ends.
// Chunks of one line are adjacent in the text, so a line is the span from its first to its last.
void WrapChunks(const Characters& chars, std::vector<Chunk>& chunks, size_t width,
                bool break_long_words, bool break_on_hyphens,
                std::vector<std::string_view>& lines) {
  const std::vector<size_t> space_end = RunEnds(chars, kPySpace);
  const std::vector<size_t> dash_end = RunEnds(chars, kHyphen);
  // Python's `chunk.strip() == ''`.
  auto blank = [&](const Chunk& c) { return space_end[c.first] >= c.second; };
  auto length = [](const Chunk& c) { return c.second - c.first; };
  const size_t lines_before = lines.size();
  size_t next = 0;  // the first chunk not placed yet (its front may have been placed)
  while (next < chunks.size()) {
    if (lines.size() > lines_before && blank(chunks[next])) ++next;
    size_t pieces = 0, current_length = 0;
    size_t line_begin = next < chunks.size() ? chunks[next].first : 0;
    Chunk last = {line_begin, line_begin};
    while (next < chunks.size() && current_length + length(chunks[next]) <= width) {
      current_length += length(chunks[next]);
      last = chunks[next++];
      ++pieces;
    }
    if (next < chunks.size() && length(chunks[next]) > width) {
      Chunk& chunk = chunks[next];
      if (break_long_words) {
        const size_t room = width - current_length;
        size_t take = room;
        if (break_on_hyphens) {
          // After the last hyphen within reach, if something other than hyphens comes before it.
          for (size_t h = room; h-- > 1;) {
            if (!chars.Is(chunk.first + h, kHyphen)) continue;
            if (dash_end[chunk.first] < chunk.first + h) take = h + 1;
            break;
          }
        }
        last = {chunk.first, chunk.first + take};
        chunk.first += take;
        ++pieces;
      } else if (pieces == 0) {
        last = chunks[next++];
        ++pieces;
      }
    }
    if (pieces > 0 && blank(last)) {
      --pieces;
      last.second = last.first;
    }
    if (pieces > 0) lines.push_back(chars.Slice(line_begin, last.second));
  }
}

// The line ending at `s[i]`, if one: its length in bytes.
size_t LineBreakAt(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  const unsigned char c = byte(i);
  if (c == '\r') return byte(i + 1) == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) return 1;
  if (c == 0xC2 && byte(i + 1) == 0x85) return 2;
  if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) return 3;
  return 0;
}

}  // namespace

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t begin = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t line_break = LineBreakAt(text, i);
    if (line_break == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(begin, i - begin));
    i += line_break;
    begin = i;
  }
  if (begin < text.size()) lines.push_back(text.substr(begin));
  return lines;
}

std::string WordWrapText(std::string_view text, int64_t width, bool break_long_words,
                         bool break_on_hyphens, std::string_view wrapstring) {
  std::string out;
  bool first = true;
  std::vector<std::string_view> lines;
  for (std::string_view paragraph : SplitLines(text)) {
    const Characters chars(paragraph);
    std::vector<Chunk> chunks = SplitChunks(chars, break_on_hyphens);
    lines.clear();
    WrapChunks(chars, chunks, static_cast<size_t>(width), break_long_words, break_on_hyphens,
               lines);
    // Paragraphs are joined as their lines are; an empty one still takes its separator.
    for (size_t i = 0; i < lines.size() || (i == 0 && !first); ++i) {
      const std::string_view line = i < lines.size() ? lines[i] : std::string_view();
      CheckStringSize(out.size() + wrapstring.size() + line.size());
      if (i > 0 || !first) out += wrapstring;
      out += line;
    }
    first = false;
  }
  return out;
}

}  // namespace velkara::library::template_internal

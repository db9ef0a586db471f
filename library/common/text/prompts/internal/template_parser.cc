/*
 * Compiles template source into a tree of nodes and expressions. `ParseTemplate` normalizes line
 * ends, then a `Parser` pulls tokens from a `Lexer` on demand and builds the tree by recursive
 * descent, one precedence level per method. The lexer switches between a text state and a tag
 * state. It handles whitespace control (`-`, `+`), comments and raw blocks itself, so the parser
 * sees only text, tag delimiters, the tokens inside tags and the end. Both sides buffer tokens in
 * fixed four-slot `TokenQueue`s. Every error is thrown as `std::runtime_error` with the source
 * position, and the parser also caps nesting depth and the number of operators in one tag.
 */
#include "library/common/text/prompts/internal/template_parser.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "library/common/text/prompts/internal/big_integer.h"
#include "library/common/text/prompts/internal/template_syntax.h"
#include "library/common/text/prompts/internal/template_values.h"
#include "unicode/uchar.h"
#include "unicode/utf8.h"

namespace velkara::library::template_internal {
namespace {

using BinaryOp = BinaryOpExpr::Op;
using UnaryOp = UnaryOpExpr::Op;

// `kVarBegin` and `kBlockBegin` move the lexer into a tag and the matching end kinds move it back
// out. Once `kEnd` is reached it is returned on every later request.
enum class Tok {
  kData,        // template text
  kVarBegin,    // {{
  kVarEnd,      // }}
  kBlockBegin,  // {%
  kBlockEnd,    // %}
  kName,
  kString,
  kInteger,
  kFloat,
  kOperator,
  kEnd,  // end of the template
};

// Names, operators and template text view the source; a string literal holds its decoded value.
struct Token {
  Token() = default;
  // `text` must view memory that outlives the token; every caller here passes a view of the
  // lexer's source string.
  Token(Tok type, size_t pos, std::string_view text = {}) : type(type), pos(pos), text(text) {}

  Tok type = Tok::kEnd;
  size_t pos = 0;
  std::string_view text;    // template text, name or operator
  std::string string;       // the value of a string literal
  // Filled only for `kInteger`; a `Value` lets a literal wider than 64 bits be held as a big int.
  Value integer = Value();  // an int or a big int
  // Filled only for `kFloat`, converted by `strtod` after the `_` separators are removed.
  double number = 0;
};

// Python's `\s` for ASCII text.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// ASCII only; `NameCharLength` handles bytes at or above 0x80.
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }

// The bytes of the name character at `s[k]` (one that may start a name when `start`), or 0: ASCII
// letters, digits and `_`, and the other characters Python allows in identifiers (Unicode's
// XID_Start and XID_Continue).
size_t NameCharLength(std::string_view s, size_t k, bool start) {
  // ASCII bytes are classified directly, so the common case never decodes UTF-8.
  const unsigned char c = static_cast<unsigned char>(s[k]);
  if (c < 0x80) return (start ? IsNameStart(s[k]) : IsNameChar(s[k])) ? 1 : 0;
  int32_t i = static_cast<int32_t>(k);
  UChar32 cp;
  // `U8_NEXT` advances `i` past the whole sequence and yields a negative `cp` for malformed bytes,
  // which is refused below. A two-byte letter such as U+00E9 returns 2.
  U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), cp);
  if (cp < 0 || !u_hasBinaryProperty(cp, start ? UCHAR_XID_START : UCHAR_XID_CONTINUE)) return 0;
  return static_cast<size_t>(i) - k;
}

[[noreturn]] void FailAt(const std::string& source, const std::string& message, size_t pos) {
  // Every lexing and parsing error goes through here, so each message ends with what
  // `ErrorLocation` builds for the position.
  throw std::runtime_error(message + ErrorLocation(source, pos));
}

// Returns the value of a hex digit, or -1. It also serves binary and octal digits, which callers
// check against the base.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A queue of the few tokens read ahead. Its slots are fixed: a reference to a queued token stays
// valid until that token is taken.
class TokenQueue {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // Index 0 is the oldest queued token; callers keep `k` below `size()`.
  const Token& operator[](size_t k) const { return slots_[(head_ + k) % kSlots]; }
  void Push(Token token) {
    // Overflow means a caller read further ahead than the slot count allows, so it is a logic
    // error rather than a template error.
    if (size_ == kSlots) throw std::logic_error("Token queue overflow");
    slots_[(head_ + size_++) % kSlots] = std::move(token);
  }
  Token Pop() {
    // No other slot moves, so references to the other queued tokens stay valid.
    Token token = std::move(slots_[head_]);
    head_ = (head_ + 1) % kSlots;
    --size_;
    return token;
  }

 private:
  // The parser looks two tokens ahead; one step of the lexer finds at most two.
  static constexpr size_t kSlots = 4;
  std::array<Token, kSlots> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// Splits the template into text, tag delimiters and the tokens inside tags, one token at a time
// as the parser asks for them: what is held at once is bounded by the longest token, not by the
// template, so the work and memory of a compile grow with the text alone.
class Lexer {
 public:
  // Keeps only a reference to the source, which must outlive the lexer.
  explicit Lexer(const std::string& source) : s_(source) {}

  // The next token; after the last one, `Tok::kEnd` again and again.
  Token Lex() {
    while (pending_.empty()) Step();
    // A comment tag with no text before it pushes nothing, so the loop may step more than once
    // before a token is ready.
    return pending_.Pop();
  }

 private:
  enum class State { kText, kTag, kDone };

  // Finds the next tokens: the text up to the next tag and that tag's opening, or one token of
  // the tag being read.
  void Step() {
    switch (state_) {
      case State::kText:
        StepText();
        return;
      case State::kTag:
        StepTag();
        return;
      case State::kDone:
        Push({Tok::kEnd, s_.size()});
        return;
    }
  }

  void StepText() {
    const size_t n = s_.size();
    const size_t i = i_;
    const size_t open = FindTagOpen(i);
    std::string_view data =
        std::string_view(s_).substr(i, (open == std::string::npos ? n : open) - i);
    // Applies the `-` of the previous closing delimiter. For example, `x -%}\n  y` leaves the
    // following text as `y`.
    if (lstrip_next_) {
      size_t k = 0;
      while (k < data.size() && IsSpace(data[k])) ++k;
      data.remove_prefix(k);
      lstrip_next_ = false;
    }
    if (open == std::string::npos) {
      PushData(data, i);
      Push({Tok::kEnd, n});
      state_ = State::kDone;
      return;
    }
    // `open + 1` is in range because `FindTagOpen` only returns a `{` that is followed by `{`, `%`
    // or `#`.
    const char kind = s_[open + 1];
    size_t j = open + 2;
    // `{{-`, `{%-` and `{#-` trim the trailing whitespace of the text before them. `+` is consumed
    // only after `{%` and `{#`. After `{{` it is left in place and lexed as a unary plus.
    const bool strip_before = j < n && s_[j] == '-';
    if (strip_before || (kind != '{' && j < n && s_[j] == '+')) ++j;
    if (strip_before) {
      while (!data.empty() && IsSpace(data.back())) data.remove_suffix(1);
    }
    // The text before the tag is pushed only when it is non-empty; a comment yields no token of
    // its own.
    PushData(data, i);
    if (kind == '#') {
      // Comments do not nest and may hold anything, including `{{`; each ends at the first `#}`.
      const size_t close = s_.find("#}", j);
      if (close == std::string::npos) FailAt(s_, "Missing end of comment tag", open);
      // `close > j` stops the opening `-` of `{#-#}` from also counting as the closing one.
      lstrip_next_ = close > j && s_[close - 1] == '-';
      i_ = close + 2;
    } else if (kind == '%' && LexRaw(j, open)) {
      // Raw text pushed.
    } else {
      // From here `closer_` and an empty `brackets_` decide where the tag ends.
      Push({kind == '{' ? Tok::kVarBegin : Tok::kBlockBegin, open});
      state_ = State::kTag;
      i_ = j;
      tag_open_ = open;
      closer_ = kind == '{' ? "}}" : "%}";
      brackets_.clear();
    }
  }

  void Push(Token token) {
    // Recorded for `LexNumber`, which reads a number after `.` as an index.
    last_was_dot_ = token.type == Tok::kOperator && token.text == ".";
    pending_.Push(std::move(token));
  }

  size_t FindTagOpen(size_t from) const {
    // A `{` that starts no tag is ordinary text. In `a{b{{x}}` the search passes index 1 and
    // returns 3.
    for (size_t k = s_.find('{', from); k != std::string::npos; k = s_.find('{', k + 1)) {
      if (k + 1 < s_.size() && (s_[k + 1] == '{' || s_[k + 1] == '%' || s_[k + 1] == '#')) return k;
    }
    return std::string::npos;
  }

  void PushData(std::string_view data, size_t pos) {
    if (!data.empty()) Push({Tok::kData, pos, data});
  }

  size_t SkipSpaces(size_t k) const {
    while (k < s_.size() && IsSpace(s_[k])) ++k;
    return k;
  }

  // Matches whole words only: in `rawx` the next character continues the name, so it is not `raw`.
  bool WordAt(size_t k, std::string_view word) const {
    return s_.compare(k, word.size(), word) == 0 &&
           (k + word.size() >= s_.size() || NameCharLength(s_, k + word.size(), false) == 0);
  }

  // At `k`: optional `-` or `+`, then `%}`. Returns the position after it, or npos; `strip` tells
  // whether `-` was given.
  size_t BlockCloseAt(size_t k, bool* strip) const {
    *strip = k < s_.size() && s_[k] == '-';
    if (*strip || (k < s_.size() && s_[k] == '+')) ++k;
    return s_.compare(k, 2, "%}") == 0 ? k + 2 : std::string::npos;
  }

  // `{% raw %}...{% endraw %}` starting with the keyword at `j`: its text becomes template text
  // as it stands. Returns false if the tag is not `raw`.
  bool LexRaw(size_t j, size_t open) {
    // Called for every `{%` tag; returning false lets the tag be lexed as usual.
    size_t k = SkipSpaces(j);
    if (!WordAt(k, "raw")) return false;
    bool strip_inside = false;
    // A `-` before the raw tag's own `%}` sets `strip_inside`, which trims the start of the raw
    // text.
    const size_t body = BlockCloseAt(SkipSpaces(k + 3), &strip_inside);
    if (body == std::string::npos) return false;  // the parser reports it
    // Each later `{%` is tried in turn; a `{% endraw` without a proper `%}` is skipped and the
    // search goes on. `{% raw %}{{ x }}{% endraw %}` yields the text `{{ x }}` unchanged.
    for (size_t p = s_.find("{%", body); p != std::string::npos; p = s_.find("{%", p + 1)) {
      size_t q = p + 2;
      const bool strip_end = q < s_.size() && s_[q] == '-';
      if (strip_end || (q < s_.size() && s_[q] == '+')) ++q;
      q = SkipSpaces(q);
      if (!WordAt(q, "endraw")) continue;
      bool strip_after = false;
      const size_t after = BlockCloseAt(SkipSpaces(q + 6), &strip_after);
      if (after == std::string::npos) continue;
      // The raw text is a view of the source from the end of the raw tag to the `{%` of `endraw`.
      // It is then trimmed by the `-` marks on either side.
      std::string_view text = std::string_view(s_).substr(body, p - body);
      if (strip_inside) {
        size_t m = 0;
        while (m < text.size() && IsSpace(text[m])) ++m;
        text.remove_prefix(m);
      }
      if (strip_end) {
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
      }
      PushData(text, body);
      // The `-` before the `%}` of `endraw` trims the text that follows, as with any other tag.
      lstrip_next_ = strip_after;
      i_ = after;
      return true;
    }
    // Reached only when no well-formed `endraw` follows; the error points at the raw tag's `{`.
    FailAt(s_, "Missing end of raw directive", open);
  }

  // One token of the tag being read, or its closing delimiter.
  void StepTag() {
    const size_t n = s_.size();
    // Whitespace between tokens is skipped. Reaching the end of the source inside a tag reports
    // the position where the tag opened.
    const size_t j = SkipSpaces(i_);
    if (j >= n) FailAt(s_, "Unexpected end of template: the tag is not closed", tag_open_);
    // The closer counts only when no bracket is open. In `{{ {'a': {'b': 1}} }}`, the inner `}}`
    // closes the two dict braces and the final `}}` ends the tag.
    if (brackets_.empty()) {
      size_t k = j;
      // A `-` that is not followed by the closer is not consumed here, because `k` is local. It
      // falls through and becomes the minus operator.
      const bool strip_after = s_[k] == '-';
      if (strip_after || (s_[k] == '+' && closer_ == "%}")) ++k;
      if (s_.compare(k, 2, closer_) == 0) {
        Push({closer_ == "}}" ? Tok::kVarEnd : Tok::kBlockEnd, j});
        lstrip_next_ = strip_after;
        i_ = k + 2;
        state_ = State::kText;
        return;
      }
    }
    const char c = s_[j];
    // Every name, keywords such as `if` and `in` included, becomes `kName`; the parser tells
    // keywords apart by their text.
    if (const size_t first = NameCharLength(s_, j, true); first > 0) {
      size_t k = j + first;
      while (k < n) {
        const size_t next = NameCharLength(s_, k, false);
        if (next == 0) break;
        k += next;
      }
      Push({Tok::kName, j, std::string_view(s_).substr(j, k - j)});
      i_ = k;
    } else if (IsDigit(c)) {
      i_ = LexNumber(j);
    } else if (c == '\'' || c == '"') {
      i_ = LexString(j);
    } else {
      // Any match sets the length to 2, so `**` is one operator token while a lone `*` stays one
      // character.
      static constexpr std::string_view kTwo[] = {"**", "//", "==", "!=", "<=", ">="};
      size_t length = 1;
      for (std::string_view two : kTwo) {
        if (s_.compare(j, 2, two) == 0) length = 2;
      }
      // Single characters outside this set are errors.
      if (length == 1 && std::string_view("+-*/%~<>=.:|,()[]{}").find(c) == std::string::npos) {
        // The whole character, not its first byte.
        int32_t end = static_cast<int32_t>(j);
        UChar32 cp;
        U8_NEXT(s_.data(), end, static_cast<int32_t>(n), cp);
        FailAt(s_,
               absl::StrCat("unexpected char '", s_.substr(j, static_cast<size_t>(end) - j), "'"),
               j);
      }
      // Brackets are tracked per tag, so a closer inside them is read as brackets. A mismatched
      // closer such as the `]` in `(]` fails at that `]`.
      if (c == '(' || c == '[' || c == '{') {
        brackets_.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
      } else if (c == ')' || c == ']' || c == '}') {
        if (brackets_.empty() || brackets_.back() != c)
          FailAt(s_, absl::StrCat("unexpected '", std::string(1, c), "'"), j);
        brackets_.pop_back();
      }
      Push({Tok::kOperator, j, std::string_view(s_).substr(j, length)});
      i_ = j + length;
    }
  }

  size_t LexNumber(size_t j) {
    const size_t n = s_.size();
    size_t k = j;
    // Accepts digits, and `_` only when a digit follows. `1_000` reads as 1000, while `1__0` stops
    // before the first `_`.
    auto digits = [&](auto accept) {
      while (k < n && (accept(s_[k]) || (s_[k] == '_' && k + 1 < n && accept(s_[k + 1])))) ++k;
    };
    // After a `.` (`items.0.1`) a number is an integer index.
    const bool after_dot = last_was_dot_;
    // The prefixes `0x`, `0o` and `0b` are accepted in either case, and `| 0x20` lowercases the
    // letter. A prefix with no digits after it fails.
    if (s_[k] == '0' && k + 1 < n &&
        std::string_view("xXoObB").find(s_[k + 1]) != std::string::npos) {
      const char base_char = static_cast<char>(s_[k + 1] | 0x20);
      const int base = base_char == 'x' ? 16 : base_char == 'o' ? 8 : 2;
      k += 2;
      const size_t start = k;
      digits([&](char d) { return HexValue(d) >= 0 && HexValue(d) < base; });
      if (k == start) FailAt(s_, "invalid number literal", j);
      Token token(Tok::kInteger, j);
      // The digits start after the prefix, so a conversion error from `IntegerLiteral` points
      // there.
      token.integer = IntegerLiteral(start, k, base);
      Push(std::move(token));
      return k;
    }
    digits(IsDigit);
    bool is_float = false;
    // A fraction is read only when not after a dot, so `items.0.1` lexes as `0`, `.`, `1`.
    // Elsewhere `1.5` is a float, but `1.` followed by a non-digit stays the integer 1 with a
    // separate `.`.
    if (!after_dot && k + 1 < n && s_[k] == '.' && IsDigit(s_[k + 1])) {
      is_float = true;
      ++k;
      digits(IsDigit);
    }
    // An exponent counts only if digits follow it. `1e5` is a float, while in `1e` the `e` is left
    // to be lexed as a name.
    if (!after_dot && k < n && (s_[k] == 'e' || s_[k] == 'E')) {
      size_t m = k + 1;
      if (m < n && (s_[m] == '+' || s_[m] == '-')) ++m;
      if (m < n && IsDigit(s_[m])) {
        is_float = true;
        k = m;
        digits(IsDigit);
      }
    }
    // The separators are dropped before `strtod` sees the text.
    std::string text;
    for (size_t m = j; m < k; ++m) {
      if (s_[m] != '_') text += s_[m];
    }
    Token token(is_float ? Tok::kFloat : Tok::kInteger, j);
    if (is_float) {
      token.number = std::strtod(text.c_str(), nullptr);
    } else {
      // The digits are read again from the source; `IntegerLiteral` strips the separators itself.
      token.integer = IntegerLiteral(j, k, 10);
    }
    Push(std::move(token));
    return k;
  }

  // The integer written in `s_[begin, end)` in `base`, "_" separators skipped: beyond 64 bits a
  // big int, as Python's ints have no bound (but for the digits Python converts to text).
  Value IntegerLiteral(size_t begin, size_t end, int base) {
    std::string digits;
    for (size_t m = begin; m < end; ++m) {
      if (s_[m] != '_') digits += s_[m];
    }
    try {
      // When `IntegerFromDigits` throws, its message is thrown again with the position of the
      // literal's digits.
      return IntegerFromDigits(digits, base, /*negative=*/false);
    } catch (const std::runtime_error& e) {
      FailAt(s_, e.what(), begin);
    }
  }

  // A string literal with Python's escapes; unknown escapes keep their backslash.
  size_t LexString(size_t j) {
    const size_t n = s_.size();
    // Either quote delimits the literal, and the other quote inside it needs no escape.
    const char quote = s_[j];
    std::string value;
    size_t k = j + 1;
    while (true) {
      // Running out of source before the closing quote fails at the opening quote.
      if (k >= n) FailAt(s_, absl::StrCat("unexpected char '", std::string(1, quote), "'"), j);
      const char c = s_[k];
      if (c == quote) break;
      if (c != '\\') {
        value += c;
        ++k;
        continue;
      }
      if (k + 1 >= n) FailAt(s_, "unterminated string literal", j);
      const char e = s_[k + 1];
      k += 2;
      switch (e) {
        case 'n':
          value += '\n';
          break;
        case 't':
          value += '\t';
          break;
        case 'r':
          value += '\r';
          break;
        case 'a':
          value += '\a';
          break;
        case 'b':
          value += '\b';
          break;
        case 'f':
          value += '\f';
          break;
        case 'v':
          value += '\v';
          break;
        case '\\':
          value += '\\';
          break;
        case '\'':
          value += '\'';
          break;
        case '"':
          value += '"';
          break;
        // A backslash before a line feed joins the lines: both characters are dropped.
        case '\n':
          break;
        case 'x':
        case 'u':
        case 'U': {
          const size_t width = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          uint32_t cp = 0;
          for (size_t m = 0; m < width; ++m) {
            if (k + m >= n || HexValue(s_[k + m]) < 0)
              FailAt(s_, "truncated escape in string literal", k - 2);
            cp = cp * 16 + static_cast<uint32_t>(HexValue(s_[k + m]));
          }
          if (cp > 0x10FFFF) FailAt(s_, "illegal Unicode character in string literal", k - 2);
          k += width;
          // The code point is added to the value through `AppendUtf8`.
          AppendUtf8(value, cp);
          break;
        }
        default:
          // An octal escape takes up to three digits in all. `\101` gives 65, and `\1019` stops
          // after `101`, leaving `9` as plain text.
          if (e >= '0' && e <= '7') {
            uint32_t cp = static_cast<uint32_t>(e - '0');
            for (int m = 0; m < 2 && k < n && s_[k] >= '0' && s_[k] <= '7'; ++m, ++k)
              cp = cp * 8 + static_cast<uint32_t>(s_[k] - '0');
            AppendUtf8(value, cp);
          } else {
            // An unknown escape such as `\d` keeps both of its characters.
            value += '\\';
            value += e;
          }
      }
    }
    Token token(Tok::kString, j);
    token.string = std::move(value);
    Push(std::move(token));
    // Resumes just past the closing quote.
    return k + 1;
  }

  // Every token's view points into this string, the parser's normalized copy of the source.
  const std::string& s_;
  State state_ = State::kText;
  // Where reading goes on: in text, or in the tag opened at `tag_open_`, which `closer_` ends
  // once the brackets opened in it (`brackets_`, their closers) are closed.
  size_t i_ = 0;
  size_t tag_open_ = 0;
  std::string_view closer_;
  std::vector<char> brackets_;
  // Found and not yet returned: a step finds at most a text, a tag's opening and the end.
  TokenQueue pending_;
  // The tag before asked to strip the whitespace that starts the next text.
  bool lstrip_next_ = false;
  // The last token is a `.`: a number after it is an index (`items.0.1`).
  bool last_was_dot_ = false;
};

class Parser {
 public:
  explicit Parser(std::shared_ptr<const std::string> source)
      : source_(std::move(source)), lexer_(*source_) {}

  // At the top level no end tag is accepted, so the loop stops only at the template's end. A stray
  // `{% endif %}` reaches `ParseStatement` and fails there as an unknown tag.
  NodePtr ParseAll() {
    std::string end_tag;
    NodePtr root = ParseBody({}, &end_tag);
    return root;
  }

 private:
  // --- tokens ---

  // The token `ahead` places after the next one (at most one). The reference is valid until that
  // token is taken with `Next`.
  const Token& Peek(size_t ahead = 0) const {
    while (ahead_.size() <= ahead) ahead_.Push(lexer_.Lex());
    // `ahead_` has fixed slots, so reading further ahead never moves a token already peeked.
    // `ParseBody` relies on this when it peeks at the keyword while holding the `{%`.
    return ahead_[ahead];
  }
  Token Next() {
    Peek();
    // The token is returned by value. Its `text` still views the source, so it stays valid after
    // the slot is reused.
    return ahead_.Pop();
  }
  bool IsOp(std::string_view op, size_t ahead = 0) const {
    const Token& t = Peek(ahead);
    return t.type == Tok::kOperator && t.text == op;
  }
  bool IsName(std::string_view name, size_t ahead = 0) const {
    const Token& t = Peek(ahead);
    return t.type == Tok::kName && t.text == name;
  }
  Location Loc(const Token& t) const { return {source_, t.pos}; }
  Location Here() const { return Loc(Peek()); }

  [[noreturn]] void Fail(const std::string& message, size_t pos) const {
    FailAt(*source_, message, pos);
  }
  [[noreturn]] void Unexpected() const {
    const Token& t = Peek();
    switch (t.type) {
      case Tok::kVarEnd:
        Fail("unexpected end of print statement", t.pos);
      case Tok::kBlockEnd:
        Fail("unexpected end of statement block", t.pos);
      case Tok::kEnd:
        Fail("unexpected end of template", t.pos);
      case Tok::kName:
      case Tok::kOperator:
        Fail(absl::StrCat("unexpected '", std::string(t.text), "'"), t.pos);
      default:
        Fail("unexpected token", t.pos);
    }
  }
  // Names and operators are quoted in the message; other tokens get the messages of `Unexpected`.
  void ExpectOp(std::string_view op) {
    if (!IsOp(op)) {
      if (Peek().type == Tok::kOperator || Peek().type == Tok::kName)
        Fail(absl::StrCat("expected token '", std::string(op), "', got '", std::string(Peek().text),
                          "'"),
             Peek().pos);
      Unexpected();
    }
    Next();
  }
  std::string ExpectName() {
    if (Peek().type != Tok::kName) Unexpected();
    return std::string(Next().text);
  }
  // Ending a tag also resets the operator count for the next tag.
  void ExpectBlockEnd() {
    if (Peek().type != Tok::kBlockEnd) Unexpected();
    Next();
    ops_ = 0;
  }

  // --- limits ---

  void Enter() {
    // Statements, brackets, parenthesized targets, `else` branches and prefix operators all enter
    // here. Recursion depth therefore stays within `kMaxTemplateNesting` whatever construct nests.
    if (++depth_ > kMaxTemplateNesting) {
      Fail(absl::StrCat("Template nests brackets or blocks more than ", kMaxTemplateNesting,
                        " levels deep."),
           Peek().pos);
    }
  }
  // Not reached when `Fail` throws, but by then parsing has been abandoned.
  void Leave() { --depth_; }
  void Count() {
    // Each tag has its own budget: `ops_` is reset at the start of every tag and in
    // `ExpectBlockEnd`.
    if (++ops_ > kMaxTagOperators) {
      Fail(absl::StrCat("A template tag holds more than ", kMaxTagOperators,
                        " operators or member accesses."),
           Peek().pos);
    }
  }

  // --- statements ---

  static NodePtr Sequence(const Location& location, std::vector<NodePtr> children) {
    // A body is never null: an empty body becomes an empty text node, and a single child is
    // returned without a sequence around it.
    if (children.empty()) return std::make_shared<TextNode>(location, std::string());
    if (children.size() == 1) return std::move(children[0]);
    return std::make_shared<SequenceNode>(location, std::move(children));
  }

  // Text, output tags and statements up to a block tag whose keyword is one of `end_tags`; that
  // tag's `{%` and keyword are consumed and the keyword stored in `end_tag`. At the end of the
  // template `end_tag` is empty.
  NodePtr ParseBody(std::initializer_list<std::string_view> end_tags, std::string* end_tag) {
    // The body's location is that of its first token, or of the end token when the body is empty.
    const Location location = Here();
    std::vector<NodePtr> children;
    end_tag->clear();
    while (true) {
      const Token& t = Peek();
      if (t.type == Tok::kEnd) break;
      if (t.type == Tok::kData) {
        // The token is read before `Next` frees its slot.
        children.push_back(std::make_shared<TextNode>(Loc(t), std::string(t.text)));
        Next();
      } else if (t.type == Tok::kVarBegin) {
        const Location at = Loc(Next());
        // Each output tag gets its own operator budget.
        ops_ = 0;
        // `{{ a, b }}` prints a tuple, and conditional expressions are allowed here.
        ExprPtr expr = ParseTuple(true);
        // Anything left before `}}` is an error; `{{ a b }}` fails at `b`.
        if (Peek().type != Tok::kVarEnd) Unexpected();
        Next();
        children.push_back(std::make_shared<ExpressionNode>(at, std::move(expr)));
      } else if (t.type == Tok::kBlockBegin) {
        // Peeking at the keyword does not invalidate `t`, because the queue's slots are fixed.
        const Token& keyword = Peek(1);
        bool is_end = false;
        for (std::string_view end : end_tags)
          is_end |= keyword.type == Tok::kName && keyword.text == end;
        // Only the `{%` and the end keyword are consumed. The rest of that tag, such as its `%}`
        // or the condition of an `elif`, is left for the caller.
        if (is_end) {
          Next();
          *end_tag = std::string(Next().text);
          ops_ = 0;
          break;
        }
        // The position of `{%` is saved before `Next` frees `t`'s slot; errors about unterminated
        // blocks point there.
        const size_t begin = t.pos;
        Next();
        ops_ = 0;
        if (NodePtr node = ParseStatement(begin)) children.push_back(std::move(node));
      } else {
        Unexpected();
      }
    }
    return Sequence(location, std::move(children));
  }

  // The body of a block statement up to one of `end_tags`, refusing the end of the template.
  NodePtr ParseBlock(std::initializer_list<std::string_view> end_tags, std::string* end_tag,
                     std::string_view statement, size_t begin) {
    NodePtr body = ParseBody(end_tags, end_tag);
    // For example, `{% if x %}a` with no `endif` fails with "Unterminated if" at the `{%` of the
    // `if`.
    if (end_tag->empty()) Fail(absl::StrCat("Unterminated ", std::string(statement)), begin);
    return body;
  }

  NodePtr ParseStatement(size_t begin) {
    // An empty tag, or one that starts with a literal or an operator, is refused.
    if (Peek().type != Tok::kName) Fail("tag name expected", Peek().pos);
    const Token keyword = Next();
    const Location at{source_, begin};
    const std::string name(keyword.text);
    // Each statement counts as one nesting level, so deeply nested blocks hit the same limit as
    // deep brackets.
    Enter();
    NodePtr node;
    if (name == "if") {
      node = ParseIf(at, begin);
    } else if (name == "for") {
      node = ParseFor(at, begin);
    } else if (name == "set") {
      node = ParseSet(at, begin);
    } else if (name == "macro") {
      node = ParseMacro(at, begin);
    } else if (name == "call") {
      node = ParseCallBlock(at, begin);
    } else if (name == "filter") {
      node = ParseFilterBlock(at, begin);
    } else if (name == "with") {
      node = ParseWith(at, begin);
    } else if (name == "extends" || name == "block" || name == "include" || name == "import" ||
               name == "from") {
      // These tags are refused outright.
      Fail(absl::StrCat("Template inheritance and includes ('", name, "') are not supported."),
           begin);
    } else if (name == "raw") {
      // Reached when `LexRaw` found `raw` but no well-formed `%}` after it, which left the tag to
      // the parser.
      Fail("Expected the end of the raw tag", keyword.pos);
    } else {
      Fail(absl::StrCat("Encountered unknown tag '", name, "'."), keyword.pos);
    }
    Leave();
    return node;
  }

  NodePtr ParseIf(const Location& at, size_t begin) {
    std::vector<std::pair<ExprPtr, NodePtr>> cascade;
    // `ParseTuple(false)` parses the condition without the `a if b else c` form.
    ExprPtr condition = ParseTuple(false);
    std::string tag;
    // Each round closes the current tag and parses one branch. `{% if a %}x{% elif b %}y{% else
    // %}z{% endif %}` gives the cascade (a, x), (b, y), (null, z).
    while (true) {
      ExpectBlockEnd();
      NodePtr body = ParseBlock({"elif", "else", "endif"}, &tag, "if", begin);
      cascade.emplace_back(std::move(condition), std::move(body));
      if (tag == "endif") break;
      if (tag == "else") {
        ExpectBlockEnd();
        // A null condition marks the `else` branch; after it only `endif` may follow.
        cascade.emplace_back(nullptr, ParseBlock({"endif"}, &tag, "if", begin));
        break;
      }
      // The tag was `elif`, so its condition follows the keyword that `ParseBody` consumed.
      condition = ParseTuple(false);
    }
    ExpectBlockEnd();
    return std::make_shared<IfNode>(at, std::move(cascade));
  }

  // Names assigned by `for` and `set`: `a`, `a, b` or `(a, b)`.
  // `a`, `a, b`, `(a, b)` or `a, (b, c)`: what a `for` or `set` assigns to. A trailing comma
  // makes a tuple of one.
  AssignTarget ParseTargets() {
    // A single name or parenthesized group stays as it is: `(a)` is just `a`, not a tuple.
    AssignTarget first = ParseTargetItem();
    if (!IsOp(",")) return first;
    AssignTarget tuple;
    tuple.items.push_back(std::move(first));
    while (IsOp(",")) {
      Next();
      // A comma not followed by a name or `(` ends the tuple, so `a,` is a tuple of one.
      if (!IsOp("(") && Peek().type != Tok::kName) break;
      tuple.items.push_back(ParseTargetItem());
    }
    return tuple;
  }

  AssignTarget ParseTargetItem() {
    if (!IsOp("(")) return AssignTarget{ExpectName(), {}};
    Next();
    // Each level of parenthesized targets counts toward the nesting limit.
    Enter();
    AssignTarget inner = ParseTargets();
    ExpectOp(")");
    Leave();
    return inner;
  }

  NodePtr ParseFor(const Location& at, size_t begin) {
    AssignTarget target = ParseTargets();
    if (!IsName("in")) Fail("expected 'in' in the for statement", Peek().pos);
    Next();
    // The iterable is parsed without conditional expressions, and `AtTupleEnd` stops a tuple at
    // `if` or `recursive`. So in `for x in a, b if x`, the condition filters the tuple.
    ExprPtr iterable = ParseTuple(false);
    ExprPtr condition;
    if (IsName("if")) {
      Next();
      // The filter condition itself may be a conditional expression.
      condition = ParseExpression(true);
    }
    const bool recursive = IsName("recursive");
    if (recursive) Next();
    ExpectBlockEnd();
    std::string tag;
    // The body ends at `endfor` or at `else`, and an else body is parsed only in the second case.
    // Both paths end by closing the `endfor` tag.
    NodePtr body = ParseBlock({"endfor", "else"}, &tag, "for", begin);
    NodePtr else_body;
    if (tag == "else") {
      ExpectBlockEnd();
      else_body = ParseBlock({"endfor"}, &tag, "for", begin);
    }
    ExpectBlockEnd();
    return std::make_shared<ForNode>(at, std::move(target), std::move(iterable),
                                     std::move(condition), std::move(body), recursive,
                                     std::move(else_body));
  }

  NodePtr ParseSet(const Location& at, size_t begin) {
    std::string ns;
    AssignTarget target;
    // Two tokens of lookahead: `ns.x = 1` assigns attribute `x` of the namespace `ns`, stored as
    // `ns` plus a plain name target.
    if (Peek().type == Tok::kName && IsOp(".", 1)) {
      ns = std::string(Next().text);
      Next();
      target.name = ExpectName();
    } else {
      target = ParseTargets();
    }
    if (IsOp("=")) {
      Next();
      // The assigned value may be a tuple, as in `set a, b = 1, 2`.
      ExprPtr value = ParseTuple(true);
      ExpectBlockEnd();
      return std::make_shared<SetNode>(at, ns, std::move(target), std::move(value));
    }
    // The block form assigns a single name only.
    if (!target.items.empty()) Fail("A 'set' block assigns one name", begin);
    // `{% set x | f %}...{% endset %}`: the filters apply to the rendered body.
    std::vector<ExprPtr> filters;
    while (IsOp("|")) {
      Next();
      filters.push_back(ParseFilterCall());
    }
    ExpectBlockEnd();
    std::string tag;
    NodePtr body = ParseBlock({"endset"}, &tag, "set", begin);
    ExpectBlockEnd();
    // With no filters and no namespace, the body becomes a `SetTemplateNode`. Otherwise the
    // rendered body becomes an expression. When filters are given it goes first in a `FilterExpr`
    // chain: `{% set x | upper %}` gives [body, upper].
    if (filters.empty() && ns.empty()) {
      return std::make_shared<SetTemplateNode>(at, target.name, std::move(body));
    }
    ExprPtr value = std::make_shared<BlockTextExpr>(at, std::move(body));
    if (!filters.empty()) {
      filters.insert(filters.begin(), std::move(value));
      value = std::make_shared<FilterExpr>(at, std::move(filters));
    }
    return std::make_shared<SetNode>(at, ns, std::move(target), std::move(value));
  }

  // `(a, b=default, ...)` of a macro or call block.
  Expression::Parameters ParseParameters() {
    Expression::Parameters params;
    ExpectOp("(");
    // A trailing comma is accepted: in `(a, b,)` the `)` after the comma ends the loop, and the
    // final `Next` consumes it.
    while (!IsOp(")")) {
      if (!params.empty()) ExpectOp(",");
      if (IsOp(")")) break;
      std::string name = ExpectName();
      ExprPtr default_value;
      if (IsOp("=")) {
        Next();
        // Defaults are parsed before the counter snapshot in `ParseMacro`, so `varargs` in a
        // default does not add the marker.
        default_value = ParseExpression(true);
      }
      params.emplace_back(std::move(name), std::move(default_value));
    }
    Next();
    return params;
  }

  NodePtr ParseMacro(const Location& at, size_t begin) {
    std::string macro_name = ExpectName();
    Expression::Parameters params = ParseParameters();
    ExpectBlockEnd();
    std::string tag;
    // Snapshot of the mention counters. Any mention while the body is parsed, in nested macros
    // too, raises them.
    const int64_t varargs_before = varargs_mentions_, kwargs_before = kwargs_mentions_;
    NodePtr body = ParseBlock({"endmacro"}, &tag, "macro", begin);
    ExpectBlockEnd();
    // A body holding `{{ varargs|length }}`, for example, adds `kVarargsMarker` after the declared
    // parameters.
    if (varargs_mentions_ != varargs_before) params.emplace_back(kVarargsMarker, nullptr);
    if (kwargs_mentions_ != kwargs_before) params.emplace_back(kKwargsMarker, nullptr);
    return std::make_shared<MacroNode>(at, macro_name, std::move(params), std::move(body));
  }

  NodePtr ParseCallBlock(const Location& at, size_t begin) {
    Expression::Parameters params;
    // In `{% call(x) m(1) %}` the caller's own parameters come before the call.
    if (IsOp("(")) params = ParseParameters();
    ExprPtr call = ParseExpression(true);
    auto* call_expr = dynamic_cast<CallExpr*>(call.get());
    // The expression must be a call, which receives the block below; `{% call m %}` fails.
    if (call_expr == nullptr) Fail("expected call", begin);
    ExpectBlockEnd();
    std::string tag;
    NodePtr body = ParseBlock({"endcall"}, &tag, "call", begin);
    ExpectBlockEnd();
    // The body is attached to the already built call, as a `caller` keyword argument, once it has
    // been parsed.
    call_expr->args.kwargs.emplace_back(
        "caller", std::make_shared<CallerExpr>(at, std::move(params), std::move(body)));
    return std::make_shared<ExpressionNode>(at, std::move(call));
  }

  NodePtr ParseFilterBlock(const Location& at, size_t begin) {
    std::vector<ExprPtr> parts;
    // The filters come before the body in the source, so the first slot waits until the body is
    // parsed.
    parts.push_back(nullptr);
    parts.push_back(ParseFilterCall());
    while (IsOp("|")) {
      Next();
      parts.push_back(ParseFilterCall());
    }
    ExpectBlockEnd();
    std::string tag;
    parts[0] =
        std::make_shared<BlockTextExpr>(at, ParseBlock({"endfilter"}, &tag, "filter", begin));
    ExpectBlockEnd();
    // The filtered body is written out where the block stands.
    return std::make_shared<ExpressionNode>(at, std::make_shared<FilterExpr>(at, std::move(parts)));
  }

  NodePtr ParseWith(const Location& at, size_t begin) {
    std::vector<NodePtr> children;
    // `{% with a = 1, b = 2 %}` becomes one `SetNode` per name, in order, followed by the body,
    // all inside a `ScopeNode`.
    while (Peek().type != Tok::kBlockEnd) {
      if (!children.empty()) ExpectOp(",");
      const Location at_target = Here();
      std::string name = ExpectName();
      ExpectOp("=");
      ExprPtr value = ParseExpression(true);
      children.push_back(
          std::make_shared<SetNode>(at_target, "", AssignTarget{name, {}}, std::move(value)));
    }
    ExpectBlockEnd();
    std::string tag;
    children.push_back(ParseBlock({"endwith"}, &tag, "with", begin));
    ExpectBlockEnd();
    return std::make_shared<ScopeNode>(at, Sequence(at, std::move(children)));
  }

  // --- expressions, lowest precedence first ---

  bool AtTupleEnd() const {
    const Token& t = Peek();
    if (t.type == Tok::kVarEnd || t.type == Tok::kBlockEnd || t.type == Tok::kEnd) return true;
    // Closing brackets end a tuple, which allows a trailing comma as in `(a, b,)`.
    if (t.type == Tok::kOperator) return t.text == ")" || t.text == "]" || t.text == "}";
    return t.type == Tok::kName && (t.text == "if" || t.text == "recursive");
  }

  // `a` or `a, b, ...` (a tuple).
  ExprPtr ParseTuple(bool with_condexpr) {
    const Location at = Here();
    ExprPtr first = ParseExpression(with_condexpr);
    if (!IsOp(",")) return first;
    std::vector<ExprPtr> items{std::move(first)};
    while (IsOp(",")) {
      Next();
      if (AtTupleEnd()) break;
      items.push_back(ParseExpression(with_condexpr));
    }
    // The tuple's location is that of its first item.
    return std::make_shared<ArrayExpr>(at, std::move(items), /*tuple=*/true);
  }

  ExprPtr ParseExpression(bool with_condexpr) {
    return with_condexpr ? ParseConditional() : ParseOr();
  }

  // `a if c else b`; without `else` the value is undefined when `c` is false.
  ExprPtr ParseConditional() {
    ExprPtr value = ParseOr();
    // The loop handles `a if b if c` by wrapping each new `IfExpr` around the previous one. The
    // condition is parsed by `ParseOr`, so a conditional inside a condition needs parentheses.
    while (IsName("if")) {
      const Location at = Loc(Next());
      Count();
      ExprPtr condition = ParseOr();
      ExprPtr otherwise;
      if (IsName("else")) {
        Next();
        Enter();
        // The `else` branch recurses, so `a if b else c if d else e` groups as `a if b else (c if
        // d else e)`.
        otherwise = ParseConditional();
        Leave();
      }
      // Without `else`, `otherwise` stays null.
      value = std::make_shared<IfExpr>(at, std::move(condition), std::move(value),
                                       std::move(otherwise));
    }
    return value;
  }

  ExprPtr ParseOr() { return ParseBinary({{"or", BinaryOp::Or}}, &Parser::ParseAnd); }
  ExprPtr ParseAnd() { return ParseBinary({{"and", BinaryOp::And}}, &Parser::ParseNot); }

  ExprPtr ParseNot() {
    // `not` binds looser than comparisons: `not a == b` is `not (a == b)`.
    if (!IsName("not")) return ParseCompare();
    const Location at = Loc(Next());
    Count();
    Enter();
    ExprPtr operand = ParseNot();
    Leave();
    return std::make_shared<UnaryOpExpr>(at, std::move(operand), UnaryOp::LogicalNot);
  }

  ExprPtr ParseCompare() {
    const Location at = Here();
    // The operands are sums, so `a + 1 < b` compares the sum with `b`.
    std::vector<ExprPtr> operands{ParseSum()};
    std::vector<BinaryOp> ops;
    while (true) {
      const Token& t = Peek();
      BinaryOp op;
      if (t.type == Tok::kOperator && t.text == "==") {
        op = BinaryOp::Eq;
      } else if (t.type == Tok::kOperator && t.text == "!=") {
        op = BinaryOp::Ne;
      } else if (t.type == Tok::kOperator && t.text == "<") {
        op = BinaryOp::Lt;
      } else if (t.type == Tok::kOperator && t.text == "<=") {
        op = BinaryOp::Le;
      } else if (t.type == Tok::kOperator && t.text == ">") {
        op = BinaryOp::Gt;
      } else if (t.type == Tok::kOperator && t.text == ">=") {
        op = BinaryOp::Ge;
      } else if (IsName("in")) {
        op = BinaryOp::In;
      } else if (IsName("not") && IsName("in", 1)) {
        Next();
        op = BinaryOp::NotIn;
      } else {
        break;
      }
      Next();
      Count();
      ops.push_back(op);
      operands.push_back(ParseSum());
    }
    // `a < b < c` becomes one `ChainedComparisonExpr` with 3 operands and 2 operators. A single
    // comparison stays a plain `BinaryOpExpr`.
    if (ops.empty()) return std::move(operands[0]);
    if (ops.size() == 1) {
      return std::make_shared<BinaryOpExpr>(at, std::move(operands[0]), std::move(operands[1]),
                                            ops[0]);
    }
    return std::make_shared<ChainedComparisonExpr>(at, std::move(operands), std::move(ops));
  }

  // One level of left-associative binary operators (symbols or words): `next` parses the operands.
  template <typename Operand>
  ExprPtr ParseBinary(std::initializer_list<std::pair<std::string_view, BinaryOp>> table,
                      Operand next) {
    ExprPtr left = (this->*next)();
    while (true) {
      const Token& t = Peek();
      // Only operator and name tokens can match; `or` and `and` are matched as names.
      if (t.type != Tok::kOperator && t.type != Tok::kName) return left;
      const std::pair<std::string_view, BinaryOp>* match = nullptr;
      for (const auto& entry : table) {
        if (t.text == entry.first) match = &entry;
      }
      if (match == nullptr) return left;
      const Location at = Loc(Next());
      Count();
      // Left-associative: `a - b - c` builds (a - b) - c.
      left = std::make_shared<BinaryOpExpr>(at, std::move(left), (this->*next)(), match->second);
    }
  }

  ExprPtr ParseSum() {
    // `~` is parsed one level below `+` and `-`, so `a + b ~ c` groups as `a + (b ~ c)`.
    return ParseBinary({{"+", BinaryOp::Add}, {"-", BinaryOp::Sub}}, &Parser::ParseConcat);
  }
  ExprPtr ParseConcat() { return ParseBinary({{"~", BinaryOp::StrConcat}}, &Parser::ParseProduct); }
  ExprPtr ParseProduct() {
    return ParseBinary({{"*", BinaryOp::Mul},
                        {"/", BinaryOp::Div},
                        {"//", BinaryOp::DivDiv},
                        {"%", BinaryOp::Mod}},
                       &Parser::ParsePower);
  }
  ExprPtr ParsePower() {
    // `**` uses the same left-associative loop, so `2 ** 3 ** 2` groups as (2 ** 3) ** 2, which is
    // 64. Its operands carry their own prefix signs, so `-2 ** 2` is (-2) ** 2, which is 4.
    return ParseBinary({{"**", BinaryOp::MulMul}}, &Parser::ParseUnaryWithFilters);
  }
  ExprPtr ParseUnaryWithFilters() { return ParseUnary(true); }

  // `-x`, `+x`; then member accesses, calls and, if `with_filters`, filters and tests, which
  // bind tighter than any binary operator.
  ExprPtr ParseUnary(bool with_filters) {
    ExprPtr node;
    // A prefix sign covers postfix accesses but not filters: `-x.y` is `-(x.y)`, while `-x|abs`
    // applies `abs` to `-x`.
    if (IsOp("-") || IsOp("+")) {
      const Token sign = Next();
      Count();
      Enter();
      ExprPtr operand = ParseUnary(false);
      Leave();
      node = std::make_shared<UnaryOpExpr>(Loc(sign), std::move(operand),
                                           sign.text == "-" ? UnaryOp::Minus : UnaryOp::Plus);
    } else {
      node = ParsePrimary();
    }
    node = ParsePostfix(std::move(node));
    if (with_filters) node = ParseFiltersAndTests(std::move(node));
    return node;
  }

  ExprPtr ParsePrimary() {
    const Token& t = Peek();
    const Location at = Loc(t);
    switch (t.type) {
      case Tok::kName: {
        // The view points into the source, so it stays valid after the token is popped.
        const std::string_view name = Next().text;
        // Both spellings of each constant are literals. Every other name, keywords included,
        // becomes a variable.
        if (name == "true" || name == "True") return std::make_shared<LiteralExpr>(at, Value(true));
        if (name == "false" || name == "False")
          return std::make_shared<LiteralExpr>(at, Value(false));
        if (name == "none" || name == "None")
          return std::make_shared<LiteralExpr>(at, Value::None());
        // Counted for `ParseMacro`, which compares these counters before and after a macro body.
        if (name == "varargs") ++varargs_mentions_;
        if (name == "kwargs") ++kwargs_mentions_;
        return std::make_shared<VariableExpr>(at, std::string(name));
      }
      case Tok::kString: {
        std::string text = Next().string;
        // Adjacent literals are one string, as in Python.
        while (Peek().type == Tok::kString) text += Next().string;
        return std::make_shared<LiteralExpr>(at, Value(text));
      }
      case Tok::kInteger:
        return std::make_shared<LiteralExpr>(at, Next().integer);
      case Tok::kFloat:
        return std::make_shared<LiteralExpr>(at, Value(Next().number));
      case Tok::kOperator:
        // Only `(`, `[` and `{` start an operand here; signs are handled in `ParseUnary`.
        if (t.text == "(") return ParseParenthesized();
        if (t.text == "[") return ParseList();
        if (t.text == "{") return ParseDict();
        [[fallthrough]];
      default:
        Unexpected();
    }
  }

  ExprPtr ParseParenthesized() {
    const Location at = Loc(Next());
    Enter();
    ExprPtr value;
    // `()` is the empty tuple, `(a)` is `a` itself, and `(a,)` is a tuple of one.
    if (IsOp(")")) {
      value = std::make_shared<ArrayExpr>(at, std::vector<ExprPtr>(), /*tuple=*/true);
    } else {
      value = ParseTuple(true);
    }
    ExpectOp(")");
    Leave();
    return value;
  }

  ExprPtr ParseList() {
    const Location at = Loc(Next());
    Enter();
    std::vector<ExprPtr> items;
    // A trailing comma is accepted, and `Next` then takes the `]`.
    while (!IsOp("]")) {
      if (!items.empty()) ExpectOp(",");
      if (IsOp("]")) break;
      items.push_back(ParseExpression(true));
    }
    Next();
    Leave();
    return std::make_shared<ArrayExpr>(at, std::move(items));
  }

  ExprPtr ParseDict() {
    const Location at = Loc(Next());
    Enter();
    std::vector<std::pair<ExprPtr, ExprPtr>> items;
    while (!IsOp("}")) {
      if (!items.empty()) ExpectOp(",");
      if (IsOp("}")) break;
      ExprPtr key = ParseExpression(true);
      ExpectOp(":");
      items.emplace_back(std::move(key), ParseExpression(true));
    }
    Next();
    Leave();
    return std::make_shared<DictExpr>(at, std::move(items));
  }

  ExprPtr ParsePostfix(ExprPtr node) {
    while (true) {
      const Token& t = Peek();
      if (t.type != Tok::kOperator) return node;
      const Location at = Loc(t);
      // Member access: `.0` is an integer subscript, `.name(...)` a method call and `.name` a
      // subscript by the string `name`.
      if (t.text == ".") {
        Next();
        Count();
        const Location at_member = Here();
        if (Peek().type == Tok::kInteger) {
          node = std::make_shared<SubscriptExpr>(
              at, std::move(node), std::make_shared<LiteralExpr>(at_member, Next().integer));
          continue;
        }
        std::string name = ExpectName();
        if (IsOp("(")) {
          auto method = std::make_shared<VariableExpr>(at_member, name);
          node = std::make_shared<MethodCallExpr>(at, std::move(node), std::move(method),
                                                  ParseCallArguments());
        } else {
          node = std::make_shared<SubscriptExpr>(
              at, std::move(node), std::make_shared<LiteralExpr>(at_member, Value(name)));
        }
      } else if (t.text == "[") {
        Next();
        Count();
        Enter();
        // Each `[` counts as one nesting level and one operator.
        ExprPtr index = ParseSubscript();
        ExpectOp("]");
        Leave();
        node = std::make_shared<SubscriptExpr>(at, std::move(node), std::move(index));
      } else if (t.text == "(") {
        // A call counts as one operator; its arguments are parsed by `ParseCallArguments`.
        Count();
        node = std::make_shared<CallExpr>(at, std::move(node), ParseCallArguments());
      } else {
        return node;
      }
    }
  }

  // `[i]` or a slice `[start:stop:step]`, each part optional.
  ExprPtr ParseSubscript() {
    const Location at = Here();
    ExprPtr start, stop, step;
    // `[1]` returns the index expression itself. `[1:]` gives a start of 1 and no stop, `[::2]`
    // gives only a step, and `[:]` gives a slice with all three parts null.
    if (!IsOp(":")) {
      start = ParseExpression(true);
      if (!IsOp(":")) return start;
    }
    Next();
    if (!IsOp("]") && !IsOp(":")) stop = ParseExpression(true);
    if (IsOp(":")) {
      Next();
      if (!IsOp("]")) step = ParseExpression(true);
    }
    return std::make_shared<SliceExpr>(at, std::move(start), std::move(stop), std::move(step));
  }

  ArgumentsExpression ParseCallArguments() {
    ArgumentsExpression args;
    ExpectOp("(");
    Enter();
    bool first = true;
    while (!IsOp(")")) {
      if (!first) ExpectOp(",");
      first = false;
      if (IsOp(")")) break;
      // `*x` and `**x` are kept among the positional arguments, wrapped in expansion operators.
      if (IsOp("*") || IsOp("**")) {
        const Token star = Next();
        args.args.push_back(std::make_shared<UnaryOpExpr>(
            Loc(star), ParseExpression(true),
            star.text == "*" ? UnaryOp::Expansion : UnaryOp::ExpansionDict));
      } else if (Peek().type == Tok::kName && IsOp("=", 1)) {
        // Two tokens of lookahead tell `name=value` apart from a positional argument that starts
        // with a name.
        std::string name(Next().text);
        Next();
        args.kwargs.emplace_back(std::move(name), ParseExpression(true));
      } else {
        args.args.push_back(ParseExpression(true));
      }
    }
    Next();
    Leave();
    return args;
  }

  // `name` or `name(args)` after `|` (a filter's name may be dotted).
  ExprPtr ParseFilterCall() {
    const Location at_name = Here();
    std::string name = ExpectName();
    while (IsOp(".")) {
      Next();
      // A dotted filter name is kept as one string, so `x|a.b` calls the filter named `a.b`.
      name += "." + ExpectName();
    }
    Count();
    auto callee = std::make_shared<VariableExpr>(at_name, name);
    // Without parentheses the filter is just its bare name.
    if (!IsOp("(")) return callee;
    return std::make_shared<CallExpr>(at_name, std::move(callee), ParseCallArguments());
  }

  ExprPtr ParseFiltersAndTests(ExprPtr node) {
    // Consecutive filters form one chain: the operand, then each filter.
    std::vector<ExprPtr> chain;
    // Folds the pending filters into one `FilterExpr` whose first element is the operand. `x|f|g`
    // gives [x, f, g], located at `f`.
    auto close_chain = [&] {
      if (chain.empty()) return;
      const Location at = chain[0]->location;
      chain.insert(chain.begin(), std::move(node));
      node = std::make_shared<FilterExpr>(at, std::move(chain));
      chain.clear();
    };
    while (true) {
      if (IsOp("|")) {
        Next();
        chain.push_back(ParseFilterCall());
      } else if (IsName("is")) {
        // A test or a call ends the current chain, and later filters start a new chain on the
        // result. So `x|f is t|g` applies `g` to the result of the test.
        close_chain();
        node = ParseTest(std::move(node));
      } else if (IsOp("(")) {
        close_chain();
        Count();
        const Location at = Here();
        node = std::make_shared<CallExpr>(at, std::move(node), ParseCallArguments());
      } else {
        close_chain();
        return node;
      }
    }
  }

  // `x is name`, `x is name(args)`, `x is name arg` and their `is not` forms.
  ExprPtr ParseTest(ExprPtr node) {
    const Location at = Loc(Next());
    Count();
    const bool negated = IsName("not");
    if (negated) Next();
    const Location at_name = Here();
    std::string name = ExpectName();
    while (IsOp(".")) {
      Next();
      name += "." + ExpectName();
    }
    auto test = std::make_shared<VariableExpr>(at_name, name);
    // `x is defined` compares against the bare test name; the forms below turn it into a call.
    ExprPtr right = test;
    const Token& t = Peek();
    if (IsOp("(")) {
      right = std::make_shared<CallExpr>(at_name, std::move(test), ParseCallArguments());
    } else if ((t.type == Tok::kName || t.type == Tok::kString || t.type == Tok::kInteger ||
                t.type == Tok::kFloat || IsOp("[") || IsOp("{")) &&
               !IsName("else") && !IsName("or") && !IsName("and")) {
      // A token that can start a primary is read as the test's argument, unless it is `else`, `or`
      // or `and`. An `is` in that place is refused.
      if (IsName("is")) Fail("You cannot chain multiple tests with is", t.pos);
      ArgumentsExpression args;
      // The single argument is a primary with its postfix accesses, so `x is sameas y.z` passes
      // `y.z`.
      args.args.push_back(ParsePostfix(ParsePrimary()));
      right = std::make_shared<CallExpr>(at_name, std::move(test), std::move(args));
    }
    // `is not` becomes `BinaryOp::IsNot` rather than a `not` around the test.
    return std::make_shared<BinaryOpExpr>(at, std::move(node), std::move(right),
                                          negated ? BinaryOp::IsNot : BinaryOp::Is);
  }

  // Declared before `lexer_`, so it is initialized first and the lexer's reference to it is valid.
  const std::shared_ptr<const std::string> source_;
  // Reading ahead does not change what has been parsed, so `Peek` is const.
  mutable Lexer lexer_;
  // Holds at most two tokens, because `Peek` is never asked to look more than one token ahead.
  mutable TokenQueue ahead_;
  // Brackets, blocks and prefix operators open at the current token.
  int depth_ = 0;
  // Operators seen in the current tag.
  int ops_ = 0;
  // Mentions of `varargs` and `kwargs` so far.
  int64_t varargs_mentions_ = 0, kwargs_mentions_ = 0;
};

// Line ends as Jinja2 reads them: "\r\n" and "\r" are "\n"; one final line feed is dropped.
std::string NormalizeSource(const std::string& text) {
  // For example, `a\r\nb\r` becomes `a\nb\n` and then `a\nb`.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Consumes the `\n` of `\r\n` so that the pair yields one line feed.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  // Only the last line feed is dropped: `a\n\n` becomes `a\n`.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

NodePtr ParseTemplate(const std::string& text) {
  // The source is normalized once; every token view and location refers to this copy.
  auto source = std::make_shared<const std::string>(NormalizeSource(text));
  return Parser(std::move(source)).ParseAll();
}

}  // namespace velkara::library::template_internal

#include "library/llm/cloud/json_prefix_scanner.h"

namespace velkara::library {

enum class JsonPrefixScanner::State : std::uint8_t {
  kStart,           // Before the value: white space or a byte order mark may come.
  kBom1,            // After 0xEF at the start.
  kBom2,            // After 0xEF 0xBB.
  kValue,           // A value must come (after ':' or after ',' in an array).
  kValueOrClose,    // After '['.
  kKeyOrClose,      // After '{'.
  kKey,             // After ',' in an object.
  kColon,           // After a key.
  kCommaOrClose,    // After a value inside an array or object.
  kEnd,             // After the whole value: only white space may follow.
  kString,          // Inside a string.
  kEscape,          // After a backslash in a string.
  kUnicode,         // Reading the four hex digits of a \u escape.
  kLowBackslash,    // After a high surrogate escape: a backslash must follow.
  kLowU,            // After that backslash: 'u' must follow.
  kMinus,           // A number's sign.
  kZero,            // A number's integer part "0".
  kInteger,         // Integer digits after a non-zero first digit.
  kDot,             // The decimal point.
  kFraction,        // Fraction digits.
  kExponent,        // 'e' or 'E'.
  kExponentSign,    // The exponent's sign.
  kExponentDigits,  // Exponent digits.
  kLiteral,         // Inside true, false or null.
  kMalformed,
};

namespace {

bool IsWhitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void JsonPrefixScanner::Reset() { *this = JsonPrefixScanner(); }

void JsonPrefixScanner::Append(std::string_view text) {
  for (char c : text) {
    if (state_ == State::kMalformed) return;
    Step(static_cast<unsigned char>(c));
    ++bytes_;
  }
}

JsonPrefixScanner::Verdict JsonPrefixScanner::verdict() const {
  switch (state_) {
    case State::kMalformed:
      return Verdict::kMalformed;
    case State::kEnd:
      return Verdict::kComplete;
    case State::kZero:
    case State::kInteger:
    case State::kFraction:
    case State::kExponentDigits:
      // A number standing alone is complete once it may end.
      return open_.empty() ? Verdict::kComplete : Verdict::kIncomplete;
    default:
      return Verdict::kIncomplete;
  }
}

void JsonPrefixScanner::EndValue() { state_ = open_.empty() ? State::kEnd : State::kCommaOrClose; }

void JsonPrefixScanner::Step(unsigned char c) {
  switch (state_) {
    case State::kStart:
      if (c == 0xEF && bytes_ == 0) {
        state_ = State::kBom1;
        return;
      }
      [[fallthrough]];
    case State::kValue:
    case State::kValueOrClose:
      if (IsWhitespace(c)) return;
      if (c == ']' && state_ == State::kValueOrClose) {
        open_.pop_back();
        EndValue();
      } else if (c == '{') {
        open_.push_back('{');
        state_ = State::kKeyOrClose;
      } else if (c == '[') {
        open_.push_back('[');
        state_ = State::kValueOrClose;
      } else if (c == '"') {
        key_ = false;
        state_ = State::kString;
      } else if (c == '-') {
        state_ = State::kMinus;
      } else if (c == '0') {
        state_ = State::kZero;
      } else if (IsDigit(c)) {
        state_ = State::kInteger;
      } else if (c == 't') {
        literal_rest_ = "rue";
        state_ = State::kLiteral;
      } else if (c == 'f') {
        literal_rest_ = "alse";
        state_ = State::kLiteral;
      } else if (c == 'n') {
        literal_rest_ = "ull";
        state_ = State::kLiteral;
      } else {
        state_ = State::kMalformed;
      }
      return;
    case State::kBom1:
      state_ = c == 0xBB ? State::kBom2 : State::kMalformed;
      return;
    case State::kBom2:
      state_ = c == 0xBF ? State::kStart : State::kMalformed;
      return;
    case State::kKeyOrClose:
    case State::kKey:
      if (IsWhitespace(c)) return;
      if (c == '}' && state_ == State::kKeyOrClose) {
        open_.pop_back();
        EndValue();
      } else if (c == '"') {
        key_ = true;
        state_ = State::kString;
      } else {
        state_ = State::kMalformed;
      }
      return;
    case State::kColon:
      if (IsWhitespace(c)) return;
      state_ = c == ':' ? State::kValue : State::kMalformed;
      return;
    case State::kCommaOrClose:
      if (IsWhitespace(c)) return;
      if (c == ',') {
        state_ = open_.back() == '{' ? State::kKey : State::kValue;
      } else if ((c == '}' && open_.back() == '{') || (c == ']' && open_.back() == '[')) {
        open_.pop_back();
        EndValue();
      } else {
        state_ = State::kMalformed;
      }
      return;
    case State::kEnd:
      if (!IsWhitespace(c)) state_ = State::kMalformed;
      return;
    case State::kString:
      if (want_low_surrogate_) {
        state_ = State::kMalformed;
      } else if (c == '"') {
        if (key_) {
          state_ = State::kColon;
        } else {
          EndValue();
        }
      } else if (c == '\\') {
        state_ = State::kEscape;
      } else if (c < 0x20) {
        state_ = State::kMalformed;
      }
      return;
    case State::kEscape:
      if (c == 'u') {
        hex_digits_ = 0;
        code_unit_ = 0;
        state_ = State::kUnicode;
      } else if (!want_low_surrogate_ && (c == '"' || c == '\\' || c == '/' || c == 'b' ||
                                          c == 'f' || c == 'n' || c == 'r' || c == 't')) {
        state_ = State::kString;
      } else {
        state_ = State::kMalformed;
      }
      return;
    case State::kUnicode: {
      const int value = HexValue(c);
      if (value < 0) {
        state_ = State::kMalformed;
        return;
      }
      code_unit_ = code_unit_ * 16 + static_cast<std::uint32_t>(value);
      if (++hex_digits_ < 4) return;
      const bool high = code_unit_ >= 0xD800 && code_unit_ <= 0xDBFF;
      const bool low = code_unit_ >= 0xDC00 && code_unit_ <= 0xDFFF;
      if (want_low_surrogate_ != low || (want_low_surrogate_ && high)) {
        state_ = State::kMalformed;
      } else if (high) {
        want_low_surrogate_ = true;
        state_ = State::kLowBackslash;
      } else {
        want_low_surrogate_ = false;
        state_ = State::kString;
      }
      return;
    }
    case State::kLowBackslash:
      state_ = c == '\\' ? State::kLowU : State::kMalformed;
      return;
    case State::kLowU:
      if (c == 'u') {
        hex_digits_ = 0;
        code_unit_ = 0;
        state_ = State::kUnicode;
      } else {
        state_ = State::kMalformed;
      }
      return;
    case State::kMinus:
      if (c == '0') {
        state_ = State::kZero;
      } else if (IsDigit(c)) {
        state_ = State::kInteger;
      } else {
        state_ = State::kMalformed;
      }
      return;
    case State::kZero:
    case State::kInteger:
    case State::kFraction:
    case State::kExponentDigits:
      if (IsDigit(c) && state_ != State::kZero) return;
      if (c == '.' && (state_ == State::kZero || state_ == State::kInteger)) {
        state_ = State::kDot;
        return;
      }
      if ((c == 'e' || c == 'E') && state_ != State::kExponentDigits) {
        state_ = State::kExponent;
        return;
      }
      // The byte after a complete number belongs to what follows the number.
      EndValue();
      Step(c);
      return;
    case State::kDot:
      state_ = IsDigit(c) ? State::kFraction : State::kMalformed;
      return;
    case State::kExponent:
      if (c == '+' || c == '-') {
        state_ = State::kExponentSign;
        return;
      }
      [[fallthrough]];
    case State::kExponentSign:
      state_ = IsDigit(c) ? State::kExponentDigits : State::kMalformed;
      return;
    case State::kLiteral:
      if (c != static_cast<unsigned char>(literal_rest_.front())) {
        state_ = State::kMalformed;
        return;
      }
      literal_rest_.remove_prefix(1);
      if (literal_rest_.empty()) EndValue();
      return;
    case State::kMalformed:
      return;
  }
}

}  // namespace velkara::library

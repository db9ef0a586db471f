/*
 * Implements Python's printf-style `%` formatting over template values. `PercentFormat` copies
 * literal characters and, for each `%`, parses an optional `(key)`, flags into a `Spec`, a width
 * and a precision (digits, or `*` taking the next positional argument), skips length modifiers and
 * dispatches on the conversion character. Strings and characters go straight to `Pad`, while
 * numbers go through `FormatInteger` or `FormatFloat`; each of these builds a sign and a body, and
 * `Pad` applies the width. Positional arguments are consumed in order through `take`. Widths are
 * checked as they are read, and the output size after each field.
 */
#include "library/common/text/prompts/internal/percent_format.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "absl/strings/str_cat.h"
#include "library/common/text/prompts/internal/template_values.h"

namespace velkara::library::template_internal {
namespace {

// Flags can appear in any order and may repeat; a precision of -1 means none was given, which
// differs from an explicit `.0`.
struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  size_t width = 0;
  int precision = -1;
};

// The width counts the sign and the body together, and left alignment wins over zero fill. Zero
// fill applies only to numeric bodies and goes between sign and body. Example: width 6, sign "-",
// body "42": with zero fill "-00042", without it "   -42".
std::string Pad(const Spec& spec, const std::string& sign, const std::string& body, bool numeric) {
  size_t length = sign.size() + body.size();
  if (spec.width <= length) return sign + body;
  size_t fill = spec.width - length;
  if (spec.left) return sign + body + std::string(fill, ' ');
  if (spec.zero && numeric) return sign + std::string(fill, '0') + body;
  return std::string(fill, ' ') + sign + body;
}

// A float is accepted only for `d`, `i` and `u`, and is truncated toward zero by the cast. The
// 9.2e18 bound keeps the cast below the largest int64 value (about 9.22e18).
std::string FormatInteger(const Spec& spec, char conversion, const Value& arg) {
  int64_t value;
  if (arg.is_float()) {
    if (conversion != 'd' && conversion != 'i' && conversion != 'u') {
      throw std::runtime_error(absl::StrCat("%", std::string(1, conversion),
                                            " format: an integer is required, not float"));
    }
    double d = arg.float_value();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
      throw std::runtime_error("cannot convert float to a 64-bit integer");
    }
    value = static_cast<int64_t>(d);
  } else if (IsIntegral(arg)) {
    value = ToInteger(arg, "format");
  } else {
    throw std::runtime_error(
        absl::StrCat("%", std::string(1, conversion), " format: a real number is required"));
  }
  // Negating in unsigned arithmetic covers INT64_MIN: 0 - 2^63 modulo 2^64 is 2^63, whereas
  // negating it as a signed value would overflow.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char buffer[80];
  const char* fmt = conversion == 'o'   ? "%llo"
                    : conversion == 'x' ? "%llx"
                    : conversion == 'X' ? "%llX"
                                        : "%llu";
  // The sign is added separately, so only the magnitude is printed here; the longest result, 22
  // octal digits, fits the buffer.
  std::snprintf(buffer, sizeof(buffer), fmt, static_cast<unsigned long long>(magnitude));
  std::string digits = buffer;
  // Precision is a minimum digit count, applied before any prefix: `%.5d` of 42 gives "00042".
  if (spec.precision >= 0 && digits.size() < static_cast<size_t>(spec.precision)) {
    digits.insert(0, spec.precision - digits.size(), '0');
  }
  if (spec.alt) {
    if (conversion == 'o') digits.insert(0, "0o");
    if (conversion == 'x') digits.insert(0, "0x");
    if (conversion == 'X') digits.insert(0, "0X");
  }
  std::string sign = value < 0 ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  // Zero fill with `#`: the prefix travels with the sign, so `Pad` puts the zeros after it.
  // `%#08x` of 255: prefix "0x", body "ff", width 8, giving "0x0000ff".
  if (spec.alt && spec.zero && !spec.left &&
      (conversion == 'o' || conversion == 'x' || conversion == 'X')) {
    // Python pads between the prefix and the digits.
    std::string prefix = digits.substr(0, 2);
    return Pad(spec, sign + prefix, digits.substr(2), true);
  }
  return Pad(spec, sign, digits, true);
}

// The absolute value is printed with C's printf and the sign is added here. The precision defaults
// to 6, and the first `snprintf` call only measures the length.
std::string FormatFloat(const Spec& spec, char conversion, const Value& arg) {
  double value = ToDouble(arg, "format");
  std::string fmt = "%";
  if (spec.alt) fmt += '#';
  fmt += ".*";
  fmt += conversion;
  int precision = spec.precision >= 0 ? spec.precision : 6;
  int size = std::snprintf(nullptr, 0, fmt.c_str(), precision, std::fabs(value));
  // One extra byte for the terminator that `snprintf` writes; `resize` drops it afterwards.
  std::string body(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(body.data(), body.size(), fmt.c_str(), precision, std::fabs(value));
  body.resize(size);
  // `signbit` gives -0.0 its "-" ("-0.000000"), while NaN never gets one. Infinity and NaN are
  // passed as non-numeric, so they are padded with spaces rather than zeros.
  bool negative = std::signbit(value) && !std::isnan(value);
  std::string sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  return Pad(spec, sign, body, std::isfinite(value));
}

// Throws unless `n` is an acceptable width or precision.
void CheckWidth(int64_t n) {
  // Only the upper bound is checked; callers deal with negative values before or after this.
  if (n > static_cast<int64_t>(kMaxFormatWidth)) {
    throw std::runtime_error(
        absl::StrCat("format width or precision above ", kMaxFormatWidth, "."));
  }
}

}  // namespace

std::string PercentFormat(const std::string& format, const std::vector<Value>& args,
                          const Value* mapping) {
  std::string out;
  size_t next_arg = 0;
  // With a mapping every value must come from a key, so an unkeyed conversion or a `*` width or
  // precision throws.
  auto take = [&]() -> const Value& {
    if (mapping != nullptr) throw std::runtime_error("format requires a mapping");
    if (next_arg >= args.size()) throw std::runtime_error("not enough arguments for format string");
    return args[next_arg++];
  };
  auto read_number = [&](size_t& i) -> size_t {
    size_t n = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      n = n * 10 + (format[i++] - '0');
      // Checking after each digit stops a long run of digits before `n` can overflow.
      CheckWidth(static_cast<int64_t>(n));
    }
    return n;
  };
  for (size_t i = 0; i < format.size();) {
    char c = format[i++];
    if (c != '%') {
      out += c;
      continue;
    }
    // A lone trailing `%` is an error.
    if (i >= format.size()) throw std::runtime_error("incomplete format");
    const Value* arg = nullptr;
    Value keyed;
    // The key runs to the first `)`, with no nesting. The member is copied into `keyed`, which
    // lives for this iteration, so `arg` stays valid until the field is written.
    if (format[i] == '(') {
      if (mapping == nullptr) throw std::runtime_error("format requires a mapping");
      size_t close = format.find(')', i);
      if (close == std::string::npos) throw std::runtime_error("incomplete format key");
      const std::string key = format.substr(i + 1, close - i - 1);
      const Value* member = mapping->dict().Find(Value(key));
      if (member == nullptr) throw std::runtime_error("KeyError: '" + key + "'");
      keyed = *member;
      arg = &keyed;
      i = close + 1;
    }
    Spec spec;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-')
        spec.left = true;
      else if (f == '+')
        spec.plus = true;
      else if (f == ' ')
        spec.space = true;
      else if (f == '#')
        spec.alt = true;
      else if (f == '0')
        spec.zero = true;
      else
        break;
    }
    // A negative `*` width means left alignment, as in Python: `"%*d" % (-5, 1)` gives "1    ".
    if (i < format.size() && format[i] == '*') {
      ++i;
      int64_t w = ToInteger(take(), "* width");
      if (w < 0) {
        spec.left = true;
        w = -w;
      }
      CheckWidth(w);
      spec.width = static_cast<size_t>(w);
    } else {
      spec.width = read_number(i);
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        ++i;
        int64_t p = ToInteger(take(), "* precision");
        CheckWidth(p);
        // A negative `*` precision is treated as 0.
        spec.precision = p < 0 ? 0 : static_cast<int>(p);
      } else {
        spec.precision = static_cast<int>(read_number(i));
      }
    }
    while (i < format.size() && (format[i] == 'h' || format[i] == 'l' || format[i] == 'L')) ++i;
    // A format that ends after the flags, width or precision has no conversion character.
    if (i >= format.size()) throw std::runtime_error("incomplete format");
    char conversion = format[i++];
    // `%%` consumes no argument, even when flags or a width come before it.
    if (conversion == '%') {
      out += '%';
      continue;
    }
    const Value& value = arg != nullptr ? *arg : take();
    switch (conversion) {
      case 's':
      case 'r':
      case 'a': {
        // `a` is formatted like `r`. A precision truncates: `"%.3s" % "abcdef"` gives "abc".
        std::string s = conversion == 's' ? PyStr(value) : PyRepr(value);
        if (spec.precision >= 0 && s.size() > static_cast<size_t>(spec.precision))
          s.resize(spec.precision);
        out += Pad(spec, "", s, false);
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        out += FormatInteger(spec, conversion, value);
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
        out += FormatFloat(spec, conversion, value);
        break;
      case 'c': {
        std::string s;
        // A non-empty string is used as it is. Anything else must convert to an integer code
        // point, which is then appended as UTF-8.
        if (value.is_string() && value.string().size() >= 1) {
          s = value.string();
        } else {
          int64_t code = ToInteger(value, "%c");
          if (code < 0 || code > 0x10FFFF)
            throw std::runtime_error("%c arg not in range(0x110000)");
          AppendUtf8(s, static_cast<uint32_t>(code));
        }
        out += Pad(spec, "", s, false);
        break;
      }
      default:
        throw std::runtime_error(
            absl::StrCat("unsupported format character '", std::string(1, conversion), "'"));
    }
    // Checking after every field keeps the output's growth bounded by one conversion at a time.
    CheckStringSize(out.size());
  }
  // Surplus arguments are an error only for positional formatting; when a mapping is given, `args`
  // is not consulted.
  if (mapping == nullptr && next_arg < args.size()) {
    throw std::runtime_error("not all arguments converted during string formatting");
  }
  return out;
}

}  // namespace velkara::library::template_internal

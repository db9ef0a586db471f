/*
 * Turns integer digit strings into either a 64-bit int or a big int kept as a signed decimal
 * string, and gives big ints negation, absolute value, rounding, float conversion and comparison.
 * Non-decimal digits are accumulated in base-10^9 limbs by MultiplyAdd and printed by
 * LimbsToDecimal, and large floats are expanded to exact decimals the same way. Every integer
 * result passes through IntegerFromDecimal, which picks the 64-bit form whenever the value fits.
 * Comparisons work on the decimal strings, ordering by length first and then character by
 * character.
 */
#include "library/common/text/prompts/internal/big_integer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"

namespace velkara::library::template_internal {
namespace {

// A magnitude as limbs of nine decimal digits, least significant first.
using Limbs = std::vector<uint32_t>;
constexpr uint32_t kLimbBase = 1000000000;

// n = n * factor + add, for factor < 2^32.
void MultiplyAdd(Limbs& n, uint32_t factor, uint32_t add) {
  // Each limb stays below 10^9 and factor below 2^32, so limb * factor + carry stays below 2^64.
  // Example: {999999999} times 10 plus 5 gives v = 9999999995, limb 999999995 and carry 9, which
  // is pushed, giving {999999995, 9}.
  uint64_t carry = add;
  for (uint32_t& limb : n) {
    const uint64_t v = uint64_t{limb} * factor + carry;
    limb = static_cast<uint32_t>(v % kLimbBase);
    carry = v / kLimbBase;
  }
  // On an empty n the loop above does nothing and add alone becomes the first limb; a zero add
  // leaves n empty, which LimbsToDecimal reads as "0".
  while (carry != 0) {
    n.push_back(static_cast<uint32_t>(carry % kLimbBase));
    carry /= kLimbBase;
  }
}

std::string LimbsToDecimal(const Limbs& n) {
  if (n.empty()) return "0";
  // The top limb prints without padding and every lower limb is padded to nine digits, so {5, 1}
  // prints as "1000000005".
  std::string out = std::to_string(n.back());
  for (size_t i = n.size() - 1; i-- > 0;) {
    const std::string limb = std::to_string(n[i]);
    out.append(9 - limb.size(), '0');
    out += limb;
  }
  return out;
}

[[noreturn]] void TooManyDigits() {
  throw std::runtime_error(absl::StrCat("Exceeds the limit (", kMaxIntegerDigits,
                                        " digits) for integer string conversion"));
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 lowercases an ASCII letter, so 'A' and 'a' both give 10; the caller passes
  // only digits valid for the base.
  return (c | 0x20) - 'a' + 10;
}

bool IsNegative(std::string_view decimal) { return !decimal.empty() && decimal[0] == '-'; }
std::string_view Magnitude(std::string_view decimal) {
  return IsNegative(decimal) ? decimal.substr(1) : decimal;
}

// Orders two magnitudes written without leading zeros.
int CompareMagnitudes(std::string_view a, std::string_view b) {
  // Without leading zeros, a longer magnitude is the larger one, and at equal length the character
  // order is the numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Orders two signed decimals written without leading zeros.
int CompareDecimals(std::string_view a, std::string_view b) {
  if (IsNegative(a) != IsNegative(b)) return IsNegative(a) ? -1 : 1;
  const int c = CompareMagnitudes(Magnitude(a), Magnitude(b));
  // When both are negative, the larger magnitude is the smaller number, so the magnitude order is
  // flipped.
  return IsNegative(a) ? -c : c;
}

constexpr double kTwoTo53 = 9007199254740992.0;
constexpr double kTwoTo63 = 9223372036854775808.0;

// The sign of `integer - d` for a 64-bit or big int, exactly.
int CompareIntegerWithDouble(const Value& integer, double d) {
  if (std::isnan(d)) return 0;
  if (std::isinf(d)) return d > 0 ? -1 : 1;
  if (!integer.is_big_int()) {
    const int64_t x = integer.is_bool() ? int64_t{integer.bool_value()} : integer.int_value();
    // Within ±2^53 every int64 converts to double exactly, so a plain double comparison is exact.
    if (x >= -(int64_t{1} << 53) && x <= (int64_t{1} << 53)) {
      const double y = static_cast<double>(x);  // exact
      return y < d ? -1 : y > d ? 1 : 0;
    }
    // Past 2^53 the int is compared with d's whole part; beyond the int64 range d lies outside
    // every int64, and inside it the cast on the next lines is in range.
    if (d >= kTwoTo63) return -1;
    if (d < -kTwoTo63) return 1;
    const double whole = std::trunc(d);
    const int64_t w = static_cast<int64_t>(whole);
    if (x != w) return x < w ? -1 : 1;
    // x equals d's whole part here, so any fraction of d decides the order.
    return d > whole ? -1 : d < whole ? 1 : 0;
  }
  const std::string& decimal = integer.big_int_decimal();
  // A big int lies beyond every float below 2^63 in size; larger floats are whole numbers.
  if (std::fabs(d) < kTwoTo63) return IsNegative(decimal) ? -1 : 1;
  // Both sides are exact decimals, so the string comparison decides.
  return CompareDecimals(decimal, IntegralDoubleToDecimal(d));
}

}  // namespace

Value IntegerFromDigits(std::string_view digits, int base, bool negative) {
  // Leading zeros are dropped first, so "000" and "-0" both give 0, and the digit limit counts
  // only significant digits.
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return Value(int64_t{0});
  const std::string_view significant = digits.substr(first);
  std::string decimal = negative ? "-" : "";
  if (base == 10) {
    if (significant.size() > kMaxIntegerDigits) TooManyDigits();
    decimal += significant;
    return IntegerFromDecimal(std::move(decimal));
  }
  // Refused before any work when even the bits alone give too many digits (log10(2) < 0.30103).
  const int bits_per_digit = base == 16 ? 4 : base == 8 ? 3 : 1;
  // Bits times log10(2) estimates the decimal length without any multiplication, so 20000 binary
  // digits (about 6021 decimal digits) are refused at once; the one-digit slack leaves borderline
  // inputs to the exact check after conversion.
  if (static_cast<double>(significant.size()) * bits_per_digit * 0.30103 > kMaxIntegerDigits + 1) {
    TooManyDigits();
  }
  Limbs n;
  for (char c : significant) MultiplyAdd(n, static_cast<uint32_t>(base), DigitValue(c));
  const std::string magnitude = LimbsToDecimal(n);
  if (magnitude.size() > kMaxIntegerDigits) TooManyDigits();
  return IntegerFromDecimal(decimal + magnitude);
}

Value IntegerFromDecimal(std::string decimal) {
  const bool negative = IsNegative(decimal);
  const std::string_view magnitude = Magnitude(decimal);
  // A value fits int64 when its magnitude is at most 2^63 - 1, or at most 2^63 when negative.
  if (CompareMagnitudes(magnitude, negative ? "9223372036854775808" : "9223372036854775807") > 0) {
    return Value::MakeBigInt(std::move(decimal));
  }
  uint64_t n = 0;
  for (char c : magnitude) n = n * 10 + static_cast<uint64_t>(c - '0');
  // 0 - n wraps in unsigned arithmetic before the cast, so a magnitude of 2^63 becomes INT64_MIN
  // without signed overflow.
  return Value(negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n));
}

std::string IntegralDoubleToDecimal(double d) {
  const bool negative = d < 0;
  const double a = std::fabs(d);
  std::string magnitude;
  // Below 2^64 an integral double converts to uint64 exactly.
  if (a < 18446744073709551616.0) {
    magnitude = std::to_string(static_cast<uint64_t>(a));
  } else {
    // a = mantissa * 2^shift with a 53-bit mantissa.
    int exponent = 0;
    const double fraction = std::frexp(a, &exponent);
    // frexp returns a fraction in [0.5, 1), so scaling it by 2^53 gives a whole mantissa below
    // 2^53; for 2^64, fraction 0.5 and exponent 65 give mantissa 2^52 and shift 12.
    const auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
    int shift = exponent - 53;
    Limbs n;
    MultiplyAdd(n, 1, static_cast<uint32_t>(mantissa % kLimbBase));
    if (mantissa >= kLimbBase) n.push_back(static_cast<uint32_t>(mantissa / kLimbBase));
    // Doubling in steps of at most 2^29 keeps each factor below 2^32, as MultiplyAdd needs; a
    // shift of 70 takes three steps of 29, 29 and 12.
    for (; shift > 0; shift -= 29) MultiplyAdd(n, uint32_t{1} << std::min(shift, 29), 0);
    magnitude = LimbsToDecimal(n);
  }
  if (magnitude == "0") return magnitude;
  return negative ? "-" + magnitude : magnitude;
}

Value NegateInteger(const Value& value) {
  if (value.is_big_int()) {
    const std::string& decimal = value.big_int_decimal();
    // Going through IntegerFromDecimal lets the negation of "9223372036854775808" come back as the
    // 64-bit INT64_MIN.
    return IntegerFromDecimal(IsNegative(decimal) ? decimal.substr(1) : "-" + decimal);
  }
  const int64_t i = value.int_value();
  // -INT64_MIN does not fit int64, so it becomes a big int.
  if (i == INT64_MIN) return Value::MakeBigInt("9223372036854775808");
  return Value(-i);
}

Value AbsInteger(const Value& value) {
  if (value.is_big_int()) return Value::MakeBigInt(std::string(Magnitude(value.big_int_decimal())));
  return value.int_value() < 0 ? NegateInteger(value) : value;
}

Value RoundInteger(const Value& value, int64_t places) {
  const std::string decimal =
      value.is_big_int() ? value.big_int_decimal() : std::to_string(value.int_value());
  const std::string_view magnitude = Magnitude(decimal);
  // Rounding away more digits than the magnitude has always gives 0, as with round(42, -3).
  if (places > static_cast<int64_t>(magnitude.size())) return Value(int64_t{0});
  const size_t kept = magnitude.size() - static_cast<size_t>(places);
  std::string head(magnitude.substr(0, kept));
  const std::string_view tail = magnitude.substr(kept);
  // The dropped digits against one half of 10^places: "5" and zeros.
  int half = tail[0] < '5' ? -1 : tail[0] > '5' ? 1 : 0;
  if (half == 0 && tail.find_first_not_of('0', 1) != std::string_view::npos) half = 1;
  const bool head_odd = !head.empty() && (head.back() - '0') % 2 != 0;
  if (half > 0 || (half == 0 && head_odd)) {
    // head + 1, in decimal.
    size_t i = head.size();
    while (i > 0 && head[i - 1] == '9') head[--i] = '0';
    // A carry past the top digit, or an empty head with a tail above one half, puts a new leading
    // 1 in front, so 501 with places 3 becomes 1000.
    if (i == 0) {
      head.insert(head.begin(), '1');
    } else {
      ++head[i - 1];
    }
  }
  if (head.empty() || head.find_first_not_of('0') == std::string::npos) return Value(int64_t{0});
  // Rounding up can add a digit, so the limit is checked on the result's length.
  if (head.size() + static_cast<size_t>(places) > kMaxIntegerDigits) TooManyDigits();
  std::string rounded = IsNegative(decimal) ? "-" : "";
  rounded += head;
  rounded.append(static_cast<size_t>(places), '0');
  return IntegerFromDecimal(std::move(rounded));
}

double BigIntToDouble(const Value& value) {
  // strtod rounds the decimal to the nearest double and returns infinity when it is out of range,
  // which is caught on the next line.
  const double d = std::strtod(value.big_int_decimal().c_str(), nullptr);
  if (std::isinf(d)) throw std::runtime_error("int too large to convert to float");
  return d;
}

int CompareNumbers(const Value& a, const Value& b) {
  const bool float_a = a.is_float(), float_b = b.is_float();
  if (float_a && float_b) {
    const double x = a.float_value(), y = b.float_value();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (float_b) return CompareIntegerWithDouble(a, b.float_value());
  if (float_a) return -CompareIntegerWithDouble(b, a.float_value());
  if (a.is_big_int() && b.is_big_int()) {
    return CompareDecimals(a.big_int_decimal(), b.big_int_decimal());
  }
  // A big int lies beyond every 64-bit int.
  if (a.is_big_int()) return IsNegative(a.big_int_decimal()) ? -1 : 1;
  if (b.is_big_int()) return IsNegative(b.big_int_decimal()) ? 1 : -1;
  // A bool orders as 0 or 1.
  const int64_t x = a.is_bool() ? int64_t{a.bool_value()} : a.int_value();
  const int64_t y = b.is_bool() ? int64_t{b.bool_value()} : b.int_value();
  return x < y ? -1 : x > y ? 1 : 0;
}

bool BigIntEqualsDouble(const Value& big, double d) {
  // The finiteness check is needed because CompareIntegerWithDouble reports a NaN as equal.
  return std::isfinite(d) && CompareIntegerWithDouble(big, d) == 0;
}

}  // namespace velkara::library::template_internal

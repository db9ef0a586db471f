#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_BIG_INTEGER_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_BIG_INTEGER_H_

// Python ints beyond 64 bits, as templates meet them: in literals, from `int` of long digit
// strings or large floats, and from negating or taking the absolute value of such ints. They print,
// compare (with ints and floats exactly, as Python does), key dicts, and convert to float and JSON
// as Python's ints do; arithmetic that needs more than 64 bits is refused with an error.
//
// Like Python's own int-to-text conversion, integers are limited to `kMaxIntegerDigits` decimal
// digits, which also bounds the time spent converting them.
//
// Thread-safety: free functions without shared state; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "library/common/text/prompts/internal/value.h"

namespace velkara::library::template_internal {

// Python's default limit on the decimal digits of an int converted from or to text.
inline constexpr size_t kMaxIntegerDigits = 4300;

// The int that `digits` (digits of `base` 2, 8, 10 or 16, at least one, no sign, no "_") stand
// for, negated if `negative`: a 64-bit int when it fits, a big int beyond. Throws past
// `kMaxIntegerDigits` decimal digits.
Value IntegerFromDigits(std::string_view digits, int base, bool negative);

// The int with the decimal digits `decimal` (a leading "-" if negative, no leading zero): a
// 64-bit int when it fits, a big int beyond.
Value IntegerFromDecimal(std::string decimal);

// The decimal digits of a float that holds an integer (finite, without fraction), exactly.
std::string IntegralDoubleToDecimal(double d);

// `-value` and `abs(value)` of a 64-bit or big int.
Value NegateInteger(const Value& value);
Value AbsInteger(const Value& value);

// Python's `round(value, -places)` of a 64-bit or big int, for `places` > 0: to a multiple of
// 10^places, halves to the even multiple.
Value RoundInteger(const Value& value, int64_t places);

// Python's `float(value)` of a big int: the nearest float; throws beyond the floats' range.
double BigIntToDouble(const Value& value);

// Python's ordering of two numbers (bools, ints, big ints or floats), exact between ints and
// floats: negative, zero or positive. A NaN orders as equal to anything.
int CompareNumbers(const Value& a, const Value& b);

// True if `d` holds exactly the big int `big`.
bool BigIntEqualsDouble(const Value& big, double d);

}  // namespace velkara::library::template_internal

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_BIG_INTEGER_H_

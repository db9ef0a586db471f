#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_ARITHMETIC_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_ARITHMETIC_H_

// The arithmetic and concatenation operators of templates with Python's results (true division,
// floor division and modulo rounding towards negative infinity, `str * int`), failing cleanly: a
// zero divisor or an integer overflow throws instead of trapping, and strings and lists grow only
// within the render limits. Big ints (big_integer.h) compute only with floats.
//
// Thread-safety: free functions without shared state; safe from any thread.

#include "library/common/text/prompts/internal/value.h"

namespace velkara::library::template_internal {

enum class ArithmeticOp { kAdd, kSub, kMul, kPow, kDiv, kFloorDiv, kMod, kConcat };

// `left op right`. Type combinations that Python rejects throw.
Value Apply(ArithmeticOp op, const Value& left, const Value& right);

// `-value` for a number; the smallest 64-bit int negates to a big int.
Value Negate(const Value& value);

}  // namespace velkara::library::template_internal

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_ARITHMETIC_H_

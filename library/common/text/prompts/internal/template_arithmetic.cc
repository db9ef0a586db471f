/*
 * Implements the template's binary arithmetic and unary minus with Python semantics on `Value`.
 * `Apply` first handles operands beyond 64 bits, which may combine only with floats, then switches
 * on the operator. Integer results use checked 64-bit builtins and throw on overflow. String and
 * list results are size-checked before they are built, and their bytes are charged against the
 * render limits. `%` on a string is handed to `PercentFormat`.
 */
#include "library/common/text/prompts/internal/template_arithmetic.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "library/common/text/prompts/internal/big_integer.h"
#include "library/common/text/prompts/internal/percent_format.h"
#include "library/common/text/prompts/internal/render_limits.h"
#include "library/common/text/prompts/internal/template_values.h"

namespace velkara::library::template_internal {
namespace {

[[noreturn]] void Overflow() {
  throw std::runtime_error("integer overflow: the result does not fit in 64 bits");
}

bool IsNumeric(const Value& v) { return v.is_number() || v.is_bool(); }

[[noreturn]] void Unsupported(const char* op, const Value& l, const Value& r) {
  throw std::runtime_error(std::string("unsupported operand type(s) for ") + op + ": '" +
                           TypeName(l) + "' and '" + TypeName(r) + "'");
}

// A count of zero or less yields an empty value of the same kind. Testing `count > max / size`
// rejects oversized results before the product can overflow; passing max + 1 raises the usual size
// error. Example: "ab" * 3 is "ababab" and charges 6 bytes.
Value Repeat(const Value& sequence, int64_t count) {
  if (sequence.is_string()) {
    const std::string& s = sequence.string();
    if (count <= 0 || s.empty()) return Value(std::string());
    if (static_cast<uint64_t>(count) > kMaxStringBytes / s.size())
      CheckStringSize(kMaxStringBytes + 1);
    ChargeRenderBytes(s.size() * static_cast<uint64_t>(count));
    std::string out;
    out.reserve(s.size() * count);
    for (int64_t i = 0; i < count; ++i) out += s;
    return Value(out);
  }
  // Any non-string here is treated as a list or tuple, and a tuple stays a tuple.
  const Value::List& items = sequence.items();
  Value::List out;
  if (count > 0 && !items.empty()) {
    if (static_cast<uint64_t>(count) > kMaxListItems / items.size())
      CheckListSize(kMaxListItems + 1);
    // Items are shared, not copied; still count their text as a copy would, so that a render's
    // total stays what it was.
    uint64_t item_bytes = 0;
    for (const Value& item : items) {
      if (item.is_string()) item_bytes += item.string().size();
    }
    // Only string items are counted, so the charge is the text a full copy would hold.
    ChargeRenderBytes(item_bytes * static_cast<uint64_t>(count));
    out.reserve(items.size() * static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) out.insert(out.end(), items.begin(), items.end());
  }
  return sequence.is_tuple() ? Value::MakeTuple(std::move(out)) : Value::MakeList(std::move(out));
}

// Square-and-multiply, with `base` squared only while exponent bits remain, so that a base past
// its last use cannot overflow needlessly. For 3**5 (binary 101): result 3, base 9; then base 81;
// then result 243, exponent 0, and no further squaring.
int64_t IntPow(int64_t base, int64_t exponent) {
  int64_t result = 1;
  while (exponent > 0) {
    if (exponent & 1) {
      if (__builtin_mul_overflow(result, base, &result)) Overflow();
    }
    exponent >>= 1;
    if (exponent > 0 && __builtin_mul_overflow(base, base, &base)) Overflow();
  }
  return result;
}

}  // namespace

Value Apply(ArithmeticOp op, const Value& l, const Value& r) {
  // Ints beyond 64 bits compute only with floats, as the float they convert to; a result that
  // would need integer arithmetic beyond 64 bits is refused.
  if ((l.is_big_int() || r.is_big_int()) && op != ArithmeticOp::kConcat && !l.is_string()) {
    // Any operand beyond 64 bits is converted to a double and `Apply` runs again with ordinary
    // values. `kConcat` and a string left operand skip this branch, so concatenation and string
    // formatting accept such values.
    if (l.is_float() || r.is_float()) {
      return Apply(op, l.is_big_int() ? Value(BigIntToDouble(l)) : l,
                   r.is_big_int() ? Value(BigIntToDouble(r)) : r);
    }
    if (IsNumeric(l) || IsNumeric(r) || (l.is_big_int() && r.is_big_int())) {
      throw std::runtime_error("integer arithmetic beyond 64 bits is not supported");
    }
  }
  const bool ints = IsIntegral(l) && IsIntegral(r);
  const bool numbers = IsNumeric(l) && IsNumeric(r);
  switch (op) {
    case ArithmeticOp::kConcat: {
      // `~` stringifies both operands, so it accepts operands of any type.
      std::string a = PyStr(l), b = PyStr(r);
      CheckStringSize(a.size() + b.size());
      return Value(a + b);
    }
    case ArithmeticOp::kAdd:
      // Undefined values are refused before any type dispatch, so the error names the undefined
      // value rather than a type mismatch.
      if (l.is_undefined() || r.is_undefined()) {
        throw std::runtime_error("Undefined value used in '+': an undefined variable or member.");
      }
      if (l.is_string() && r.is_string()) {
        const std::string& a = l.string();
        const std::string& b = r.string();
        CheckStringSize(a.size() + b.size());
        std::string out;
        out.reserve(a.size() + b.size());
        out.append(a).append(b);
        return Value(std::move(out));
      }
      if (l.is_string() || r.is_string())
        throw std::runtime_error("can only concatenate str (not another type) to str");
      // Only list + list and tuple + tuple concatenate; mixed kinds fall through to the error.
      if (l.is_sequence() && l.kind() == r.kind()) {
        CheckListSize(l.items().size() + r.items().size());
        Value::List out = l.items();
        out.insert(out.end(), r.items().begin(), r.items().end());
        return l.is_tuple() ? Value::MakeTuple(std::move(out)) : Value::MakeList(std::move(out));
      }
      if (ints) {
        int64_t out;
        if (__builtin_add_overflow(ToInteger(l, "+"), ToInteger(r, "+"), &out)) Overflow();
        return Value(out);
      }
      if (numbers) return Value(ToDouble(l, "+") + ToDouble(r, "+"));
      Unsupported("+", l, r);
    case ArithmeticOp::kSub:
      if (ints) {
        int64_t out;
        if (__builtin_sub_overflow(ToInteger(l, "-"), ToInteger(r, "-"), &out)) Overflow();
        return Value(out);
      }
      if (numbers) return Value(ToDouble(l, "-") - ToDouble(r, "-"));
      Unsupported("-", l, r);
    case ArithmeticOp::kMul:
      if ((l.is_string() || l.is_sequence()) && IsIntegral(r)) return Repeat(l, ToInteger(r, "*"));
      if ((r.is_string() || r.is_sequence()) && IsIntegral(l)) return Repeat(r, ToInteger(l, "*"));
      if (ints) {
        int64_t out;
        if (__builtin_mul_overflow(ToInteger(l, "*"), ToInteger(r, "*"), &out)) Overflow();
        return Value(out);
      }
      if (numbers) return Value(ToDouble(l, "*") * ToDouble(r, "*"));
      Unsupported("*", l, r);
    case ArithmeticOp::kPow:
      // A negative integer exponent falls through to floats: 2 ** -1 is 0.5.
      if (ints && ToInteger(r, "**") >= 0)
        return Value(IntPow(ToInteger(l, "**"), ToInteger(r, "**")));
      if (numbers) {
        double base = ToDouble(l, "**"), exponent = ToDouble(r, "**");
        if (base == 0.0 && exponent < 0) {
          throw std::runtime_error("0.0 cannot be raised to a negative power");
        }
        return Value(std::pow(base, exponent));
      }
      throw std::runtime_error("unsupported operand type(s) for **");
    case ArithmeticOp::kDiv:
      if (numbers) {
        double divisor = ToDouble(r, "/");
        // The float zero test also catches an integer 0 divisor, since it is converted first.
        if (divisor == 0.0) throw std::runtime_error("division by zero");
        return Value(ToDouble(l, "/") / divisor);
      }
      throw std::runtime_error("unsupported operand type(s) for /");
    case ArithmeticOp::kFloorDiv:
    case ArithmeticOp::kMod: {
      const bool floor_div = op == ArithmeticOp::kFloorDiv;
      // `%` with a string on the left always formats: a tuple gives positional arguments, a dict
      // gives a mapping, and any other value becomes the single argument.
      if (!floor_div && l.is_string()) {
        // `"%s and %s" % (a, b)`: Python's string formatting.
        return Value(r.is_tuple()  ? PercentFormat(l.string(), r.items(), nullptr)
                     : r.is_dict() ? PercentFormat(l.string(), {}, &r)
                                   : PercentFormat(l.string(), {r}, nullptr));
      }
      if (ints) {
        int64_t a = ToInteger(l, "//"), b = ToInteger(r, "//");
        if (b == 0) throw std::runtime_error("integer division or modulo by zero");
        // -1 is handled apart because INT64_MIN / -1 overflows in C++; any value modulo -1 is 0.
        if (b == -1) {
          if (!floor_div) return Value(int64_t{0});
          if (a == INT64_MIN) Overflow();
          return Value(-a);
        }
        // C++ truncates toward zero, and this adjusts to floor. -7 // 2: q = -3, m = -1; signs
        // differ, so q = -4 and m = 1, as in Python.
        int64_t q = a / b, m = a % b;
        if (m != 0 && ((m < 0) != (b < 0))) {
          q -= 1;
          m += b;
        }
        return Value(floor_div ? q : m);
      }
      if (numbers) {
        // CPython's float_divmod, so that results and signed zeros match.
        double a = ToDouble(l, "%"), b = ToDouble(r, "%");
        if (b == 0.0)
          throw std::runtime_error(floor_div ? "float floor division by zero" : "float modulo");
        // -7.0 % 2.0: fmod gives -1, div = (-7 + 1) / 2 = -3; signs differ, so mod = 1 and div =
        // -4. A zero remainder takes the divisor's sign.
        double mod = std::fmod(a, b);
        double div = (a - mod) / b;
        if (mod != 0.0) {
          if ((b < 0) != (mod < 0)) {
            mod += b;
            div -= 1.0;
          }
        } else {
          mod = std::copysign(0.0, b);
        }
        if (!floor_div) return Value(mod);
        double floordiv;
        // Rounding up when `div` lies more than 0.5 above its floor corrects rounding error in `(a
        // - mod) / b`. A zero quotient takes the sign of a / b.
        if (div != 0.0) {
          floordiv = std::floor(div);
          if (div - floordiv > 0.5) floordiv += 1.0;
        } else {
          floordiv = std::copysign(0.0, a / b);
        }
        return Value(floordiv);
      }
      throw std::runtime_error(floor_div ? "unsupported operand type(s) for //"
                                         : "unsupported operand type(s) for %");
    }
  }
  // Reached only for an `op` outside the enumerators handled above.
  throw std::runtime_error("Unknown binary operator");
}

Value Negate(const Value& value) {
  if (value.is_float()) return Value(-value.float_value());
  // A bool negates to an int: -True is -1.
  if (value.is_bool()) return Value(-int64_t{value.bool_value()});
  if (!value.is_int() && !value.is_big_int()) {
    throw std::runtime_error("bad operand type for unary -: '" + TypeName(value) + "'");
  }
  // Integers, including those beyond 64 bits, are negated by `NegateInteger`.
  return NegateInteger(value);
}

}  // namespace velkara::library::template_internal

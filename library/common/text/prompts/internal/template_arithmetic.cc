#include "library/common/text/prompts/internal/template_arithmetic.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "library/common/text/prompts/internal/percent_format.h"
#include "library/common/text/prompts/internal/render_limits.h"
#include "library/common/text/prompts/internal/template_values.h"

namespace velkara::library::template_internal {
namespace {

[[noreturn]] void Overflow() {
  throw std::runtime_error("integer overflow: the result does not fit in 64 bits");
}

bool IsNumeric(const minja::Value& v) { return v.is_number() || v.is_boolean(); }

minja::Value Repeat(const minja::Value& sequence, int64_t count) {
  if (sequence.is_string()) {
    const std::string s = sequence.get<std::string>();
    if (count <= 0 || s.empty()) return minja::Value(std::string());
    if (static_cast<uint64_t>(count) > kMaxStringBytes / s.size())
      CheckStringSize(kMaxStringBytes + 1);
    ChargeRenderBytes(s.size() * static_cast<uint64_t>(count));
    std::string out;
    out.reserve(s.size() * count);
    for (int64_t i = 0; i < count; ++i) out += s;
    return minja::Value(out);
  }
  auto out = minja::Value::array();
  if (count <= 0 || sequence.size() == 0) return out;
  if (static_cast<uint64_t>(count) > kMaxListItems / sequence.size())
    CheckListSize(kMaxListItems + 1);
  // Each copy of an item copies its text: count those bytes against the render's total.
  uint64_t item_bytes = 0;
  for (size_t k = 0; k < sequence.size(); ++k) {
    const minja::Value& item = sequence.at(k);
    if (item.is_string()) item_bytes += item.primitive_.get_ref<const std::string&>().size();
  }
  ChargeRenderBytes(item_bytes * static_cast<uint64_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    for (size_t k = 0; k < sequence.size(); ++k) out.push_back(sequence.at(k));
  }
  return out;
}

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

minja::Value Apply(ArithmeticOp op, const minja::Value& l, const minja::Value& r) {
  const bool ints = IsIntegral(l) && IsIntegral(r);
  const bool numbers = IsNumeric(l) && IsNumeric(r);
  switch (op) {
    case ArithmeticOp::kConcat: {
      std::string a = PyStr(l), b = PyStr(r);
      CheckStringSize(a.size() + b.size());
      return minja::Value(a + b);
    }
    case ArithmeticOp::kAdd:
      if (l.is_null() || r.is_null()) {
        throw std::runtime_error("Undefined value used in '+': an undefined variable or member.");
      }
      if (l.is_string() && r.is_string()) {
        const std::string& a = l.primitive_.get_ref<const std::string&>();
        const std::string& b = r.primitive_.get_ref<const std::string&>();
        CheckStringSize(a.size() + b.size());
        std::string out;
        out.reserve(a.size() + b.size());
        out.append(a).append(b);
        return minja::Value(std::move(out));
      }
      if (l.is_string() || r.is_string())
        throw std::runtime_error("can only concatenate str (not another type) to str");
      if (l.is_array() && r.is_array()) CheckListSize(l.size() + r.size());
      if (ints) {
        int64_t out;
        if (__builtin_add_overflow(ToInteger(l, "+"), ToInteger(r, "+"), &out)) Overflow();
        return minja::Value(out);
      }
      if (numbers) return minja::Value(ToDouble(l, "+") + ToDouble(r, "+"));
      return l + r;
    case ArithmeticOp::kSub:
      if (ints) {
        int64_t out;
        if (__builtin_sub_overflow(ToInteger(l, "-"), ToInteger(r, "-"), &out)) Overflow();
        return minja::Value(out);
      }
      if (numbers) return minja::Value(ToDouble(l, "-") - ToDouble(r, "-"));
      return l - r;
    case ArithmeticOp::kMul:
      if ((l.is_string() || l.is_array()) && IsIntegral(r)) return Repeat(l, ToInteger(r, "*"));
      if ((r.is_string() || r.is_array()) && IsIntegral(l)) return Repeat(r, ToInteger(l, "*"));
      if (ints) {
        int64_t out;
        if (__builtin_mul_overflow(ToInteger(l, "*"), ToInteger(r, "*"), &out)) Overflow();
        return minja::Value(out);
      }
      if (numbers) return minja::Value(ToDouble(l, "*") * ToDouble(r, "*"));
      return l * r;
    case ArithmeticOp::kPow:
      if (ints && ToInteger(r, "**") >= 0)
        return minja::Value(IntPow(ToInteger(l, "**"), ToInteger(r, "**")));
      if (numbers) {
        double base = ToDouble(l, "**"), exponent = ToDouble(r, "**");
        if (base == 0.0 && exponent < 0) {
          throw std::runtime_error("0.0 cannot be raised to a negative power");
        }
        return minja::Value(std::pow(base, exponent));
      }
      throw std::runtime_error("unsupported operand type(s) for **");
    case ArithmeticOp::kDiv:
      if (numbers) {
        double divisor = ToDouble(r, "/");
        if (divisor == 0.0) throw std::runtime_error("division by zero");
        return minja::Value(ToDouble(l, "/") / divisor);
      }
      throw std::runtime_error("unsupported operand type(s) for /");
    case ArithmeticOp::kFloorDiv:
    case ArithmeticOp::kMod: {
      const bool floor_div = op == ArithmeticOp::kFloorDiv;
      if (!floor_div && l.is_string()) {
        // `"%s and %s" % (a, b)`: Python's string formatting.
        return minja::Value(r.is_array()
                                ? PercentFormat(l.get<std::string>(), Items(r, "%"), nullptr)
                            : r.is_object() && !r.is_callable()
                                ? PercentFormat(l.get<std::string>(), {}, &r)
                                : PercentFormat(l.get<std::string>(), {r}, nullptr));
      }
      if (ints) {
        int64_t a = ToInteger(l, "//"), b = ToInteger(r, "//");
        if (b == 0) throw std::runtime_error("integer division or modulo by zero");
        if (b == -1) {
          if (!floor_div) return minja::Value(int64_t{0});
          if (a == INT64_MIN) Overflow();
          return minja::Value(-a);
        }
        int64_t q = a / b, m = a % b;
        if (m != 0 && ((m < 0) != (b < 0))) {
          q -= 1;
          m += b;
        }
        return minja::Value(floor_div ? q : m);
      }
      if (numbers) {
        // CPython's float_divmod, so that results and signed zeros match.
        double a = ToDouble(l, "%"), b = ToDouble(r, "%");
        if (b == 0.0)
          throw std::runtime_error(floor_div ? "float floor division by zero" : "float modulo");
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
        if (!floor_div) return minja::Value(mod);
        double floordiv;
        if (div != 0.0) {
          floordiv = std::floor(div);
          if (div - floordiv > 0.5) floordiv += 1.0;
        } else {
          floordiv = std::copysign(0.0, a / b);
        }
        return minja::Value(floordiv);
      }
      throw std::runtime_error(floor_div ? "unsupported operand type(s) for //"
                                         : "unsupported operand type(s) for %");
    }
  }
  throw std::runtime_error("Unknown binary operator");
}

minja::Value Negate(const minja::Value& value) {
  if (value.is_number_integer() && value.get<int64_t>() == INT64_MIN) Overflow();
  return -value;
}

}  // namespace velkara::library::template_internal

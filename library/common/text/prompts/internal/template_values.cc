/*
 * Python-compatible operations on template values: `str`/`repr` text, Jinja2-style `tojson`
 * output, equality, ordering, membership, truthiness, argument binding, iteration and dotted
 * lookups. Scalars are formatted by `FloatRepr` and `PyStr`. Containers go through `AppendRepr`,
 * which calls back into `PyStr` for each scalar, so `PyStr` and `PyRepr` recurse into each other.
 * Each recursive walk bounds its own depth: `AppendRepr` with the `open` stack, `EqualAt` with a
 * counter, `AppendJson` with its level. Output size is checked against `kMaxStringBytes` while
 * text is being built. Every failure is thrown as `std::runtime_error`.
 */
#include "library/common/text/prompts/internal/template_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "absl/strings/str_cat.h"
#include "library/common/text/prompts/internal/big_integer.h"

namespace velkara::library::template_internal {
namespace {

std::string FloatRepr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // The shortest text that reads back as `d`, as Python's repr; Python writes it positionally
  // from 1e-4 up to below 1e16, in scientific form outside.
  char buffer[64];
  // With `chars_format::scientific` and no precision, `to_chars` writes the shortest digits that
  // round-trip, e.g. 1234.5 gives "1.2345e+03" (exponent 3, digits "12345").
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), d, std::chars_format::scientific);
  std::string sci(buffer, end);
  const size_t e = sci.find('e');
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string digits = sci.substr(0, e);
  const bool negative = digits[0] == '-';
  if (negative) digits.erase(0, 1);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  std::string out = negative ? "-" : "";
  // Scientific branch: 1e16 gives digits "1" and exponent 16, written "1e+16". The two-digit
  // `%02d` also turns 1e-5 into "1e-05", as Python does.
  if (exponent >= 16 || exponent < -4) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp[16];
    std::snprintf(exp, sizeof(exp), "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
  }
  // Small values get zeros after the point: 0.00123 has exponent -3, giving "0." + "00" + "123" =
  // "0.00123".
  if (exponent < 0) return out + "0." + std::string(-exponent - 1, '0') + digits;
  // All digits lie before the point, so zeros pad up to the exponent and ".0" marks a float: 100.0
  // is digits "1", exponent 2, giving "100.0".
  if (static_cast<int>(digits.size()) <= exponent + 1) {
    return out + digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
  }
  // Otherwise the point is placed after exponent+1 digits: "12345" with exponent 3 gives "1234.5".
  return out + digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
}

// Python's repr of a string: single quotes unless the text holds one and no double quote.
void AppendStringRepr(const std::string& s, std::string& out) {
  const char quote =
      s.find('\'') != std::string::npos && s.find('"') == std::string::npos ? '"' : '\'';
  out += quote;
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Only the chosen quote is escaped, so "it's" is written "it's" in double quotes, with no
        // backslash.
        if (c == quote) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof(hex), "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += quote;
}

// The list, tuple or dict `v` holds, or null.
const void* ContainerIdentity(const Value& v) { return v.is_callable() ? nullptr : v.identity(); }

// Python's repr, as `str()` writes list and dict items. A container met again inside itself is
// written "[...]" or "{...}", as Python does; `open` holds the containers being written.
void AppendRepr(const Value& v, std::string& out, std::vector<const void*>& open) {
  if (v.is_string()) {
    AppendStringRepr(v.string(), out);
    return;
  }
  const void* identity = ContainerIdentity(v);
  if (identity == nullptr) {
    // Scalars and callables are written by `PyStr`. Undefined is written by name here because
    // `PyStr` gives it empty text.
    out += v.is_undefined() ? "Undefined" : PyStr(v);
    return;
  }
  // A container already in `open` is an ancestor of this position, so writing it again would never
  // end.
  if (std::find(open.begin(), open.end(), identity) != open.end()) {
    out += v.is_list() ? "[...]" : v.is_tuple() ? "(...)" : "{...}";
    return;
  }
  // `open.size()` is the current nesting depth, so this bounds recursion, not the total number of
  // containers.
  if (static_cast<int>(open.size()) >= kMaxValueDepth)
    throw std::runtime_error("Value is nested too deeply to print.");
  open.push_back(identity);
  if (v.is_sequence()) {
    const Value::List& items = v.items();
    out += v.is_list() ? '[' : '(';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      AppendRepr(items[i], out, open);
      // Checked after each item, so an oversized repr stops while it is being built, not after.
      CheckStringSize(out.size());
    }
    // A tuple of one item is written "(x,)".
    if (v.is_tuple() && items.size() == 1) out += ',';
    out += v.is_list() ? ']' : ')';
  } else {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v.dict()) {
      if (!first) out += ", ";
      first = false;
      AppendRepr(key, out, open);
      out += ": ";
      AppendRepr(item, out, open);
      CheckStringSize(out.size());
    }
    out += '}';
  }
  // Popping on exit means a container that appears twice side by side, as in `[a, a]`, is written
  // in full both times; only true nesting gives "[...]".
  open.pop_back();
}

// An int of any size, a float or a bool.
bool IsAnyNumber(const Value& v) { return v.is_number() || v.is_bool() || v.is_big_int(); }

bool EqualAt(const Value& a, const Value& b, int depth) {
  if (depth > kMaxValueDepth) throw std::runtime_error("Values are nested too deeply to compare.");
  // Bools, ints, big ints and floats compare by value through `CompareNumbers` before kinds are
  // checked, so `True == 1` and `1 == 1.0` hold.
  if (IsAnyNumber(a) && IsAnyNumber(b)) return CompareNumbers(a, b) == 0;
  // A list and a tuple are different kinds, so `[1]` never equals `(1,)`.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kUndefined:
    case Value::Kind::kNone:
      return true;
    case Value::Kind::kString:
      return a.string() == b.string();
    case Value::Kind::kList:
    case Value::Kind::kTuple: {
      // The same identity short-circuits the walk, which also ends self-comparison of one
      // container without recursion.
      return a.identity() == b.identity() ||
             SameItems(a.items(), b.items(), [depth](const Value& x, const Value& y) {
               return EqualAt(x, y, depth + 1);
             });
    }
    case Value::Kind::kDict: {
      if (a.identity() == b.identity()) return true;
      // Equal sizes plus every key of `a` found in `b` with an equal value means the key sets
      // match.
      if (a.dict().size() != b.dict().size()) return false;
      for (const auto& [key, item] : a.dict()) {
        const Value* other = b.dict().Find(key);
        if (other == nullptr || !EqualAt(item, *other, depth + 1)) return false;
      }
      return true;
    }
    default:
      // Numeric kinds are all caught above, so only callables reach here; they are equal only when
      // they are the same object.
      return a.identity() == b.identity();
  }
}

void AppendJsonString(const std::string& s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto append_u = [&out](uint32_t u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u >> shift) & 0xF];
  };
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // ASCII path: one byte is one character, escaped or copied.
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        // HTML-sensitive characters, escaped as Jinja2's `tojson` does.
        case '<':
        case '>':
        case '&':
        case '\'':
          append_u(c);
          break;
        default:
          if (c < 0x20) {
            append_u(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    // Decode one UTF-8 sequence; invalid bytes are written as U+FFFD.
    int len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    uint32_t cp = 0xFFFD;
    if (len > 0 && i + len <= s.size()) {
      // `0x7F >> len` keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for
      // 4.
      uint32_t v = c & (0x7F >> len);
      bool ok = true;
      for (int k = 1; k < len; ++k) {
        unsigned char cc = s[i + k];
        if ((cc & 0xC0) != 0x80) ok = false;
        v = (v << 6) | (cc & 0x3F);
      }
      if (ok) cp = v;
      // On a bad continuation only the lead byte is consumed, so the following bytes are read
      // again as new characters.
      i += ok ? len : 1;
    } else {
      ++i;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u(0xD800 + (cp >> 10));
      append_u(0xDC00 + (cp & 0x3FF));
    } else {
      append_u(cp);
    }
  }
  out += '"';
}

void AppendJson(const Value& v, int indent, int level, std::string& out) {
  // `level` grows by one per nested list or dict, so this caps recursion at twice
  // `kMaxVariableDepth`.
  if (level > kMaxVariableDepth * 2)
    throw std::runtime_error("Value is nested too deeply for tojson.");
  // With no indent, nothing is written here. With indent 2, `[1, 2]` becomes "[\n  1,\n  2\n]".
  auto newline = [&](int lvl) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent) * lvl, ' ');
  };
  // On a single line the separator carries the space. When indented, the newline follows the comma
  // instead.
  const char* item_sep = indent < 0 ? ", " : ",";
  if (v.is_undefined() || v.is_none()) {
    out += "null";
  } else if (v.is_bool()) {
    out += v.bool_value() ? "true" : "false";
  } else if (v.is_int()) {
    out += std::to_string(v.int_value());
  } else if (v.is_big_int()) {
    out += v.big_int_decimal();
  } else if (v.is_float()) {
    double d = v.float_value();
    // Non-finite floats are written as the JavaScript literals NaN, Infinity and -Infinity, not as
    // null.
    out += std::isnan(d)   ? "NaN"
           : std::isinf(d) ? (d > 0 ? "Infinity" : "-Infinity")
                           : FloatRepr(d);
  } else if (v.is_string()) {
    AppendJsonString(v.string(), out);
  } else if (v.is_sequence()) {
    const Value::List& items = v.items();
    out += '[';
    if (!items.empty()) {
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += item_sep;
        newline(level + 1);
        AppendJson(items[i], indent, level + 1, out);
      }
      newline(level);
    }
    out += ']';
  } else if (v.is_callable()) {
    throw std::runtime_error("Object of type function is not JSON serializable");
  } else {
    std::vector<std::pair<std::string, Value>> members;
    members.reserve(v.dict().size());
    // Keys are converted with `PyStr`, so key 1 becomes "1". Sorting is by byte order, and
    // `stable_sort` keeps dict order for keys whose text is equal.
    for (const auto& [key, item] : v.dict()) members.emplace_back(PyStr(key), item);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    if (!members.empty()) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += item_sep;
        newline(level + 1);
        AppendJsonString(members[i].first, out);
        out += ": ";
        AppendJson(members[i].second, indent, level + 1, out);
      }
      newline(level);
    }
    out += '}';
  }
  // Runs once per nested call, so an oversized result throws at the level where it passes the
  // limit.
  if (out.size() > kMaxStringBytes) CheckStringSize(out.size());
}

}  // namespace

void CheckStringSize(size_t size) {
  // Called with the size already reached, before or just after the text is built.
  if (size > kMaxStringBytes) {
    throw std::runtime_error(
        absl::StrCat("String too long: a template may build at most ", kMaxStringBytes, " bytes."));
  }
}

void CheckListSize(size_t size) {
  if (size > kMaxListItems) {
    throw std::runtime_error(
        absl::StrCat("List too long: a template may build at most ", kMaxListItems, " items."));
  }
}

bool Truthy(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kUndefined:
    case Value::Kind::kNone:
      return false;
    case Value::Kind::kBool:
      return value.bool_value();
    case Value::Kind::kInt:
      return value.int_value() != 0;
    case Value::Kind::kFloat:
      return value.float_value() != 0;
    case Value::Kind::kString:
      return !value.string().empty();
    case Value::Kind::kList:
    case Value::Kind::kTuple:
      return !value.items().empty();
    case Value::Kind::kDict:
      return !value.dict().empty();
    case Value::Kind::kCallable:
    // A big int is counted true without inspecting its value.
    case Value::Kind::kBigInt:
      return true;
  }
  // Reached only when the kind is outside the enumerators listed above.
  return true;
}

bool IsIntegral(const Value& value) { return value.is_int() || value.is_bool(); }

int64_t ToInteger(const Value& value, std::string_view what) {
  if (value.is_bool()) return value.bool_value() ? 1 : 0;
  if (value.is_int()) return value.int_value();
  // A big int is never narrowed, so no value wraps silently.
  if (value.is_big_int()) {
    throw std::runtime_error(absl::StrCat("Python int too large to convert to a 64-bit integer (",
                                          std::string(what), ")"));
  }
  throw std::runtime_error(absl::StrCat("'", TypeName(value),
                                        "' object cannot be interpreted as an integer (",
                                        std::string(what), ")"));
}

double ToDouble(const Value& value, std::string_view what) {
  if (value.is_bool()) return value.bool_value() ? 1.0 : 0.0;
  if (value.is_int()) return static_cast<double>(value.int_value());
  if (value.is_float()) return value.float_value();
  if (value.is_big_int()) return BigIntToDouble(value);
  throw std::runtime_error(
      absl::StrCat("must be real number, not ", TypeName(value), " (", std::string(what), ")"));
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    // 1 to 4 bytes by range. U+00E9 takes two: 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 | (0xE9 & 0x3F)
    // = 0xA9.
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t CodePointCount(std::string_view s) {
  size_t count = 0;
  // Counts the bytes that are not 10xxxxxx, i.e. lead bytes. "héllo" is 6 bytes and 5 characters.
  for (char c : s) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::vector<size_t> CodePointOffsets(std::string_view s) {
  std::vector<size_t> out;
  out.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size(); ++i) {
    // "hé" gives offsets {0, 1} here, then 3 is appended, so character i spans out[i] to out[i+1].
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  }
  out.push_back(s.size());
  return out;
}

void CheckStorable(const Value& value, const Value* container) {
  // `target` is null when there is no container or it is not a list, tuple or dict. Scalars are
  // skipped before the comparison, so null never matches.
  const void* target = container != nullptr ? ContainerIdentity(*container) : nullptr;
  // The value itself is level 1, and each child is pushed one level deeper.
  std::vector<std::pair<const Value*, int>> stack = {{&value, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    const void* identity = ContainerIdentity(*v);
    if (identity == nullptr) continue;
    // Storing a list inside itself, or a value that holds the target anywhere within it, would
    // make a cycle.
    if (identity == target)
      throw std::runtime_error("A list or mapping cannot be stored inside itself.");
    // Throws as soon as any container would put children past `kMaxValueDepth`, before they are
    // pushed.
    if (depth + 1 > kMaxValueDepth) {
      throw std::runtime_error(absl::StrCat("Template values cannot be nested more than ",
                                            kMaxValueDepth, " levels deep."));
    }
    if (v->is_sequence()) {
      for (const auto& item : v->items()) stack.emplace_back(&item, depth + 1);
    } else {
      for (const auto& member : v->dict()) stack.emplace_back(&member.second, depth + 1);
    }
  }
}

bool Equal(const Value& a, const Value& b) { return EqualAt(a, b, 0); }

std::string TypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kUndefined:
      return "Undefined";
    case Value::Kind::kNone:
      return "NoneType";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
    case Value::Kind::kBigInt:
      return "int";
    case Value::Kind::kFloat:
      return "float";
    case Value::Kind::kString:
      return "str";
    case Value::Kind::kList:
      return "list";
    case Value::Kind::kTuple:
      return "tuple";
    case Value::Kind::kDict:
      return "dict";
    case Value::Kind::kCallable:
      return "function";
  }
  return "object";
}

std::string PyStr(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kString:
      return value.string();
    case Value::Kind::kFloat:
      return FloatRepr(value.float_value());
    case Value::Kind::kInt:
      return std::to_string(value.int_value());
    case Value::Kind::kBigInt:
      return value.big_int_decimal();
    case Value::Kind::kBool:
      return value.bool_value() ? "True" : "False";
    case Value::Kind::kUndefined:
      // Undefined prints as nothing, so a missing variable renders as empty text.
      return "";
    case Value::Kind::kNone:
      return "None";
    case Value::Kind::kCallable:
      return "<function>";
    default:
      // Lists, tuples and dicts are written in repr form, with strings quoted inside them.
      return PyRepr(value);
  }
}

Value StripString(const Value& text, std::string_view chars, bool left, bool right) {
  const std::string_view s = text.string();
  // "xxabxx" stripped of "x" gives begin 2 and end 4, so "ab". Text made only of stripped
  // characters gives `npos` and an empty string.
  const size_t begin = left ? s.find_first_not_of(chars) : 0;
  if (begin == std::string_view::npos) return Value(std::string());
  // When only the right side is stripped and every character matches, `npos + 1` wraps to 0,
  // giving end 0 and empty text.
  const size_t end = right ? s.find_last_not_of(chars) + 1 : s.size();
  // Nothing stripped: the same value is returned without copying the text.
  if (begin == 0 && end == s.size()) return text;
  return Value(std::string(s.substr(begin, end - begin)));
}

std::string PyRepr(const Value& value) {
  std::string out;
  std::vector<const void*> open;
  AppendRepr(value, out, open);
  return out;
}

bool Contains(const Value& container, const Value& item) {
  if (container.is_string()) {
    if (!item.is_string()) {
      throw std::runtime_error("'in <string>' requires string as left operand, not " +
                               TypeName(item));
    }
    // Substring search, so an empty item is found in every string, as in Python.
    return container.string().find(item.string()) != std::string::npos;
  }
  if (container.is_sequence()) {
    for (const Value& element : container.items()) {
      // Uses `Equal`, so `1 in [1.0]` and `True in [1]` are true.
      if (Equal(element, item)) return true;
    }
    return false;
  }
  if (container.is_dict()) {
    // Hashability is checked first so that looking up a list or dict key throws as in Python.
    if (!IsHashable(item)) throw std::runtime_error("unhashable type: '" + TypeName(item) + "'");
    return container.dict().Find(item) != nullptr;
  }
  throw std::runtime_error("argument of type '" + TypeName(container) + "' is not iterable");
}

int Compare(const Value& a, const Value& b) {
  if (IsAnyNumber(a) && IsAnyNumber(b)) return CompareNumbers(a, b);
  if (a.is_string() && b.is_string()) {
    int c = a.string().compare(b.string());
    // `compare` is byte-wise. It is clamped to -1, 0 or 1 so callers see a fixed range.
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  // Lists compare only with lists and tuples only with tuples, element by element. When one is a
  // prefix of the other, the shorter is smaller: `[1, 2] < [1, 2, 3]` gives -1.
  if (a.is_sequence() && a.kind() == b.kind()) {
    const Value::List& x = a.items();
    const Value::List& y = b.items();
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (int c = Compare(x[i], y[i]); c != 0) return c;
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  throw std::runtime_error(absl::StrCat("'<' not supported between instances of '", TypeName(a),
                                        "' and '", TypeName(b), "'"));
}

std::string HtmlSafeJson(const Value& value, int indent) {
  std::string out;
  AppendJson(value, indent, 0, out);
  return out;
}

std::vector<std::optional<Value>> BindArguments(std::string_view function_name,
                                                std::initializer_list<std::string_view> names,
                                                const CallArguments& args) {
  // Every slot starts empty, and a slot left empty means the argument was not given.
  std::vector<std::optional<Value>> bound(names.size());
  if (args.args.size() > names.size()) {
    throw std::runtime_error(absl::StrCat(std::string(function_name), "() takes at most ",
                                          names.size(), " arguments (", args.args.size(),
                                          " given)"));
  }
  for (size_t i = 0; i < args.args.size(); ++i) bound[i] = args.args[i];
  for (const auto& [name, value] : args.kwargs) {
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) {
      throw std::runtime_error(absl::StrCat(std::string(function_name),
                                            "() got an unexpected keyword argument '", name, "'"));
    }
    // The keyword's position in `names` picks the slot. With names {a, b}, `f(1, a=2)` finds slot
    // 0 already filled and throws "multiple values".
    auto& slot = bound[it - names.begin()];
    if (slot.has_value()) {
      throw std::runtime_error(absl::StrCat(std::string(function_name),
                                            "() got multiple values for argument '", name, "'"));
    }
    slot = value;
  }
  return bound;
}

Value GetAttributePath(const Value& value, const std::string& path) {
  Value current = value;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    // The part runs from `start` to the next dot, or to the end for the last part.
    std::string part =
        path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (current.is_sequence()) {
      char* end = nullptr;
      // A part indexes a sequence only if it is a whole non-negative decimal in range. "items.0"
      // takes the first item, while "x" or "-1" gives the default value.
      long long index = std::strtoll(part.c_str(), &end, 10);
      if (part.empty() || *end != '\0' || index < 0 ||
          static_cast<size_t>(index) >= current.items().size()) {
        return Value();
      }
      current = current.items()[static_cast<size_t>(index)];
    } else if (current.is_dict()) {
      // Dict members are looked up by the part's text, so only string keys can be reached.
      const Value* member = current.dict().Find(std::string_view(part));
      if (member == nullptr) return Value();
      current = *member;
    } else {
      return Value();
    }
    // The walk ends after the part with no dot following it. Every earlier part must lead to a
    // list, tuple or dict.
    if (dot == std::string::npos) return current;
    start = dot + 1;
  }
}

std::vector<Value> Items(const Value& value, std::string_view what) {
  std::vector<Value> items;
  if (value.is_undefined()) return items;  // Undefined iterates as empty.
  if (value.is_sequence()) {
    // Sequence elements are copied into the result.
    items = value.items();
  } else if (value.is_dict()) {
    items.reserve(value.dict().size());
    // A dict yields its keys in iteration order, not its values.
    for (const auto& [key, item] : value.dict()) items.push_back(key);
  } else if (value.is_string()) {
    // One item per UTF-8 character, as Python iterates a str.
    const std::string& s = value.string();
    for (size_t i = 0; i < s.size();) {
      size_t len = 1;
      while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
      items.emplace_back(s.substr(i, len));
      i += len;
    }
  } else {
    throw std::runtime_error(
        absl::StrCat("'", TypeName(value), "' object is not iterable (", std::string(what), ")"));
  }
  return items;
}

}  // namespace velkara::library::template_internal

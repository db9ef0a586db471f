/*
 * Implements the template engine's built-in filters, tests and global functions. Most are free
 * functions that take a CallArguments bundle, name their parameters through BindArguments and
 * return a Value. BuiltinTable maps each template-visible name to a shared Function.
 * BuiltinsContext serves that table as the fallback scope of a render, and BuiltinFunction lets
 * map look up a filter by name. RunTest evaluates the `is` tests and is reused by select, reject,
 * selectattr and rejectattr. Text is handled as UTF-8, and results that can grow are checked
 * against the render limits through CheckStringSize.
 */
#include "library/common/text/prompts/internal/template_builtins.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "library/common/text/prompts/internal/big_integer.h"
#include "library/common/text/prompts/internal/percent_format.h"
#include "library/common/text/prompts/internal/template_arithmetic.h"
#include "library/common/text/prompts/internal/template_values.h"
#include "library/common/text/prompts/internal/text_wrap.h"
#include "unicode/locid.h"
#include "unicode/unistr.h"

namespace velkara::library::template_internal {
namespace {

using ArgumentsValue = CallArguments;
using Callable = Function;
using Table = absl::flat_hash_map<std::string, std::shared_ptr<const Function>>;

// The characters trimmed by default and skipped around numbers by int and float: ASCII whitespace
// plus the separator controls 0x1C to 0x1F, which Python's str.strip also removes.
constexpr std::string_view kWhitespace = " \t\n\r\v\f\x1c\x1d\x1e\x1f";

// A missing optional argument yields `fallback`. A given one counts by its truthiness, so
// `reverse=0` or `reverse=''` is false.
bool Flag(const std::optional<Value>& v, bool fallback) {
  return v.has_value() ? Truthy(*v) : fallback;
}

std::string AsciiLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The sort key of one item: an attribute (or several, comma-separated) of it, lower-cased unless
// the comparison is case-sensitive.
// Python's full Unicode case mappings (ICU's root locale), not only ASCII.
std::string MapCase(std::string_view s, bool upper) {
  // Pure ASCII takes a byte-wise fast path that avoids converting to UTF-16 and back, and its
  // result keeps the input's length.
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out) {
      c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                  : std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
  }
  // Other text goes through ICU's root locale, so no language-specific rule applies, and a full
  // mapping may change the length: upper-casing 'ß' gives 'SS'.
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (upper) {
    text.toUpper(icu::Locale::getRoot());
  } else {
    text.toLower(icu::Locale::getRoot());
  }
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The length in bytes of the UTF-8 character starting at `s[i]`.
size_t CharLength(std::string_view s, size_t i) {
  // Counts the lead byte plus each following continuation byte (10xxxxxx), never past the end of
  // `s`; for 'é' (0xC3 0xA9) at `i` it returns 2.
  size_t len = 1;
  while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
  return len;
}

}  // namespace

std::string ChangeCase(const std::string& s, bool upper) {
  // Full case mappings can lengthen text, so the result is checked against the size limit after
  // mapping.
  std::string out = MapCase(s, upper);
  CheckStringSize(out.size());
  return out;
}

std::string TitleCase(const std::string& s) {
  // Jinja2's `title`: words start after runs of whitespace, '-', '(', '{', '[' and '<'; the first
  // character of a word is upper-cased, the rest lower-cased.
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == '-' || c == '(' || c == '{' ||
        c == '[' || c == '<') {
      out += c;
      ++i;
      continue;
    }
    // A word runs to the next separator: 'hello-world (foo)' has the words 'hello', 'world' and
    // 'foo)', giving 'Hello-World (Foo)'.
    size_t end = i;
    while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end])) && s[end] != '-' &&
           s[end] != '(' && s[end] != '{' && s[end] != '[' && s[end] != '<') {
      ++end;
    }
    // The first code point is measured with CharLength, so a multi-byte first letter is
    // upper-cased whole: 'mIXED' becomes 'Mixed'.
    const size_t first = CharLength(s, i);
    out += MapCase(std::string_view(s).substr(i, first), true);
    out += MapCase(std::string_view(s).substr(i + first, end - i - first), false);
    i = end;
  }
  CheckStringSize(out.size());
  return out;
}

std::string CapitalizeCase(const std::string& s) {
  // An empty string has no first character and is returned unchanged.
  if (s.empty()) return s;
  const size_t first = CharLength(s, 0);
  // First code point upper-cased, all the rest lower-cased: 'hELLO wORLD' becomes 'Hello world'.
  std::string out = MapCase(std::string_view(s).substr(0, first), true) +
                    MapCase(std::string_view(s).substr(first), false);
  CheckStringSize(out.size());
  return out;
}

namespace {

// Builds the value compared for one item. Without an attribute, or with an undefined one, the item
// itself is the key. An integral attribute becomes its decimal string used as a path, so
// `attribute=0` picks element 0. A path with commas yields a list holding one key per piece, so
// 'age,name' sorts by age, then name. String keys are lower-cased with AsciiLower unless
// `case_sensitive` is set.
Value SortKey(const Value& item, const std::optional<Value>& attribute, bool case_sensitive) {
  auto fold = [case_sensitive](Value v) {
    return !case_sensitive && v.is_string() ? Value(AsciiLower(v.string())) : v;
  };
  if (!attribute.has_value() || attribute->is_undefined()) return fold(item);
  if (IsIntegral(*attribute))
    return fold(GetAttributePath(item, std::to_string(ToInteger(*attribute, "attribute"))));
  const std::string path = PyStr(*attribute);
  if (path.find(',') == std::string::npos) return fold(GetAttributePath(item, path));
  auto keys = Value::MakeList();
  size_t start = 0;
  while (true) {
    size_t comma = path.find(',', start);
    // Each piece between commas is one path, and the last piece runs to the end of `path`.
    keys.items().push_back(fold(GetAttributePath(
        item, path.substr(start, comma == std::string::npos ? std::string::npos : comma - start))));
    if (comma == std::string::npos) return keys;
    start = comma + 1;
  }
}

Value Sort(const ArgumentsValue& args) {
  auto a = BindArguments("sort", {"value", "reverse", "case_sensitive", "attribute"}, args);
  std::vector<Value> items = Items(a[0].value_or(Value()), "sort");
  bool case_sensitive = Flag(a[2], false);
  bool reverse = Flag(a[1], false);
  std::vector<std::pair<Value, Value>> keyed;
  keyed.reserve(items.size());
  // Each key is computed once per item, not on every comparison.
  for (auto& item : items) keyed.emplace_back(SortKey(item, a[3], case_sensitive), item);
  // For reverse the comparator swaps its operands rather than reversing afterwards, so stable_sort
  // still keeps equal keys in input order: items b1, a, b2 sorted in reverse give b1, b2, a.
  std::stable_sort(keyed.begin(), keyed.end(), [reverse](const auto& x, const auto& y) {
    return reverse ? Compare(y.first, x.first) < 0 : Compare(x.first, y.first) < 0;
  });
  auto out = Value::MakeList();
  for (auto& [key, item] : keyed) out.items().push_back(item);
  return out;
}

Value MinOrMax(const ArgumentsValue& args, bool max) {
  auto a = BindArguments(max ? "max" : "min", {"value", "case_sensitive", "attribute"}, args);
  std::vector<Value> items = Items(a[0].value_or(Value()), max ? "max" : "min");
  if (items.empty()) return Value();  // Jinja2's undefined: renders as nothing.
  bool case_sensitive = Flag(a[1], false);
  // The comparison is strict, so ties keep the earliest item: max of [1, 3, 3] returns the first
  // 3.
  size_t best = 0;
  Value best_key = SortKey(items[0], a[2], case_sensitive);
  for (size_t i = 1; i < items.size(); ++i) {
    Value key = SortKey(items[i], a[2], case_sensitive);
    int c = Compare(key, best_key);
    if (max ? c > 0 : c < 0) {
      best = i;
      best_key = key;
    }
  }
  return items[best];
}

Value DictSort(const ArgumentsValue& args) {
  auto a = BindArguments("dictsort", {"value", "case_sensitive", "by", "reverse"}, args);
  const Value value = a[0].value_or(Value());
  if (!value.is_dict()) throw std::runtime_error("dictsort: value is not a mapping");
  // `by` defaults to 'key'. Any text other than 'key' or 'value' throws.
  std::string by = a[2].has_value() ? PyStr(*a[2]) : "key";
  if (by != "key" && by != "value")
    throw std::runtime_error("You can only sort by either 'key' or 'value'");
  bool case_sensitive = Flag(a[1], false);
  bool reverse = Flag(a[3], false);
  std::vector<std::pair<Value, Value>> pairs;
  for (const auto& [key, item] : value.dict()) {
    // The sort key is the entry's key or its value, folded by SortKey without an attribute. The
    // tuple carries both into the output.
    pairs.emplace_back(SortKey(by == "key" ? key : item, std::nullopt, case_sensitive),
                       Value::MakeTuple({key, item}));
  }
  std::stable_sort(pairs.begin(), pairs.end(), [reverse](const auto& x, const auto& y) {
    return reverse ? Compare(y.first, x.first) < 0 : Compare(x.first, y.first) < 0;
  });
  auto out = Value::MakeList();
  for (auto& [key, pair] : pairs) out.items().push_back(pair);
  return out;
}

Value Sum(const ArgumentsValue& args) {
  auto a = BindArguments("sum", {"iterable", "attribute", "start"}, args);
  // The total starts at `start`, which defaults to integer 0, so an empty iterable sums to 0.
  Value total = a[2].value_or(Value(int64_t{0}));
  for (const auto& item : Items(a[0].value_or(Value()), "sum")) {
    Value term =
        a[1].has_value() && !a[1]->is_undefined() ? GetAttributePath(item, PyStr(*a[1])) : item;
    // Both the running total and the term must be numbers or bools before Apply runs, so a string
    // start or term throws here.
    if (!(term.is_number() || term.is_bool()) || !(total.is_number() || total.is_bool())) {
      throw std::runtime_error("unsupported operand type(s) for +: sum of non-numbers");
    }
    total = Apply(ArithmeticOp::kAdd, total, term);
  }
  return total;
}

double RoundHalfEven(double value, int64_t precision) {
  // NaN and infinities come back unchanged.
  if (!std::isfinite(value)) return value;
  if (precision >= 0) {
    // Above 330 decimals no rounding is done.
    if (precision > 330) return value;
    // printf rounds the exact binary value correctly, as Python's round does.
    char buffer[400];
    // Prints exactly `precision` decimals and parses the text back. 2.675 is stored just below
    // 2.675, so precision 2 prints '2.67', as Python's round gives.
    std::snprintf(buffer, sizeof(buffer), "%.*f", static_cast<int>(precision), value);
    return std::strtod(buffer, nullptr);
  }
  // 10 to a power above 330 overflows a double. The scale would be infinite and 0 times infinity
  // gives NaN, so a zero with the value's sign is returned instead.
  if (precision < -330) return std::copysign(0.0, value);
  // For precision -2 the scale is 100: 250 becomes 2.5, nearbyint in the default rounding mode
  // takes the tie to 2, and the result is 200.0.
  double scale = std::pow(10.0, static_cast<double>(-precision));
  return std::nearbyint(value / scale) * scale;
}

Value Round(const ArgumentsValue& args) {
  auto a = BindArguments("round", {"value", "precision", "method"}, args);
  const Value value = a[0].value_or(Value());
  int64_t precision = a[1].has_value() ? ToInteger(*a[1], "precision") : 0;
  std::string method = a[2].has_value() ? PyStr(*a[2]) : "common";
  if (method != "common" && method != "ceil" && method != "floor") {
    throw std::runtime_error("method must be common, ceil or floor");
  }
  if (method == "common") {
    if (IsIntegral(value) || value.is_big_int()) {
      // A bool becomes an int first, so round(true) gives 1. Ints and big ints stay exact, and a
      // negative precision rounds them through RoundInteger by that many trailing digits.
      const Value integer = value.is_bool() ? Value(ToInteger(value, "round")) : value;
      return precision >= 0 ? integer : RoundInteger(integer, -precision);
    }
    return Value(RoundHalfEven(ToDouble(value, "round"), precision));
  }
  // ceil and floor scale by 10^precision, round to a whole number and scale back. 2.341 with
  // precision 1 and 'ceil' gives ceil(23.41) = 24, then 2.4. Both always return a float.
  double scale = std::pow(10.0, static_cast<double>(precision));
  double x = ToDouble(value, "round") * scale;
  return Value((method == "ceil" ? std::ceil(x) : std::floor(x)) / scale);
}

}  // namespace

Value ReplaceFilter(const ArgumentsValue& args) {
  auto a = BindArguments("replace", {"s", "old", "new", "count"}, args);
  if (!a[1].has_value() || !a[2].has_value())
    throw std::runtime_error("replace() missing required arguments 'old' and 'new'");
  const std::string s = PyStr(a[0].value_or(Value()));
  const std::string old_text = PyStr(*a[1]);
  const std::string new_text = PyStr(*a[2]);
  // A missing or undefined count means no limit, and so does any negative count, since only counts
  // of zero or more stop the search.
  int64_t count = a[3].has_value() && !a[3]->is_undefined() ? ToInteger(*a[3], "count") : -1;
  // Where the replacements go, counted before anything is built.
  std::vector<size_t> positions;
  // An empty `old` matches at the offsets CodePointOffsets reports, so an insertion never splits a
  // multi-byte character.
  if (old_text.empty()) {
    for (size_t pos : CodePointOffsets(s)) {
      if (count >= 0 && static_cast<int64_t>(positions.size()) >= count) break;
      positions.push_back(pos);
    }
  } else {
    // Matches never overlap, because the next search starts after the previous match: 'aa' in
    // 'aaa' is found once.
    for (size_t pos = s.find(old_text); pos != std::string::npos;
         pos = s.find(old_text, pos + old_text.size())) {
      if (count >= 0 && static_cast<int64_t>(positions.size()) >= count) break;
      positions.push_back(pos);
    }
  }
  // Only a growing replacement can pass the limit, and the final size is known from the positions
  // before anything is appended.
  if (new_text.size() > old_text.size()) {
    size_t growth = new_text.size() - old_text.size();
    // Dividing first avoids overflowing growth * positions.size(). When growth alone already shows
    // the result would be too large, CheckStringSize gets a size one past the limit instead.
    if (!positions.empty() && growth > (kMaxStringBytes + 1) / positions.size())
      CheckStringSize(kMaxStringBytes + 1);
    CheckStringSize(s.size() + growth * positions.size());
  }
  std::string out;
  size_t last = 0;
  for (size_t pos : positions) {
    // Copies the text before this match, then the replacement, then skips the old text. The tail
    // after the last match is appended once the loop ends.
    out.append(s, last, pos - last);
    out += new_text;
    last = pos + old_text.size();
  }
  out.append(s, last, std::string::npos);
  return Value(out);
}

namespace {

Value Format(const ArgumentsValue& args) {
  if (args.args.empty()) throw std::runtime_error("format() missing the value to format");
  if (args.args.size() > 1 && !args.kwargs.empty()) {
    throw std::runtime_error("can't handle positional and keyword arguments at the same time");
  }
  // The first positional argument is the format string, and the remaining ones are the operands of
  // `%`.
  const std::string format = PyStr(args.args[0]);
  // Keyword arguments become a dict with string keys, which serves as the mapping operand for
  // `%(name)s` fields. Mixing them with positional operands has already thrown above.
  if (!args.kwargs.empty()) {
    auto mapping = Value::MakeDict();
    for (const auto& [name, value] : args.kwargs) mapping.dict().Set(Value(name), value);
    return Value(PercentFormat(format, {}, &mapping));
  }
  return Value(
      PercentFormat(format, std::vector<Value>(args.args.begin() + 1, args.args.end()), nullptr));
}

Value Trim(const ArgumentsValue& args) {
  // `s|trim`, the usual call, needs no binding of names.
  if (args.args.size() == 1 && args.kwargs.empty() && args.args[0].is_string()) {
    return StripString(args.args[0], kWhitespace, true, true);
  }
  auto a = BindArguments("trim", {"value", "chars"}, args);
  const Value value = a[0].value_or(Value());
  // Without `chars` the default whitespace set is stripped from both ends. A non-string value is
  // stripped as its PyStr text.
  const std::string chars =
      a[1].has_value() && !a[1]->is_undefined() ? PyStr(*a[1]) : std::string(kWhitespace);
  return StripString(value.is_string() ? value : Value(PyStr(value)), chars, true, true);
}

Value Title(const ArgumentsValue& args) {
  auto a = BindArguments("title", {"s"}, args);
  return Value(TitleCase(PyStr(a[0].value_or(Value()))));
}

Value Capitalize(const ArgumentsValue& args) {
  auto a = BindArguments("capitalize", {"s"}, args);
  return Value(CapitalizeCase(PyStr(a[0].value_or(Value()))));
}

Value UpperOrLower(const ArgumentsValue& args, bool upper) {
  auto a = BindArguments(upper ? "upper" : "lower", {"s"}, args);
  return Value(ChangeCase(PyStr(a[0].value_or(Value())), upper));
}

Value FirstOrLast(const ArgumentsValue& args, bool last) {
  auto a = BindArguments(last ? "last" : "first", {"seq"}, args);
  // A string yields its first or last character, not its first or last byte. An empty string
  // yields undefined.
  if (a[0].has_value() && a[0]->is_string()) {
    const std::string& s = a[0]->string();
    if (s.empty()) return Value();
    size_t start = 0;
    if (last) {
      // Steps back from the final byte over continuation bytes: for 'aé' it stops at the 0xC3 lead
      // byte and returns 'é'.
      start = s.size() - 1;
      while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    }
    return Value(s.substr(start, CharLength(s, start)));
  }
  std::vector<Value> items = Items(a[0].value_or(Value()), last ? "last" : "first");
  // An empty sequence also yields undefined.
  if (items.empty()) return Value();
  return last ? items.back() : items.front();
}

Value Reverse(const ArgumentsValue& args) {
  auto a = BindArguments("reverse", {"value"}, args);
  const Value value = a[0].value_or(Value());
  // Strings are reversed by code point, and each multi-byte character keeps its byte order, so
  // 'aé' becomes 'éa' and stays valid UTF-8.
  if (value.is_string()) {
    const std::string& s = value.string();
    std::string out;
    out.reserve(s.size());
    for (size_t end = s.size(); end > 0;) {
      size_t start = end - 1;
      while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
      out.append(s, start, end - start);
      end = start;
    }
    return Value(out);
  }
  // Any other value is listed by Items, so the result is always a new list.
  std::vector<Value> items = Items(value, "reverse");
  std::reverse(items.begin(), items.end());
  auto out = Value::MakeList();
  for (auto& item : items) out.items().push_back(item);
  return out;
}

Value Join(const ArgumentsValue& args) {
  auto a = BindArguments("join", {"value", "d", "attribute"}, args);
  const std::string separator = a[1].has_value() ? PyStr(*a[1]) : std::string();
  std::string out;
  bool first = true;
  for (const auto& item : Items(a[0].value_or(Value()), "join")) {
    // The separator goes before every item except the first. Each item is converted with PyStr, or
    // its `attribute` path is converted instead when an attribute is given.
    if (!first) out += separator;
    first = false;
    out += PyStr(a[2].has_value() && !a[2]->is_undefined() ? GetAttributePath(item, PyStr(*a[2]))
                                                           : item);
    // The size is checked after each item, so an oversized join stops as soon as it passes the
    // limit.
    CheckStringSize(out.size());
  }
  return Value(out);
}

Value Range(const ArgumentsValue& args) {
  if (!args.kwargs.empty()) throw std::runtime_error("range() takes no keyword arguments");
  if (args.args.empty() || args.args.size() > 3) {
    throw std::runtime_error(
        absl::StrCat("range expected 1 to 3 arguments, got ", args.args.size()));
  }
  // One argument is `stop`, two are `start, stop`, and three add `step`.
  int64_t start = 0, stop, step = 1;
  if (args.args.size() == 1) {
    stop = ToInteger(args.args[0], "range");
  } else {
    start = ToInteger(args.args[0], "range");
    stop = ToInteger(args.args[1], "range");
    if (args.args.size() == 3) step = ToInteger(args.args[2], "range");
  }
  if (step == 0) throw std::runtime_error("range() arg 3 must not be zero");
  // The span is computed in 128 bits, so stop - start cannot overflow near the 64-bit limits. For
  // a negative step it is measured from start down to stop.
  __int128 span =
      step > 0 ? static_cast<__int128>(stop) - start : static_cast<__int128>(start) - stop;
  __int128 magnitude = step > 0 ? step : -static_cast<__int128>(step);
  // Rounds span / |step| up. range(1, 10, 3) has count (9 + 2) / 3 = 3, giving 1, 4, 7. range(10,
  // 1, -4) has count (9 + 3) / 4 = 3, giving 10, 6, 2. A span of zero or less gives no items.
  __int128 count = span <= 0 ? 0 : (span + magnitude - 1) / magnitude;
  if (count > kMaxRangeItems) {
    throw std::runtime_error(
        absl::StrCat("Range too big: a template may build at most ", kMaxRangeItems, " items."));
  }
  auto out = Value::MakeList();
  for (__int128 i = 0; i < count; ++i)
    out.items().push_back(Value(static_cast<int64_t>(start + i * step)));
  return out;
}

Value Indent(const ArgumentsValue& args) {
  auto a = BindArguments("indent", {"s", "width", "first", "blank"}, args);
  std::string s = PyStr(a[0].value_or(Value()));
  std::string indention;
  // A string width is used literally as the indentation. Otherwise it is a count of spaces, 4 by
  // default; zero or negative counts give no indentation.
  if (a[1].has_value() && a[1]->is_string()) {
    indention = a[1]->string();
  } else {
    int64_t width = a[1].has_value() ? ToInteger(*a[1], "width") : 4;
    if (width > static_cast<int64_t>(kMaxFormatWidth)) {
      throw std::runtime_error(absl::StrCat("indent width above ", kMaxFormatWidth, "."));
    }
    indention.assign(width > 0 ? static_cast<size_t>(width) : 0, ' ');
  }
  bool first = Flag(a[2], false), blank = Flag(a[3], false);
  // Python's str.splitlines over the text with a line feed appended.
  s += '\n';
  // Because of the appended line feed, splitlines yields no extra final line for it. A line feed
  // already at the end of `s` survives as a final empty line.
  const std::vector<std::string_view> lines = SplitLines(s);
  // Upper bound checked before building: the text plus one indentation per line, plus one more for
  // `first`.
  CheckStringSize(s.size() + indention.size() * (lines.size() + 1));
  std::string rv;
  // With `blank`, every line after the first is indented, empty ones included; otherwise empty
  // lines stay bare. For 'a\n\nb' the default gives 'a\n\n    b' and blank gives 'a\n    \n    b'.
  if (blank) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) rv += "\n" + indention;
      rv += lines[i];
    }
  } else {
    rv = lines.empty() ? std::string() : std::string(lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
      rv += '\n';
      if (!lines[i].empty()) rv += indention;
      rv += lines[i];
    }
  }
  // The loops never indent the first line; only `first` does.
  if (first) rv = indention + rv;
  return Value(rv);
}

Value ToJsonFilter(const ArgumentsValue& args) {
  auto a = BindArguments("tojson", {"value", "indent"}, args);
  // -1 goes to HtmlSafeJson when no indent is given. A given indent is capped at kMaxFormatWidth,
  // and a negative one becomes 0.
  int indent = -1;
  if (a[1].has_value() && !a[1]->is_undefined()) {
    int64_t n = ToInteger(*a[1], "indent");
    if (n > static_cast<int64_t>(kMaxFormatWidth))
      throw std::runtime_error("tojson indent too large.");
    indent = static_cast<int>(std::max<int64_t>(n, 0));
  }
  return Value(HtmlSafeJson(a[0].value_or(Value()), indent));
}

Value Abs(const ArgumentsValue& args) {
  auto a = BindArguments("abs", {"x"}, args);
  const Value x = a[0].value_or(Value());
  // A bool becomes the int 0 or 1, and ints and big ints stay exact through AbsInteger. Anything
  // else becomes a float.
  if (x.is_bool()) return Value(int64_t{x.bool_value()});
  if (x.is_int() || x.is_big_int()) return AbsInteger(x);
  return Value(std::fabs(ToDouble(x, "abs")));
}

Value Float(const ArgumentsValue& args) {
  auto a = BindArguments("float", {"value", "default"}, args);
  const Value value = a[0].value_or(Value());
  const Value fallback = a[1].value_or(Value(0.0));
  if (value.is_number() || value.is_bool() || value.is_big_int()) {
    return Value(ToDouble(value, "float"));
  }
  if (value.is_string()) {
    const std::string s = value.string();
    size_t begin = s.find_first_not_of(kWhitespace);
    if (begin != std::string::npos) {
      char* end = nullptr;
      // Parsing starts at the first non-whitespace byte. The text counts only if something was
      // parsed and just whitespace follows, so ' 1.5 ' gives 1.5 while '1.5x' returns the default.
      double d = std::strtod(s.c_str() + begin, &end);
      size_t rest = end - s.c_str();
      if (rest > begin && s.find_first_not_of(kWhitespace, rest) == std::string::npos)
        return Value(d);
    }
  }
  return fallback;
}

Value Center(const ArgumentsValue& args) {
  auto a = BindArguments("center", {"value", "width"}, args);
  const std::string s = PyStr(a[0].value_or(Value()));
  const int64_t width = a[1].has_value() ? ToInteger(*a[1], "center") : 80;
  const int64_t length = static_cast<int64_t>(CodePointCount(s));
  // Widths count code points. A width not above the length returns the text unchanged, before the
  // size cap is checked.
  if (width <= length) return Value(s);
  if (width > static_cast<int64_t>(kMaxFormatWidth))
    throw std::runtime_error("center: width too large");
  // CPython's str.center: the odd space goes left only when the width is odd.
  const int64_t margin = width - length;
  // For 'ab' at width 5 the margin is 3 and margin & width & 1 is 1, so 2 spaces go left and 1
  // right. For 'abc' at width 6 the width is even, so 1 space goes left and 2 right.
  const int64_t left = margin / 2 + (margin & width & 1);
  return Value(std::string(left, ' ') + s + std::string(margin - left, ' '));
}

// Every byte of a non-ASCII character counts as a word byte, so accented words are never split.
bool IsWordByte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

Value WordCount(const ArgumentsValue& args) {
  auto a = BindArguments("wordcount", {"s"}, args);
  const std::string s = PyStr(a[0].value_or(Value()));
  int64_t words = 0;
  bool in_word = false;
  // Counts the starts of runs of word bytes: "it's fine" has three, 'it', 's' and 'fine'.
  for (unsigned char c : s) {
    const bool word = IsWordByte(c);
    if (word && !in_word) ++words;
    in_word = word;
  }
  return Value(words);
}

// The first `n` characters of UTF-8 text `s`.
std::string Prefix(const std::string& s, int64_t n) {
  if (n <= 0) return std::string();
  size_t i = 0;
  // Steps by whole characters, so the cut never falls inside a multi-byte character. A count past
  // the end yields all of `s`.
  for (int64_t k = 0; k < n && i < s.size(); ++k) i += CharLength(s, i);
  return s.substr(0, i);
}

Value Truncate(const ArgumentsValue& args) {
  auto a = BindArguments("truncate", {"s", "length", "killwords", "end", "leeway"}, args);
  const std::string s = PyStr(a[0].value_or(Value()));
  const int64_t length = a[1].has_value() ? ToInteger(*a[1], "truncate") : 255;
  const bool killwords = Flag(a[2], false);
  const std::string end = a[3].has_value() ? PyStr(*a[3]) : std::string("...");
  const int64_t leeway =
      a[4].has_value() && !a[4]->is_undefined() ? ToInteger(*a[4], "truncate") : 5;
  const int64_t end_length = static_cast<int64_t>(CodePointCount(end));
  // `length` must leave room for `end`, counted in code points, and `leeway` must not be negative.
  if (length < end_length)
    throw std::runtime_error("expected length >= " + std::to_string(end_length) + ", got " +
                             std::to_string(length));
  if (leeway < 0) throw std::runtime_error("expected leeway >= 0, got " + std::to_string(leeway));
  // Text of up to `length + leeway` code points is returned whole: with the defaults, 260 pass
  // untouched and 261 are cut.
  if (static_cast<int64_t>(CodePointCount(s)) <= length + leeway) return Value(s);
  // The head holds `length` minus the code points of `end`, so 252 code points come before '...'
  // by default.
  std::string head = Prefix(s, length - end_length);
  // Without killwords the head is cut back to its last space, dropping a partial word. A head
  // without a space is kept as it is.
  if (!killwords) {
    const size_t space = head.rfind(' ');
    if (space != std::string::npos) head.resize(space);
  }
  return Value(head + end);
}

Value WordWrap(const ArgumentsValue& args) {
  auto a = BindArguments(
      "wordwrap", {"s", "width", "break_long_words", "wrapstring", "break_on_hyphens"}, args);
  const std::string s = PyStr(a[0].value_or(Value()));
  const int64_t width = a[1].has_value() ? ToInteger(*a[1], "wordwrap") : 79;
  if (width <= 0)
    throw std::runtime_error("invalid width " + std::to_string(width) + " (must be > 0)");
  // Long words and hyphens break by default, and lines are joined with a line feed unless
  // `wrapstring` is given; WordWrapText does the wrapping.
  const bool break_long_words = Flag(a[2], true);
  const std::string wrapstring =
      a[3].has_value() && !a[3]->is_undefined() ? PyStr(*a[3]) : std::string("\n");
  const bool break_on_hyphens = Flag(a[4], true);
  return Value(WordWrapText(s, width, break_long_words, break_on_hyphens, wrapstring));
}

// `default(value, default_value='', boolean=false)`: the default for an undefined value, or with
// `boolean` for any false one (None, empty, zero).
Value Default(const ArgumentsValue& args) {
  auto a = BindArguments("default", {"value", "default_value", "boolean"}, args);
  Value value = a[0].value_or(Value());
  // With a true `boolean`, any falsy value is replaced, undefined included. Otherwise only
  // undefined is replaced, so None and '' pass through. The default value is '' unless given.
  const bool use_default =
      a[2].has_value() && Truthy(*a[2]) ? !Truthy(value) : value.is_undefined();
  return use_default ? a[1].value_or(Value(std::string())) : value;
}

Value Batch(const ArgumentsValue& args) {
  auto a = BindArguments("batch", {"value", "linecount", "fill_with"}, args);
  const int64_t size = a[1].has_value() ? ToInteger(*a[1], "batch") : 0;
  // The line count is also the loop's step, so it must be positive for the loop to advance.
  if (size <= 0) throw std::runtime_error("batch: linecount must be positive");
  std::vector<Value> items = Items(a[0].value_or(Value()), "batch");
  auto out = Value::MakeList();
  for (size_t i = 0; i < items.size(); i += static_cast<size_t>(size)) {
    auto row = Value::MakeList();
    for (size_t k = i; k < items.size() && k < i + static_cast<size_t>(size); ++k)
      row.items().push_back(items[k]);
    // Only the last row can be short. It is padded when `fill_with` is neither None nor undefined:
    // five items with linecount 2 and fill 'x' give [[1, 2], [3, 4], [5, 'x']].
    if (row.items().size() < static_cast<size_t>(size) && a[2].has_value() && !a[2]->is_none() &&
        !a[2]->is_undefined()) {
      while (row.items().size() < static_cast<size_t>(size)) row.items().push_back(*a[2]);
    }
    out.items().push_back(row);
  }
  return out;
}

Value Int(const ArgumentsValue& args) {
  auto a = BindArguments("int", {"value", "default", "base"}, args);
  const Value value = a[0].value_or(Value());
  const Value fallback = a[1].value_or(Value(int64_t{0}));
  const int64_t base = a[2].has_value() ? ToInteger(*a[2], "int") : 10;
  // `base` is used only for strings, and `default` (0 unless given) is returned for anything that
  // cannot be converted.
  if (value.is_bool() || value.is_int()) return Value(ToInteger(value, "int"));
  if (value.is_big_int()) return value;
  // Floats truncate toward zero and pass through a decimal string, so 1e20 still converts exactly
  // into a big int. NaN and infinities throw.
  auto from_double = [&](double d) {
    if (std::isnan(d)) throw std::runtime_error("cannot convert float NaN to integer");
    if (std::isinf(d)) throw std::runtime_error("cannot convert float infinity to integer");
    return IntegerFromDecimal(IntegralDoubleToDecimal(std::trunc(d)));
  };
  if (value.is_float()) return from_double(value.float_value());
  if (value.is_string()) {
    const std::string& s = value.string();
    // Surrounding whitespace is stripped first, and an empty or all-whitespace string returns the
    // default.
    const size_t begin = s.find_first_not_of(kWhitespace);
    if (begin == std::string::npos) return fallback;
    const size_t last = s.find_last_not_of(kWhitespace);
    const std::string text = s.substr(begin, last - begin + 1);
    // errno is cleared so that a nonzero value after strtoll comes from this call; ERANGE marks a
    // number beyond 64 bits.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, static_cast<int>(base));
    // The whole trimmed text must be consumed, and underscores between digits are refused.
    if (end == text.c_str() + text.size() && text.find('_') == std::string::npos) {
      if (errno == 0) return Value(static_cast<int64_t>(n));
      // Beyond 64 bits: a big int from plain digits of the base (no prefix).
      const bool negative = text[0] == '-';
      const std::string_view digits =
          std::string_view(text).substr(text[0] == '-' || text[0] == '+');
      if (errno == ERANGE && (base == 2 || base == 8 || base == 10 || base == 16) &&
          !digits.empty() && std::all_of(digits.begin(), digits.end(), [&](char c) {
            // Maps '0'-'9' and letters of either case to digit values, each below the base, so a
            // '0x' prefix fails here and falls through to strtod.
            const int digit = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            return std::isalnum(static_cast<unsigned char>(c)) && digit < base;
          })) {
        return IntegerFromDigits(digits, static_cast<int>(base), negative);
      }
    }
    end = nullptr;
    // Otherwise the text is read as a float and truncated: '3.9' gives 3 and '-2e3' gives -2000.
    // Text containing x, X, p or P, which strtod would read as a hexadecimal float, returns the
    // default.
    double d = std::strtod(text.c_str(), &end);
    if (end == text.c_str() + text.size() && text.find_first_of("xXpP") == std::string::npos)
      return from_double(d);
  }
  return fallback;
}

Value Escape(const ArgumentsValue& args) {
  auto a = BindArguments("escape", {"s"}, args);
  const Value value = a[0].value_or(Value());
  const std::string s = value.is_string() ? value.string() : PyStr(value);
  std::string out;
  out.reserve(s.size());
  // Replaces the five HTML-special characters with entities, numeric ones for the quotes. All
  // other bytes, UTF-8 sequences included, are copied as they are.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  // Each replacement adds up to four bytes, so the finished text is checked against the limit.
  CheckStringSize(out.size());
  return Value(out);
}

Value List(const ArgumentsValue& args) {
  auto a = BindArguments("list", {"value"}, args);
  auto out = Value::MakeList();
  for (auto& item : Items(a[0].value_or(Value()), "list")) out.items().push_back(item);
  return out;
}

}  // namespace

// Evaluates the test `name` on `v`, with `extra` holding the test's own arguments. arg(i) throws
// when a needed argument is missing, and an unknown name throws at the end.
bool RunTest(const std::string& name, const Value& v, const std::vector<Value>& extra) {
  auto arg = [&](size_t i) -> const Value& {
    if (i >= extra.size()) throw std::runtime_error("test '" + name + "' needs an argument");
    return extra[i];
  };
  if (name == "defined") return !v.is_undefined();
  if (name == "undefined") return v.is_undefined();
  if (name == "none") return v.is_none();
  if (name == "boolean") return v.is_bool();
  if (name == "true") return v.is_bool() && v.bool_value();
  if (name == "false") return v.is_bool() && !v.bool_value();
  // Big ints count as integers and numbers. Bools count as numbers but not as integers.
  if (name == "integer") return v.is_int() || v.is_big_int();
  if (name == "float") return v.is_float();
  if (name == "number") return v.is_number() || v.is_bool() || v.is_big_int();
  if (name == "string") return v.is_string();
  if (name == "mapping") return v.is_dict();
  if (name == "sameas") {
    // Python's `is`: the same object; equal values of one scalar kind count as one.
    if (v.identity() != nullptr || arg(0).identity() != nullptr)
      return v.identity() == arg(0).identity();
    // Neither side has an identity, so kind and value decide: 1 is the same as 1, but not as 1.0.
    return v.kind() == arg(0).kind() && Equal(v, arg(0));
  }
  // Strings and mappings count as iterable, as do sequences.
  if (name == "iterable" || name == "sequence")
    return v.is_sequence() || v.is_string() || v.is_dict();
  if (name == "callable") return v.is_callable();
  if (name == "odd" || name == "even") {
    // A big int's parity comes from the last digit of its decimal form. For other values C++'s %
    // keeps the dividend's sign, but it is nonzero exactly for odd numbers.
    const bool odd =
        v.is_big_int() ? (v.big_int_decimal().back() - '0') % 2 != 0 : ToInteger(v, name) % 2 != 0;
    return odd == (name == "odd");
  }
  if (name == "divisibleby") {
    int64_t d = ToInteger(arg(0), name);
    // A zero divisor throws. -1 divides everything and returns before evaluating the smallest
    // int64_t % -1, which would overflow.
    if (d == 0) throw std::runtime_error("integer division or modulo by zero");
    return d == -1 || ToInteger(v, name) % d == 0;
  }
  auto equal = [](const Value& a, const Value& b) { return Equal(a, b); };
  if (name == "eq" || name == "equalto" || name == "==") return equal(v, arg(0));
  if (name == "ne" || name == "!=") return !equal(v, arg(0));
  if (name == "lt" || name == "lessthan" || name == "<") return Compare(v, arg(0)) < 0;
  if (name == "le" || name == "<=") return Compare(v, arg(0)) <= 0;
  if (name == "gt" || name == "greaterthan" || name == ">") return Compare(v, arg(0)) > 0;
  if (name == "ge" || name == ">=") return Compare(v, arg(0)) >= 0;
  if (name == "in") {
    const Value& container = arg(0);
    // Two strings use a substring search; anything else checks equality against each item Items
    // yields.
    if (container.is_string() && v.is_string()) {
      return container.string().find(v.string()) != std::string::npos;
    }
    for (const auto& item : Items(container, "in")) {
      if (equal(item, v)) return true;
    }
    return false;
  }
  if (name == "lower" || name == "upper") {
    // Python's str.islower / str.isupper: some cased character, and none of the other case.
    if (!v.is_string()) return false;
    const std::string& str = v.string();
    // `same` maps to the tested case and `other` to the opposite one. 'abc1' is lower because
    // lowering leaves it unchanged and upper-casing changes it; '123' is neither, since both leave
    // it equal.
    const std::string other = ChangeCase(str, name == "lower");
    const std::string same = ChangeCase(str, name != "lower");
    return str == same && str != other;
  }
  throw std::runtime_error("No test named '" + name + "'.");
}

namespace {

// select / reject (`by_attribute` false) and selectattr / rejectattr (true).
Value SelectOrReject(const ArgumentsValue& args, bool select, bool by_attribute) {
  const char* name =
      by_attribute ? (select ? "selectattr" : "rejectattr") : (select ? "select" : "reject");
  if (!args.kwargs.empty())
    throw std::runtime_error(std::string(name) + "() takes no keyword arguments");
  if (args.args.empty() || (by_attribute && args.args.size() < 2)) {
    throw std::runtime_error(std::string(name) + "() is missing arguments");
  }
  // The arguments are the sequence, then the attribute for the attr forms, then an optional test
  // name, and the rest go to the test: select('divisibleby', 3) passes 3 to RunTest.
  size_t next = 1;
  std::string attribute = by_attribute ? PyStr(args.args[next++]) : std::string();
  std::optional<std::string> test;
  if (next < args.args.size()) test = PyStr(args.args[next++]);
  std::vector<Value> extra(args.args.begin() + next, args.args.end());
  auto out = Value::MakeList();
  // An undefined sequence gives an empty list instead of an error from Items.
  if (args.args[0].is_undefined()) return out;
  for (const auto& item : Items(args.args[0], name)) {
    Value subject = by_attribute ? GetAttributePath(item, attribute) : item;
    // Without a test, truthiness decides. Items whose outcome equals `select` are kept, so reject
    // keeps the items that fail.
    bool passed = test.has_value() ? RunTest(*test, subject, extra) : Truthy(subject);
    if (passed == select) out.items().push_back(item);
  }
  return out;
}

Value Length(const ArgumentsValue& args) {
  auto a = BindArguments("length", {"obj"}, args);
  const Value value = a[0].value_or(Value());
  // Undefined has length 0, and strings count code points, not bytes. Other types throw.
  if (value.is_undefined()) return Value(int64_t{0});
  if (value.is_string()) return Value(static_cast<int64_t>(CodePointCount(value.string())));
  if (value.is_sequence()) return Value(static_cast<int64_t>(value.items().size()));
  if (value.is_dict()) return Value(static_cast<int64_t>(value.dict().size()));
  throw std::runtime_error("object of this type has no len()");
}

Value ItemsFilter(const ArgumentsValue& args) {
  auto a = BindArguments("items", {"value"}, args);
  const Value value = a[0].value_or(Value());
  Value::List out;
  // Undefined yields an empty list. Each entry of a mapping becomes a (key, value) tuple, in the
  // mapping's order.
  if (value.is_undefined()) return Value::MakeList();
  if (!value.is_dict()) throw std::runtime_error("Can only get item pairs from a mapping.");
  out.reserve(value.dict().size());
  for (const auto& [key, item] : value.dict()) out.push_back(Value::MakeTuple({key, item}));
  return Value::MakeList(std::move(out));
}

Value Unique(const ArgumentsValue& args) {
  auto a = BindArguments("unique", {"value", "case_sensitive", "attribute"}, args);
  const bool case_sensitive = Flag(a[1], false);
  // `seen` acts as a set: each key is stored with an unused undefined value.
  Dict seen;
  Value::List out;
  for (Value& item : Items(a[0].value_or(Value()), "unique")) {
    // Items are compared by their SortKey, so by default 'Apple' and 'apple' count as one, and the
    // first one met is kept.
    Value key = SortKey(item, a[2], case_sensitive);
    if (!IsHashable(key)) throw std::runtime_error("unhashable type: '" + TypeName(key) + "'");
    if (seen.Find(key) != nullptr) continue;
    seen.AppendUnique(std::move(key), Value());
    out.push_back(std::move(item));
  }
  return Value::MakeList(std::move(out));
}

Value Namespace(const ArgumentsValue& args) {
  if (args.args.size() > 1)
    throw std::runtime_error("namespace() takes at most 1 positional argument");
  // A namespace is a plain dict. The optional positional mapping is copied first, then keyword
  // arguments overwrite entries of the same name.
  Value ns = Value::MakeDict();
  if (!args.args.empty()) {
    if (!args.args[0].is_dict()) throw std::runtime_error("namespace() argument must be a mapping");
    for (const auto& [key, item] : args.args[0].dict()) ns.dict().Set(key, item);
  }
  for (const auto& [name, item] : args.kwargs) ns.dict().Set(Value(name), item);
  return ns;
}

Value Joiner(const ArgumentsValue& args) {
  auto a = BindArguments("joiner", {"sep"}, args);
  const std::string separator = a[0].has_value() ? PyStr(*a[0]) : ", ";
  // The flag is shared by every copy of the returned function, so one joiner remembers across
  // calls: joiner('|') gives '', then '|' on each later call. The separator defaults to ', '.
  auto used = std::make_shared<bool>(false);
  return Value::MakeFunction([separator, used](const std::shared_ptr<Context>&, ArgumentsValue&) {
    if (!*used) {
      *used = true;
      return Value(std::string());
    }
    return Value(separator);
  });
}

Value RaiseException(const ArgumentsValue& args) {
  auto a = BindArguments("raise_exception", {"message"}, args);
  // Always throws with the message's PyStr text, which ends the render.
  throw std::runtime_error(PyStr(a[0].value_or(Value())));
}

Value Safe(const ArgumentsValue& args) {
  auto a = BindArguments("safe", {"value"}, args);
  // Returns the value's text as a plain string; no separate safe kind is produced.
  return Value(PyStr(a[0].value_or(Value())));
}

}  // namespace

namespace {

// `map(attribute=..., default=...)` or `map('filter', args...)`.
Value Map(const std::shared_ptr<Context>& context, ArgumentsValue& args) {
  if (args.args.empty()) throw std::runtime_error("map() is missing the value to map");
  std::vector<Value> items = Items(args.args[0], "map");
  Value::List out;
  out.reserve(items.size());
  // With only the sequence, keyword `attribute` picks a member path from each item, and `default`
  // replaces results that are undefined. Any other keyword throws.
  if (args.args.size() == 1) {
    std::optional<Value> attribute, fallback;
    for (const auto& [name, value] : args.kwargs) {
      if (name == "attribute") {
        attribute = value;
      } else if (name == "default") {
        fallback = value;
      } else {
        throw std::runtime_error("map() got an unexpected keyword argument '" + name + "'");
      }
    }
    if (!attribute.has_value()) throw std::runtime_error("map() needs a filter or an attribute");
    const std::string path = PyStr(*attribute);
    for (const Value& item : items) {
      Value member = GetAttributePath(item, path);
      out.push_back(member.is_undefined() && fallback.has_value() ? *fallback : member);
    }
    return Value::MakeList(std::move(out));
  }
  const std::string name = PyStr(args.args[1]);
  // Otherwise the second argument names a filter, looked up through BuiltinFunction, so only
  // built-ins can be mapped.
  Value filter = BuiltinFunction(name);
  if (!filter.is_callable()) throw std::runtime_error("No filter named '" + name + "'.");
  for (const Value& item : items) {
    ArgumentsValue filter_args;
    filter_args.args.reserve(args.args.size() - 1);
    // Each call gets the item, then the remaining positional arguments, then every keyword:
    // map('round', 2) calls round(item, 2).
    filter_args.args.push_back(item);
    filter_args.args.insert(filter_args.args.end(), args.args.begin() + 2, args.args.end());
    filter_args.kwargs = args.kwargs;
    // The caller's context is passed on, because a mapped filter such as map itself takes one.
    out.push_back(filter.function()(context, filter_args));
  }
  return Value::MakeList(std::move(out));
}

const Table& BuiltinTable() {
  // Built once, on first use, and initialising a function-local static is thread-safe in C++. The
  // table is never freed, so it outlives every BuiltinsContext that refers to it.
  static const Table* table = [] {
    auto* t = new Table();
    // Adapts a function that needs no context to the Function signature by ignoring the context.
    auto plain = [](Value (*fn)(const ArgumentsValue&)) {
      return std::make_shared<const Function>(
          [fn](const std::shared_ptr<Context>&, ArgumentsValue& args) { return fn(args); });
    };
    (*t)["items"] = plain(&ItemsFilter);
    (*t)["unique"] = plain(&Unique);
    (*t)["namespace"] = plain(&Namespace);
    (*t)["joiner"] = plain(&Joiner);
    (*t)["raise_exception"] = plain(&RaiseException);
    (*t)["safe"] = plain(&Safe);
    (*t)["map"] = std::make_shared<const Function>(&Map);
    (*t)["sort"] = plain(&Sort);
    (*t)["min"] = plain([](const ArgumentsValue& args) { return MinOrMax(args, false); });
    (*t)["max"] = plain([](const ArgumentsValue& args) { return MinOrMax(args, true); });
    (*t)["dictsort"] = plain(&DictSort);
    (*t)["sum"] = plain(&Sum);
    (*t)["round"] = plain(&Round);
    (*t)["replace"] = plain(&ReplaceFilter);
    (*t)["format"] = plain(&Format);
    (*t)["trim"] = plain(&Trim);
    (*t)["title"] = plain(&Title);
    (*t)["capitalize"] = plain(&Capitalize);
    (*t)["first"] = plain([](const ArgumentsValue& args) { return FirstOrLast(args, false); });
    (*t)["last"] = plain([](const ArgumentsValue& args) { return FirstOrLast(args, true); });
    (*t)["reverse"] = plain(&Reverse);
    (*t)["join"] = plain(&Join);
    (*t)["string"] = plain([](const ArgumentsValue& args) {
      auto a = BindArguments("string", {"value"}, args);
      return Value(PyStr(a[0].value_or(Value())));
    });
    (*t)["range"] = plain(&Range);
    (*t)["indent"] = plain(&Indent);
    (*t)["tojson"] = plain(&ToJsonFilter);
    (*t)["abs"] = plain(&Abs);
    (*t)["float"] = plain(&Float);
    (*t)["length"] = plain(&Length);
    (*t)["center"] = plain(&Center);
    (*t)["wordcount"] = plain(&WordCount);
    (*t)["truncate"] = plain(&Truncate);
    (*t)["wordwrap"] = plain(&WordWrap);
    (*t)["batch"] = plain(&Batch);
    (*t)["default"] = plain(&Default);
    (*t)["d"] = plain(&Default);
    (*t)["int"] = plain(&Int);
    (*t)["escape"] = plain(&Escape);
    (*t)["e"] = plain(&Escape);
    (*t)["list"] = plain(&List);
    (*t)["upper"] = plain([](const ArgumentsValue& args) { return UpperOrLower(args, true); });
    (*t)["lower"] = plain([](const ArgumentsValue& args) { return UpperOrLower(args, false); });
    (*t)["count"] = plain(&Length);
    (*t)["select"] =
        plain([](const ArgumentsValue& args) { return SelectOrReject(args, true, false); });
    (*t)["reject"] =
        plain([](const ArgumentsValue& args) { return SelectOrReject(args, false, false); });
    (*t)["selectattr"] =
        plain([](const ArgumentsValue& args) { return SelectOrReject(args, true, true); });
    (*t)["rejectattr"] =
        plain([](const ArgumentsValue& args) { return SelectOrReject(args, false, true); });
    // 'd', 'e' and 'count' share the functions of 'default', 'escape' and 'length'.
    return t;
  }();
  return *table;
}

// The parent context of one render's variables: the built-ins, shared by every render (a
// built-in holds no state a render could change).
class BuiltinsContext : public Context {
 public:
  // Holds a reference to the one process-wide table.
  BuiltinsContext() : table_(BuiltinTable()) {}

  Value get(std::string_view name) override {
    // Names in values_ are looked up first, so a variable set there shadows a built-in of the same
    // name. A name found in neither yields undefined.
    if (Value* value = values_.Find(name)) return *value;
    auto it = table_.find(absl::string_view(name.data(), name.size()));
    return it == table_.end() ? Value() : Value::MakeFunction(it->second);
  }

  // Agrees with get: true for a name in values_ or in the table.
  bool contains(std::string_view name) override {
    return values_.Find(name) != nullptr ||
           table_.contains(absl::string_view(name.data(), name.size()));
  }

 private:
  const Table& table_;
};

}  // namespace

// Each call creates a new context, and all of them share one table.
std::shared_ptr<Context> MakeBuiltinsContext() { return std::make_shared<BuiltinsContext>(); }

// Returns undefined for an unknown name, which is why Map checks is_callable before calling the
// result.
Value BuiltinFunction(const std::string& name) {
  const Table& table = BuiltinTable();
  auto it = table.find(name);
  return it == table.end() ? Value() : Value::MakeFunction(it->second);
}

}  // namespace velkara::library::template_internal

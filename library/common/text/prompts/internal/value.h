#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_VALUE_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_VALUE_H_

// The values templates compute with, shaped like Python's: undefined (a name nothing defines),
// None, bool, int (64 bits), float, str, list, tuple, dict, callables (macros, built-ins) and
// big ints: Python ints beyond 64 bits, kept as their decimal digits (big_integer.h).
//
// Copies of a value share its list, dict or callable, as two Python names bound to one object do:
// `{% set b = a %}{% do b.append(1) %}` changes `a` too. Strings and tuples are immutable and
// shared as well, so that copying any value costs a reference count, never the text. A borrowed
// string (`BorrowString`) refers to text that outlives it, such as the JSON variables of a render,
// and costs not even the count.
//
// A dict keeps its keys in insertion order and finds them as Python does: `1`, `1.0` and `True`
// are one key. Lookups are linear up to a few entries and hashed beyond.
//
// Example:
//   Value list = Value::MakeList({Value(1), Value("a")});
//   Value alias = list;
//   alias.list().push_back(Value::None());  // `list` now holds three items
//
// Thread-safety: a value may be read from many threads at once; one that is changed (a list or
// dict shared with other values) must not be read or changed concurrently.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace velkara::library::template_internal {

class Context;
class Value;

// The arguments of one call: positional, then keyword in the order written.
struct CallArguments {
  std::vector<Value> args;
  std::vector<std::pair<std::string, Value>> kwargs;
};

// What a callable value runs: `context` is the scope of the call site.
using Function = std::function<Value(const std::shared_ptr<Context>& context, CallArguments& args)>;

class Dict;

class Value {
 public:
  enum class Kind {
    kUndefined,
    kNone,
    kBool,
    kInt,
    kFloat,
    kString,
    kList,
    kTuple,
    kDict,
    kCallable,
    kBigInt
  };
  using List = std::vector<Value>;

  // Undefined.
  Value() = default;
  Value(bool b) : data_(b) {}                           // NOLINT: as literals read
  Value(int i) : data_(int64_t{i}) {}                   // NOLINT
  Value(int64_t i) : data_(i) {}                        // NOLINT
  Value(double d) : data_(d) {}                         // NOLINT
  Value(std::string s);                                 // NOLINT
  Value(std::string_view s) : Value(std::string(s)) {}  // NOLINT
  Value(const char* s) : Value(std::string(s)) {}       // NOLINT

  static Value None() { return Value(NoneTag{}); }
  static Value MakeList(List items = {});
  static Value MakeTuple(List items = {});
  static Value MakeDict();
  static Value MakeDict(std::shared_ptr<Dict> dict);
  static Value MakeFunction(Function function);
  // Shares `function` (a built-in bound once for every render).
  static Value MakeFunction(std::shared_ptr<const Function> function);
  // An int outside the 64-bit range, as its decimal digits with a leading "-" if negative and no
  // leading zero. Within the range an int is always `Value(int64_t)`, so that each integer has
  // one form.
  static Value MakeBigInt(std::string decimal);
  // The string `text` without a copy: `text` must outlive the value and every copy made of it.
  static Value BorrowString(const std::string& text);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_undefined() const { return kind() == Kind::kUndefined; }
  bool is_none() const { return kind() == Kind::kNone; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_float() const { return kind() == Kind::kFloat; }
  // int or float (a bool is neither, unlike in Python: filters tell them apart).
  bool is_number() const { return is_int() || is_float(); }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_tuple() const { return kind() == Kind::kTuple; }
  // A list or a tuple.
  bool is_sequence() const { return is_list() || is_tuple(); }
  bool is_dict() const { return kind() == Kind::kDict; }
  bool is_callable() const { return kind() == Kind::kCallable; }
  bool is_big_int() const { return kind() == Kind::kBigInt; }

  // The payload of a value of that kind; calling one on another kind is a programming error.
  bool bool_value() const { return std::get<bool>(data_); }
  int64_t int_value() const { return std::get<int64_t>(data_); }
  double float_value() const { return std::get<double>(data_); }
  const std::string& string() const { return *std::get<StringPtr>(data_); }
  // The items of a list or a tuple (a tuple's must not be changed once it is shared).
  List& items() const;
  Dict& dict() const { return *std::get<DictPtr>(data_); }
  const Function& function() const { return *std::get<FunctionPtr>(data_); }
  const std::string& big_int_decimal() const { return *std::get<BigIntPtr>(data_).decimal; }

  // What makes two values the same Python object: the shared list, tuple, dict or callable, or
  // null for a value held by copy.
  const void* identity() const;

 private:
  struct NoneTag {};
  using StringPtr = std::shared_ptr<const std::string>;
  using ListPtr = std::shared_ptr<List>;
  struct TuplePtr {
    ListPtr items;
  };
  using DictPtr = std::shared_ptr<Dict>;
  using FunctionPtr = std::shared_ptr<const Function>;
  struct BigIntPtr {
    std::shared_ptr<const std::string> decimal;
  };

  explicit Value(NoneTag) : data_(NoneTag{}) {}

  // In the order of `Kind`.
  std::variant<std::monostate, NoneTag, bool, int64_t, double, StringPtr, ListPtr, TuplePtr,
               DictPtr, FunctionPtr, BigIntPtr>
      data_;
};

// True if `a` and `b` are the same dict key in Python: equal numbers (bools included), equal
// strings, None, or tuples of such keys item by item. Values of other kinds are never keys.
bool SameKey(const Value& a, const Value& b);

// True if `x` and `y` have as many items and `equal` holds for each pair at the same position.
template <typename ItemEqual>
bool SameItems(const Value::List& x, const Value::List& y, ItemEqual equal) {
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!equal(x[i], y[i])) return false;
  }
  return true;
}

// Python's `hash` compatible with `SameKey`, for the kinds that can be keys.
size_t KeyHash(const Value& key);

// True for the kinds a dict accepts as keys: None, numbers, strings and tuples of keys.
bool IsHashable(const Value& key);

// A dict: entries in insertion order; setting an existing key keeps its place.
class Dict {
 public:
  using Entry = std::pair<Value, Value>;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t n) { entries_.reserve(n); }

  // The value under `key`, or null.
  Value* Find(const Value& key);
  const Value* Find(const Value& key) const;
  Value* Find(std::string_view key);
  // Sets `key` to `value`; a new key goes last.
  void Set(const Value& key, Value value);
  // Appends an entry whose key the caller knows to be absent (JSON members, unique names).
  void AppendUnique(Value key, Value value);
  // Removes `key`; false if it was absent. The other entries keep their order.
  bool Erase(const Value& key);

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }
  // The entries, for changing values in place (never their keys).
  std::vector<Entry>& mutable_entries() { return entries_; }

 private:
  // Dicts up to this size are searched linearly: cheaper than hashing for the few members most
  // template values have.
  static constexpr size_t kLinearLimit = 8;

  size_t IndexOf(const Value& key) const;
  void BuildIndex();

  std::vector<Entry> entries_;
  // Position of each entry, by `KeyHash`; built once the dict outgrows `kLinearLimit`.
  std::unordered_multimap<size_t, size_t> index_;
};

}  // namespace velkara::library::template_internal

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_VALUE_H_

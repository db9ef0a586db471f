/*
 * Builds each kind of value by wrapping its payload in a shared pointer held in the variant, and
 * implements Python's dict-key rules on top of those values. `SameKey` and `KeyHash` must agree:
 * keys that `SameKey` calls equal must hash alike. That is why a float holding an integer hashes
 * as the int, and a big int hashes as the float equal to it. `Dict` keeps its entries in a vector
 * for insertion order and uses `index_`, a hash-to-position multimap, only while that map is
 * non-empty; otherwise every lookup scans linearly. `AppendUnique`, `Erase` and `BuildIndex` keep
 * the index in step with positions in the vector.
 */
#include "library/common/text/prompts/internal/value.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "library/common/text/prompts/internal/big_integer.h"

namespace velkara::library::template_internal {

// The string is moved into a shared immutable buffer, so copies of the value share one text.
Value::Value(std::string s) : data_(std::make_shared<const std::string>(std::move(s))) {}

Value Value::MakeList(List items) {
  Value v;
  v.data_ = std::make_shared<List>(std::move(items));
  return v;
}

Value Value::MakeTuple(List items) {
  Value v;
  // A tuple holds the same list pointer type wrapped in `TuplePtr`, which gives it a distinct
  // variant alternative so that `kind()` tells it apart from a list.
  v.data_ = TuplePtr{std::make_shared<List>(std::move(items))};
  return v;
}

Value Value::MakeDict() { return MakeDict(std::make_shared<Dict>()); }

Value Value::MakeDict(std::shared_ptr<Dict> dict) {
  Value v;
  v.data_ = std::move(dict);
  return v;
}

Value Value::MakeFunction(Function function) {
  Value v;
  v.data_ = std::make_shared<const Function>(std::move(function));
  return v;
}

Value Value::MakeFunction(std::shared_ptr<const Function> function) {
  Value v;
  v.data_ = std::move(function);
  return v;
}

// No check of format or range happens here; the digit and range rules stated on the declaration
// fall on the caller.
Value Value::MakeBigInt(std::string decimal) {
  Value v;
  v.data_ = BigIntPtr{std::make_shared<const std::string>(std::move(decimal))};
  return v;
}

Value Value::BorrowString(const std::string& text) {
  Value v;
  // Aliasing an empty owner: a non-null pointer without a control block, so that copies of it
  // count nothing and nothing is freed with the last one.
  v.data_ = StringPtr(StringPtr(), &text);
  return v;
}

// Lists and tuples both hold their items behind `ListPtr`, so one reference type serves both; any
// other kind makes `std::get` throw `std::bad_variant_access`.
Value::List& Value::items() const {
  if (is_tuple()) return *std::get<TuplePtr>(data_).items;
  return *std::get<ListPtr>(data_);
}

// Strings, big ints and scalars give null even though strings and big ints are shared, so
// comparisons by identity treat them as plain values.
const void* Value::identity() const {
  switch (kind()) {
    case Kind::kList:
      return std::get<ListPtr>(data_).get();
    case Kind::kTuple:
      return std::get<TuplePtr>(data_).items.get();
    case Kind::kDict:
      return std::get<DictPtr>(data_).get();
    case Kind::kCallable:
      return std::get<FunctionPtr>(data_).get();
    default:
      return nullptr;
  }
}

namespace {

// The number a key stands for, as Python's numeric tower compares them.
bool NumberOf(const Value& v, double& d, int64_t& i, bool& integral) {
  // Bools count as the integers 0 and 1, which is how `True` and `1` become one key; only the
  // output matching `integral` is written.
  if (v.is_bool()) {
    i = v.bool_value() ? 1 : 0;
    integral = true;
  } else if (v.is_int()) {
    i = v.int_value();
    integral = true;
  } else if (v.is_float()) {
    d = v.float_value();
    integral = false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Recursion descends into tuple items, and any list, dict, callable or undefined value at any
// depth makes the whole key unhashable.
bool IsHashable(const Value& key) {
  if (key.is_none() || key.is_number() || key.is_bool() || key.is_string() || key.is_big_int()) {
    return true;
  }
  if (!key.is_tuple()) return false;
  // Tuples of keys nest only as deep as the template wrote them.
  for (const Value& item : key.items()) {
    if (!IsHashable(item)) return false;
  }
  return true;
}

// Big ints are checked first because `NumberOf` does not recognise them; then numbers compare by
// value across bool, int and float, and only after that does the kind have to match.
bool SameKey(const Value& a, const Value& b) {
  // A big int equals only the same big int or a float holding it.
  if (a.is_big_int() || b.is_big_int()) {
    const Value& big = a.is_big_int() ? a : b;
    const Value& other = a.is_big_int() ? b : a;
    if (other.is_big_int()) return big.big_int_decimal() == other.big_int_decimal();
    return other.is_float() && BigIntEqualsDouble(big, other.float_value());
  }
  double da = 0, db = 0;
  int64_t ia = 0, ib = 0;
  bool integral_a = false, integral_b = false;
  if (NumberOf(a, da, ia, integral_a)) {
    if (!NumberOf(b, db, ib, integral_b)) return false;
    if (integral_a && integral_b) return ia == ib;
    if (!integral_a && !integral_b) return da == db;
    // An int and a float: equal only if the float holds exactly that integer.
    const double d = integral_a ? db : da;
    const int64_t i = integral_a ? ia : ib;
    // The range test comes before the cast because converting an out-of-range double to int64 is
    // undefined, and 2^63 itself does not fit. For example, 9007199254740992.0 against
    // 9007199254740993 passes the range test but casts to ...992, so the two differ.
    return std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0 &&
           static_cast<int64_t>(d) == i;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNone:
      return true;
    case Value::Kind::kString:
      return a.string() == b.string();
    case Value::Kind::kTuple:
      // Distinct tuples are equal item by item; the identity check short-cuts a tuple compared
      // with itself.
      return a.identity() == b.identity() || SameItems(a.items(), b.items(), SameKey);
    default:
      // Left here are undefined, lists, dicts and callables, which match only the very same
      // object; undefined has null identity and so never equals anything, not even another
      // undefined.
      return a.identity() != nullptr && a.identity() == b.identity();
  }
}

size_t KeyHash(const Value& key) {
  double d = 0;
  int64_t i = 0;
  bool integral = false;
  if (NumberOf(key, d, i, integral)) {
    if (!integral) {
      // A float holding an integer hashes as that integer, so that `1.0` finds `1`.
      if (std::trunc(d) != d || !(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof(bits));
        // Non-integral or out-of-range floats hash their bit pattern; both signed zeros are
        // integral and take the int path instead.
        return std::hash<uint64_t>()(bits);
      }
      i = static_cast<int64_t>(d);
    }
    return std::hash<int64_t>()(i);
  }
  if (key.is_string()) return std::hash<std::string>()(key.string());
  if (key.is_big_int()) {
    // As the float that holds it, if one does (see `SameKey`).
    const double d = std::strtod(key.big_int_decimal().c_str(), nullptr);
    if (BigIntEqualsDouble(key, d)) return KeyHash(Value(d));
    return std::hash<std::string>()(key.big_int_decimal());
  }
  if (key.is_tuple()) {
    // Item order enters the hash through the multiply, and size_t arithmetic wraps on overflow.
    size_t h = 0x345678;
    for (const Value& item : key.items()) h = h * 1000003 ^ KeyHash(item);
    return h;
  }
  // None and every kind that cannot be a key hash to zero.
  return 0;
}

size_t Dict::IndexOf(const Value& key) const {
  if (index_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (SameKey(entries_[i].first, key)) return i;
    }
    // `entries_.size()` is the not-found marker that both search paths return.
    return entries_.size();
  }
  // Entries whose hashes collide sit under one multimap key, so each candidate is confirmed with
  // `SameKey`.
  auto [begin, end] = index_.equal_range(KeyHash(key));
  for (auto it = begin; it != end; ++it) {
    if (SameKey(entries_[it->second].first, key)) return it->second;
  }
  return entries_.size();
}

void Dict::BuildIndex() {
  index_.clear();
  // Clearing first and then returning early sends a dict that has shrunk back to the limit after
  // an erase to linear search again.
  if (entries_.size() <= kLinearLimit) return;
  index_.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(KeyHash(entries_[i].first), i);
}

Value* Dict::Find(const Value& key) {
  const size_t i = IndexOf(key);
  return i < entries_.size() ? &entries_[i].second : nullptr;
}

const Value* Dict::Find(const Value& key) const {
  const size_t i = IndexOf(key);
  return i < entries_.size() ? &entries_[i].second : nullptr;
}

// Without an index, string keys are compared directly, with no `Value` and no shared string built;
// the hashed path needs a `Value` to compute `KeyHash`.
Value* Dict::Find(std::string_view key) {
  if (index_.empty()) {
    for (Entry& entry : entries_) {
      if (entry.first.is_string() && entry.first.string() == key) return &entry.second;
    }
    return nullptr;
  }
  return Find(Value(key));
}

void Dict::Set(const Value& key, Value value) {
  const size_t i = IndexOf(key);
  if (i < entries_.size()) {
    entries_[i].second = std::move(value);
    return;
  }
  // Reached only when `IndexOf` found no equal key, so the absence that `AppendUnique` requires
  // holds.
  AppendUnique(key, std::move(value));
}

void Dict::AppendUnique(Value key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
  if (!index_.empty()) {
    index_.emplace(KeyHash(entries_.back().first), entries_.size() - 1);
  } else if (entries_.size() > kLinearLimit) {
    BuildIndex();
  }
}

bool Dict::Erase(const Value& key) {
  const size_t i = IndexOf(key);
  if (i >= entries_.size()) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  // Positions after `i` moved; erasing is rare enough in templates to re-index.
  BuildIndex();
  return true;
}

}  // namespace velkara::library::template_internal

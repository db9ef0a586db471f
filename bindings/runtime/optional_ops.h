#ifndef VELKARA_BINDINGS_RUNTIME_OPTIONAL_OPS_H_
#define VELKARA_BINDINGS_RUNTIME_OPTIONAL_OPS_H_

// The operations of the optional families, written once over a value policy. An optional is a
// `std::optional<Value>` on the heap, or a field of a record. A policy says how the value crosses:
//   Make(in)             the optional the value constructor makes (nullptr: nothing made);
//   Access(value)        what `value` and `get` hand out;
//   ConstAccess(value)   what `valueConst` and `getConst` hand out;
//   Or(optional, d)      what `value_or` hands out;
//   Set(optional, in)    what `set_value` stores.
// Every access checks that a value is held (std::bad_optional_access "bad optional access"): an
// unchecked `get` of an empty optional would hand out an unconstructed value.
//
// Example:
//   using Floats = OptionalOps<NumberOptional<float>>;
//   Floats::Opt* o = Floats::NewValue(0.5f);
//   *Floats::Value(*o) = 0.75f;
//
// Thread-safety: none; the host serialises use of one optional.

#include <memory>
#include <optional>
#include <string>

#include "bindings/runtime/guard.h"

namespace velkara::bindings {

template <typename N>
struct NumberOptional {
  using Value = N;
  using In = N;
  using SetIn = const N*;
  using Default = N;
  static std::optional<N>* Make(In in) { return new std::optional<N>(in); }
  static N* Access(Value& value) { return &value; }
  static N ConstAccess(Value& value) { return value; }
  static N Or(const std::optional<N>& o, Default d) { return o.value_or(d); }
  static void Set(std::optional<N>& o, SetIn in) { o = *in; }
};

// The text given to `set_value` is only read: a host may pass a literal or an immutable buffer.
struct StringOptional {
  using Value = std::string;
  using In = const char*;
  using SetIn = const char*;
  using Default = const char*;
  static std::optional<Value>* Make(In in) { return new std::optional<Value>(TextArg(in)); }
  static char* Access(Value& value) { return NewText(value); }
  static char* ConstAccess(Value& value) { return NewText(value); }
  static char* Or(const std::optional<Value>& o, Default d) {
    return NewText(o.has_value() ? *o : TextArg(d));
  }
  static void Set(std::optional<Value>& o, SetIn in) { o = TextArg(in); }
};

// Plain records (and lists): copied deeply in and out; accessed in place.
template <typename R>
struct RecordOptional {
  using Value = R;
  using In = const R*;
  using SetIn = const R*;
  using Default = const R*;  // read only when the optional is empty
  static std::optional<R>* Make(In in) { return new std::optional<R>(*in); }
  static R* Access(Value& value) { return &value; }
  static R* ConstAccess(Value& value) { return &value; }
  static R* Or(const std::optional<R>& o, Default d) {
    if (o.has_value()) return new R(*o);
    return new R(*NotNull(d, "default value"));
  }
  static void Set(std::optional<R>& o, SetIn in) { o = *in; }
};

// Records whose handles are holders: passed as holders (NULL or empty: nothing happens), accessed
// through holders that own nothing.
template <typename R>
struct HeldOptional {
  using Value = R;
  using In = const std::shared_ptr<R>*;
  using SetIn = In;
  using Default = In;
  static bool Holds(In in) { return in != nullptr && *in != nullptr; }
  static std::optional<R>* Make(In in) { return Holds(in) ? new std::optional<R>(**in) : nullptr; }
  static std::shared_ptr<R>* Access(Value& value) {
    return new std::shared_ptr<R>(&value, [](R*) {});
  }
  static std::shared_ptr<R>* ConstAccess(Value& value) { return Access(value); }
  static std::shared_ptr<R>* Or(const std::optional<R>& o, Default d) {
    if (!Holds(d)) return nullptr;
    return new std::shared_ptr<R>(std::make_shared<R>(o.has_value() ? *o : **d));
  }
  static void Set(std::optional<R>& o, SetIn in) {
    if (Holds(in)) o = **in;
  }
};

// A shared reference to a constant object, which may itself be empty.
template <typename T>
struct SharedOptional {
  using Value = std::shared_ptr<const T>;
  using In = const std::shared_ptr<T>*;
  using SetIn = In;
  using Default = In;
  static Value From(In in) { return in == nullptr ? nullptr : *in; }
  static std::optional<Value>* Make(In in) { return new std::optional<Value>(From(in)); }
  static Value* Access(Value& value) { return &value; }
  static Value* ConstAccess(Value& value) { return value == nullptr ? nullptr : &value; }
  static std::shared_ptr<T>* Or(const std::optional<Value>& o, Default d) {
    return new std::shared_ptr<T>(std::const_pointer_cast<T>(o.has_value() ? *o : From(d)));
  }
  static void Set(std::optional<Value>& o, SetIn in) { o = *in; }
};

template <typename P>
struct OptionalOps {
  using Opt = std::optional<typename P::Value>;

  static Opt* New() { return new Opt(); }
  static Opt* NewValue(typename P::In in) { return P::Make(in); }
  static Opt* Copy(const Opt& o) { return new Opt(o); }
  static bool HasValue(const Opt& o) { return o.has_value(); }
  static auto Value(Opt& o) { return P::Access(o.value()); }
  static auto ValueConst(Opt& o) { return P::ConstAccess(o.value()); }
  static auto ValueOr(const Opt& o, typename P::Default d) { return P::Or(o, d); }
  static void Reset(Opt& o) { o.reset(); }
  static void SetValue(Opt& o, typename P::SetIn in) { P::Set(o, in); }
};

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_OPTIONAL_OPS_H_

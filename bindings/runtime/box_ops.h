#ifndef VELKARA_BINDINGS_RUNTIME_BOX_OPS_H_
#define VELKARA_BINDINGS_RUNTIME_BOX_OPS_H_

// The operations of the status-or-value box families, written once over a value policy. A box is
// an `absl::StatusOr<Value>` on the heap; its status comes first, so the box's address is also a
// valid status box (checked by the tests against the Abseil we build with). A policy says how the
// value crosses the boundary:
//   Value       the stored value type;
//   In          what the value constructor takes (already checked by the export);
//   From(in)    the value to store, a copy (or one more share) of what the host gave;
//   Take(value) what `value` hands out: a copy or a new holder the host owns;
//   Ref(value)  what `value_ref` hands out: a view into the box.
//
// Example:
//   using Ints = BoxOps<NumberBox<std::int32_t>>;
//   Ints::Box* box = Ints::NewValue(7);
//   if (Ints::Ok(*box)) use(Ints::Value(*box));
//
// Thread-safety: none of its own; `Ok`, `StatusOf`, `Value` and `ValueRef` only read the box.

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "bindings/runtime/guard.h"
#include "bindings/runtime/spares.h"
#include "bindings/runtime/status_ops.h"

namespace velkara::bindings {

template <typename N>
struct NumberBox {
  using Value = N;
  using In = N;
  static Value From(In in) { return in; }
  static N Take(const Value& value) { return value; }
};

struct TextBox {
  using Value = std::string;
  using In = const char*;
  static Value From(In in) { return TextArg(in); }
  static char* Take(const Value& value) { return NewText(value); }
};

// Lists and plain records: copied in whole, copied out whole, viewed in place.
template <typename R>
struct CopiedBox {
  using Value = R;
  using In = const R*;
  static Value From(In in) { return *in; }
  static R* Take(const Value& value) { return new R(value); }
  static R* Ref(Value& value) { return &value; }
};

// Shared references: the box holds one share; `value` hands out another.
template <typename T>
struct SharedBox {
  using Value = std::shared_ptr<T>;
  using In = const std::shared_ptr<T>*;
  static Value From(In in) { return in == nullptr ? nullptr : *in; }
  static Value* Take(const Value& value) { return new Value(value); }
  static Value* Ref(Value& value) { return value == nullptr ? nullptr : &value; }
};

// The address of a data value the box does not own.
template <typename T>
struct AddressBox {
  using Value = T*;
  using In = T* const*;
  static Value From(In in) { return *in; }
  static std::shared_ptr<T>* Take(const Value& value) {
    return value == nullptr ? nullptr : new std::shared_ptr<T>(value, [](T*) {});
  }
  static Value* Ref(Value& value) { return &value; }
};

template <typename P>
struct BoxOps {
  using Box = absl::StatusOr<typename P::Value>;

  static Box* New() { return new Box(); }
  static Box* NewValue(typename P::In in) {
    if constexpr (kKeptAsSpare<Box>) {
      return NewDataBox(in);
    } else {
      return new Box(P::From(in));
    }
  }
  static Box* NewStatus(const absl::Status& status) { return new Box(FailureForBox(status)); }
  static bool Ok(const Box& box) { return box.ok(); }
  static absl::Status* StatusOf(const Box& box) { return const_cast<absl::Status*>(&box.status()); }
  // `value()` throws absl::BadStatusOrAccess on a failed box, which is the refusal.
  static auto Value(Box& box) { return P::Take(box.value()); }
  static auto ValueRef(Box& box) { return P::Ref(box.value()); }
};

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_BOX_OPS_H_

#ifndef VELKARA_BINDINGS_RUNTIME_VECTOR_OPS_H_
#define VELKARA_BINDINGS_RUNTIME_VECTOR_OPS_H_

// The operations of the vector families, written once over an element policy. A policy says how
// one element crosses the boundary:
//   Value       the stored element type;
//   In          what `set` and `push_back` take (already checked by the export);
//   Out         what `get` gives;
//   Accept(in)  false makes `set` and `push_back` do nothing at all (checked before the index);
//   From(in)    the element to store, a copy of what the host gave;
//   To(value)   the element as the host sees it.
//
// Example:
//   using Floats = VectorOps<NumberElement<float>>;
//   Floats::Vec* v = Floats::New();
//   Floats::PushBack(*v, 1.5f);
//   float first = Floats::Get(*v, 0);
//
// Thread-safety: none; the host serialises use of one vector.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "bindings/runtime/guard.h"
#include "bindings/runtime/spares.h"

namespace velkara::bindings {

// `char` and `float`: by value.
template <typename E>
struct NumberElement {
  using Value = E;
  using In = E;
  using Out = E;
  static bool Accept(In) { return true; }
  static Value From(In in) { return in; }
  static Out To(Value& value) { return value; }
};

// Status codes: the host passes and receives the address of a 32-bit code.
struct CodeElement {
  using Value = absl::StatusCode;
  using In = const std::int32_t*;
  using Out = std::int32_t*;
  static_assert(sizeof(Value) == sizeof(std::int32_t));
  static bool Accept(In) { return true; }
  static Value From(In in) { return static_cast<Value>(*in); }
  static Out To(Value& value) { return reinterpret_cast<std::int32_t*>(&value); }
};

// Texts: copied in (NULL is the empty text), copied out as a new C string cut at the first NUL.
struct StringElement {
  using Value = std::string;
  using In = const char*;
  using Out = char*;
  static bool Accept(In) { return true; }
  static Value From(In in) { return TextArg(in); }
  static Out To(Value& value) { return NewText(value); }
};

// Records and nested containers: copied whole in; out as the address of the element.
template <typename R>
struct RecordElement {
  using Value = R;
  using In = const R*;
  using Out = R*;
  static bool Accept(In) { return true; }
  static Value From(In in) { return *in; }
  static Out To(Value& value) { return &value; }
};

// Non-owning pointers cross as records do: the host passes the address of a pointer variable and
// receives the address of the stored pointer; what it points to is neither copied nor kept alive.
template <typename P>
using RawPointerElement = RecordElement<P>;

// Shared references: NULL stores an empty element; out as the address of the stored reference
// (a borrowed holder), NULL for an empty one.
template <typename T>
struct SharedElement {
  using Value = std::shared_ptr<T>;
  using In = const std::shared_ptr<T>*;
  using Out = std::shared_ptr<T>*;
  static bool Accept(In) { return true; }
  static Value From(In in) { return in == nullptr ? nullptr : *in; }
  static Out To(Value& value) { return value == nullptr ? nullptr : &value; }
};

// Chat messages: held by value, passed as holders. A NULL or empty holder makes the call do
// nothing; out as a new holder that refers to the element without owning it.
template <typename M>
struct MessageElement {
  using Value = M;
  using In = const std::shared_ptr<M>*;
  using Out = std::shared_ptr<M>*;
  static bool Accept(In in) { return in != nullptr && *in != nullptr; }
  static Value From(In in) { return **in; }
  static Out To(Value& value) {
    return new std::shared_ptr<M>(&value, [](M*) {});
  }
};

template <typename P>
struct VectorOps {
  using Vec = std::vector<typename P::Value>;
  using In = typename P::In;
  using Out = typename P::Out;

  static Vec* New() { return new Vec(); }
  static Vec* Copy(const Vec& v) { return new Vec(v); }
  static std::uint64_t Size(const Vec& v) { return v.size(); }
  static std::uint64_t Capacity(const Vec& v) { return v.capacity(); }
  static bool Empty(const Vec& v) { return v.empty(); }
  static void Clear(Vec& v) { v.clear(); }

  static void Reserve(Vec& v, std::uint64_t n) {
    if (n > v.max_size()) RefuseLength("vector::reserve");
    v.reserve(n);
  }

  static Out Get(Vec& v, std::int32_t index) { return P::To(v[Checked(v, index)]); }

  static void Set(Vec& v, std::int32_t index, In in) {
    if (!P::Accept(in)) return;
    typename P::Value& slot = v[Checked(v, index)];
    slot = P::From(in);
  }

  static void PushBack(Vec& v, In in) {
    if (!P::Accept(in)) return;
    // Checked here rather than left to the standard library, whose message names an internal
    // function that differs between releases.
    if (v.size() == v.max_size()) RefuseLength("vector::_M_realloc_append");
    // The copy is made before the vector grows: `in` may point into this very vector.
    v.push_back(P::From(in));
  }

 private:
  static std::size_t Checked(const Vec& v, std::int32_t index) {
    if (index < 0 || static_cast<std::uint64_t>(index) >= v.size()) {
      RefuseIndex("vector index out of range");
    }
    return static_cast<std::size_t>(index);
  }
};

// The data-value list's accessor that never refuses: a new owning holder of the element, empty for
// an index past the end.
template <typename T>
std::shared_ptr<T>* SafeGet(const std::vector<std::shared_ptr<T>>& v, std::uint64_t index) {
  if constexpr (kKeptAsSpare<std::shared_ptr<T>>) {
    std::shared_ptr<T>* holder = Spares<std::shared_ptr<T>>::Take();
    if (index < v.size()) *holder = v[index];
    return holder;
  } else {
    return new std::shared_ptr<T>(index < v.size() ? v[index] : nullptr);
  }
}

// A vector of exactly `n` elements copied from the host's buffer; NULL gives an empty vector.
// `limit` is the largest count accepted.
template <typename E>
std::vector<E>* CopyToVector(const E* data, std::uint64_t n, std::uint64_t limit) {
  if (data == nullptr) return new std::vector<E>();
  if (n > limit) RefuseLength("vector::_M_default_append");
  return new std::vector<E>(data, data + n);
}

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_VECTOR_OPS_H_

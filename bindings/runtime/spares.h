#ifndef VELKARA_BINDINGS_RUNTIME_SPARES_H_
#define VELKARA_BINDINGS_RUNTIME_SPARES_H_

// One spare object per thread for each of the three heap objects a host node's callback makes and
// frees on every call: the list of its inputs, the holder of one input and the box of its result.
// A `_delete` of such a handle empties the object and keeps it as the thread's spare instead of
// freeing it; the next handle of that type made on the thread is the spare, refilled, so that the
// plain call allocates nothing. Nothing else changes for the host: a kept object is a plain heap
// object like any other (any thread may free it with `delete`), it is emptied before it is kept
// (what it held is released at the `_delete`, as before), and its address is no more reused than
// the allocator would reuse it.
//
// Example:
//   auto* list = Spares<DataList>::Take();  // empty; a spare or new
//   list->assign(inputs.begin(), inputs.end());
//   ...
//   Spares<DataList>::Give(list);  // emptied, then kept or deleted
//
// Thread-safety: `Take` and `Give` act on the calling thread's spares only.

#include <memory>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"

namespace velkara::graphs {
class BaseData;
}  // namespace velkara::graphs

namespace velkara::bindings {

using DataHolder = std::shared_ptr<graphs::BaseData>;
using DataList = std::vector<DataHolder>;
using DataBox = absl::StatusOr<DataHolder>;

// True for the types kept as spares.
template <typename T>
inline constexpr bool kKeptAsSpare = false;
template <>
inline constexpr bool kKeptAsSpare<DataHolder> = true;
template <>
inline constexpr bool kKeptAsSpare<DataList> = true;
template <>
inline constexpr bool kKeptAsSpare<DataBox> = true;

namespace spares_internal {

// Trivially destructible, so that an export during the thread's (or the process's) teardown still
// finds it valid: `closed` then sends every object to `delete`. Initial-exec: a plain load rather
// than a call per access; the block is a few words, well within the loader's static TLS reserve.
struct Stock {
  DataHolder* holder = nullptr;
  DataList* list = nullptr;
  DataBox* box = nullptr;
  // The thread's clean-up is armed: it frees the spares when the thread ends, whichever of the
  // thread's own clean-ups (thread-local or key destructors) gave them.
  bool armed = false;
  // The clean-up has run: nothing more is kept.
  bool closed = false;
};
extern constinit thread_local Stock stock __attribute__((tls_model("initial-exec")));

template <typename T>
T*& SpareOf(Stock& s);
template <>
inline DataHolder*& SpareOf<DataHolder>(Stock& s) {
  return s.holder;
}
template <>
inline DataList*& SpareOf<DataList>(Stock& s) {
  return s.list;
}
template <>
inline DataBox*& SpareOf<DataBox>(Stock& s) {
  return s.box;
}

// A list that grew past this many elements is freed rather than kept: a spare holds no more memory
// than a node's inputs need.
inline constexpr std::size_t kListCapacity = 16;

inline void Empty(DataHolder& holder) { holder.reset(); }
inline void Empty(DataList& list) { list.clear(); }
// An OK box without a value: it holds nothing, and refilling it is a plain store of the value.
inline void Empty(DataBox& box) {
  if (box.ok()) {
    box->reset();
  } else {
    box = DataHolder();
  }
}

// A new object in the state `Empty` leaves.
template <typename T>
T* NewEmpty() {
  return new T();
}
template <>
inline DataBox* NewEmpty<DataBox>() {
  return new DataBox(DataHolder());
}

inline bool Keepable(const DataHolder&) { return true; }
inline bool Keepable(const DataList& list) { return list.capacity() <= kListCapacity; }
inline bool Keepable(const DataBox&) { return true; }

// Arms the thread's clean-up; false when it cannot be armed (then nothing may be kept). Out of
// line, once per thread.
bool Arm(Stock& s);

}  // namespace spares_internal

template <typename T>
class Spares {
  static_assert(kKeptAsSpare<T>);

 public:
  // An empty object of `T` on the heap, owned by the caller: the thread's spare, or a new one.
  static T* Take() {
    T*& spare = spares_internal::SpareOf<T>(spares_internal::stock);
    if (spare == nullptr) return spares_internal::NewEmpty<T>();
    return std::exchange(spare, nullptr);
  }

  // Takes back `object` (a heap object of `T` made by `new` or `Take`): releases what it holds,
  // then keeps it as the thread's spare or deletes it.
  static void Give(T* object) {
    // Emptying may run a host callback (a custom data value's destructor) that makes or frees
    // handles of its own: the spare is looked at only afterwards.
    spares_internal::Empty(*object);
    spares_internal::Stock& s = spares_internal::stock;
    T*& spare = spares_internal::SpareOf<T>(s);
    if (spare != nullptr || s.closed || !spares_internal::Keepable(*object) ||
        (!s.armed && !spares_internal::Arm(s))) {
      delete object;
      return;
    }
    spare = object;
  }
};

// New handles of a node call's inputs and result (shares of them), made from the spares; a NULL
// value gives a box without a value.
inline DataList* NewDataList(const DataList& values) {
  std::unique_ptr<DataList> list(Spares<DataList>::Take());
  // Element by element into the kept capacity: cheaper than the general `assign` for a node's
  // one or two inputs.
  list->reserve(values.size());
  for (const DataHolder& value : values) list->push_back(value);
  return list.release();
}
inline DataBox* NewDataBox(const DataHolder* value) {
  DataBox* box = Spares<DataBox>::Take();
  // A taken box is OK and empty: refilling it is a store of the value.
  if (value != nullptr) **box = *value;
  return box;
}

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_SPARES_H_

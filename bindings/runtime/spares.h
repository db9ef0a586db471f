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
// Inside a host node's call, `Lend` hands out the thread's call frame object of the type instead
// (see `Ledger::Lendable`), and `Free` (the `_delete`) empties it and gives it back to the frame.
//
// Example:
//   auto* list = Spares<DataList>::Take();  // empty; a spare or new
//   list->assign(inputs.begin(), inputs.end());
//   ...
//   Spares<DataList>::Give(list);  // emptied, then kept or deleted
//
// Thread-safety: `Take`, `Give` and `Lend` act on the calling thread's spares and frame only;
// `Free` may take back a lent object from any thread.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "bindings/runtime/ledger.h"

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
  // The thread's cleanup is registered (it frees the spares when the thread ends).
  bool armed = false;
  // The cleanup has run: nothing more is kept.
  bool closed = false;
  // The frame's box lent as the output of a host node's call, and where the call takes its value
  // (see `LendAsOutput`); null when there is none.
  DataBox* output_box = nullptr;
  DataBox* output_to = nullptr;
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

// Borrowed shares. Inside the outermost host node's call, the call's input list and a holder of one
// of its inputs are lent as bitwise copies of the caller's references, which the caller keeps alive
// for the call: no count moves while they stay in the call. A release forgets such a copy without
// dropping it; a borrowed object that may outlive the call or is about to change first counts a
// share of its own for each (see `ledger_internal::MaterialiseLent`), which changes none of its
// bits.
inline void Borrow(DataHolder& to, const DataHolder& from) {
  std::memcpy(static_cast<void*>(&to), static_cast<const void*>(&from), sizeof(DataHolder));
}
inline void AddShare(const DataHolder& holder) {
  // A copy that is never destroyed: its count now belongs to `holder`.
  alignas(DataHolder) unsigned char share[sizeof(DataHolder)];
  ::new (static_cast<void*>(share)) DataHolder(holder);
}
// Ends a borrowed copy without dropping the share it does not own.
inline void Forget(DataHolder& holder) { ::new (static_cast<void*>(&holder)) DataHolder(); }
inline void Forget(DataList& list) {
  // Each element is known empty when it is destroyed: no loop but this one.
  while (!list.empty()) {
    Forget(list.back());
    list.pop_back();
  }
}

inline bool Keepable(const DataHolder&) { return true; }
inline bool Keepable(const DataList& list) { return list.capacity() <= kListCapacity; }
inline bool Keepable(const DataBox&) { return true; }

// Registers the thread's cleanup; out of line, once per thread.
void Arm(Stock& s);

// The call frame's slot (`Ledger::Lendable`) of each type kept as a spare.
template <typename T>
inline constexpr int kLentSlot = -1;
template <>
inline constexpr int kLentSlot<DataList> = 0;
template <>
inline constexpr int kLentSlot<DataHolder> = 1;
template <>
inline constexpr int kLentSlot<DataBox> = 2;

// Gives the frame its first object of `T` on the thread (out of line: once per thread, and after
// each object the host kept); nullptr when the thread keeps none.
template <typename T>
ABSL_ATTRIBUTE_NOINLINE T* InstallLent() {
  std::unique_ptr<T> object(NewEmpty<T>());
  if (!Ledger::Install(kLentSlot<T>, object.get())) return nullptr;
  return object.release();
}

// The end of an output lending (see `TakeOutput`).
inline void TakeLentOutput(DataBox& to);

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
    if (spare != nullptr || s.closed || !spares_internal::Keepable(*object)) {
      delete object;
      return;
    }
    if (!s.armed) spares_internal::Arm(s);
    spare = object;
  }

  // An empty object of `T` on the heap that the caller fills and hands to the host with
  // `Ledger::Own` before any host code runs: inside a host node's call, the call frame's object
  // (see `Ledger::Lendable`); otherwise as `Take`.
  static T* Lend() {
    bool vacant = false;
    if (void* lent = Ledger::Lendable(spares_internal::kLentSlot<T>, vacant)) {
      return static_cast<T*>(lent);
    }
    if (vacant) {
      if (T* installed = spares_internal::InstallLent<T>()) return installed;
    }
    return Take();
  }

  // Takes back an object from `Lend` that was not handed out (its filling failed).
  static void Unlend(T* object) {
    if (!Ledger::IsFrameObject(object)) {
      Give(object);
      return;
    }
    std::uint32_t& borrowing = ledger_internal::call_frame.borrowing;
    const std::uint32_t bit = 1u << spares_internal::kLentSlot<T>;
    if constexpr (!std::is_same_v<T, DataBox>) {
      if ((borrowing & bit) != 0) {
        borrowing &= ~bit;
        spares_internal::Forget(*object);
        return;
      }
    }
    spares_internal::Empty(*object);
  }

  // True when `object`, just taken from `Lend`, is the calling thread's frame object of `T`, which
  // may be filled with borrowed shares: the outermost call's inputs or a part of them. Marks it so;
  // `Owned` hands it out as borrowing.
  static bool LendBorrowing(T* object) {
    ledger_internal::CallFrame& frame = ledger_internal::call_frame;
    constexpr int kSlot = spares_internal::kLentSlot<T>;
    if (frame.records == nullptr ||
        frame.records->lent_objects[kSlot].load(std::memory_order_relaxed) != object) {
      return false;
    }
    frame.borrowing |= 1u << kSlot;
    return true;
  }

  // True when `object` is the calling thread's lent frame object of `T` and borrows its shares.
  static bool Borrows(const T& object) {
    const ledger_internal::CallRecords* records = ledger_internal::call_frame.records;
    constexpr int kSlot = spares_internal::kLentSlot<T>;
    return records != nullptr &&
           records->lent_objects[kSlot].load(std::memory_order_relaxed) == &object &&
           (records->lent_states[kSlot].load(std::memory_order_relaxed) &
            ledger_internal::kLentBorrowed) != 0;
  }

  // Makes the shares `object` borrows its own before the caller changes it or lets it out of the
  // call. Only the calling thread's frame object can borrow here: another thread's is made owning
  // by the handle's check (`Ledger::Foreign`) before any export uses it.
  static void Unborrow(T& object) {
    if (!Borrows(object)) [[likely]] {
      return;
    }
    std::atomic<std::uint8_t>& state =
        ledger_internal::call_frame.records->lent_states[spares_internal::kLentSlot<T>];
    std::uint8_t seen = state.load(std::memory_order_relaxed);
    // A release racing with a use of the same handle is the host's fault; it still happens once.
    if (state.compare_exchange_strong(seen, seen & ~ledger_internal::kLentBorrowed,
                                      std::memory_order_acq_rel)) {
      ledger_internal::MaterialiseLent(spares_internal::kLentSlot<T>, &object);
    }
  }

  // `Free` of the calling thread's own frame object when it is lent as borrowing (a list or a
  // holder) or as the output box of its call, and no other thread has used it: the plain call's
  // every `_delete`. Neither case runs host code or moves a count, so that the object goes from
  // lent to free in one store. False (nothing done) for anything else, which `Free` then handles.
  ABSL_ATTRIBUTE_ALWAYS_INLINE static bool FreeLentHere(T* object, const Kind& kind) {
    ledger_internal::CallFrame& frame = ledger_internal::call_frame;
    ledger_internal::CallRecords* records = frame.records;
    constexpr int kSlot = spares_internal::kLentSlot<T>;
    if (records == nullptr ||
        records->lent_objects[kSlot].load(std::memory_order_relaxed) != object ||
        records->lent_shared[kSlot].load(std::memory_order_relaxed) != 0) {
      return false;
    }
    std::atomic<std::uint8_t>& state = records->lent_states[kSlot];
    constexpr std::uint8_t kExpected =
        std::is_same_v<T, DataBox> ? ledger_internal::kLentOutput
                                   : ledger_internal::kLentOut | ledger_internal::kLentBorrowed;
    if (state.load(std::memory_order_acquire) != kExpected ||
        records->lent_kinds[kSlot].load(std::memory_order_relaxed)->family != kind.family) {
      return false;
    }
    if constexpr (std::is_same_v<T, DataBox>) {
      spares_internal::Stock& s = spares_internal::stock;
      DataBox* to = s.output_to;
      if (s.output_box != object || !object->ok() || !to->ok() || **to != nullptr) return false;
      // The value goes to the call instead of a share of it: the box is left OK and empty.
      (**to).swap(**object);
      s.output_to = nullptr;
      s.output_box = nullptr;
    } else {
      spares_internal::Forget(*object);
    }
    frame.lent &= ~(1u << kSlot);
    Ledger::GiveBack(state);
    return true;
  }

  // Frees `object`, a handle of `kind` made by `Lend`, `Take` or `new`, as its `_delete` does: a
  // lent object is emptied and given back to its frame, any other emptied and kept or deleted as
  // by `Give`. False (nothing done) when it is not the host's own handle of `kind`. Out of line:
  // the plain call's `_delete` is `FreeLentHere`.
  ABSL_ATTRIBUTE_NOINLINE static bool Free(T* object, const Kind& kind) {
    std::atomic<std::uint8_t>* lent = nullptr;
    switch (Ledger::ReleaseLendable(object, kind, spares_internal::kLentSlot<T>, lent)) {
      case Ledger::Released::kNo:
        return false;
      case Ledger::Released::kOwned:
        Give(object);
        return true;
      case Ledger::Released::kHeld:
        return true;
      case Ledger::Released::kLent:
        if constexpr (std::is_same_v<T, DataBox>) {
          // The output box of this thread's call hands its value over instead of a share of it.
          spares_internal::Stock& s = spares_internal::stock;
          if (s.output_box == object) {
            *std::exchange(s.output_to, nullptr) = std::move(*object);
            s.output_box = nullptr;
          }
        }
        if constexpr (!std::is_same_v<T, DataBox>) {
          if ((lent->load(std::memory_order_relaxed) & ledger_internal::kLentBorrowed) != 0) {
            // Nothing it holds is its own: no count moves and no host code runs.
            spares_internal::Forget(*object);
            Ledger::GiveBack(*lent);
            return true;
          }
        }
        // As in `Give`: emptying may run host code, which finds the object busy meanwhile.
        spares_internal::Empty(*object);
        if constexpr (std::is_same_v<T, DataList>) {
          // The frame keeps no more memory than a spare would.
          if (!spares_internal::Keepable(*object)) DataList().swap(*object);
        }
        Ledger::GiveBack(*lent);
        return true;
    }
    return false;
  }
};

// New handles of a node call's inputs and result (shares of them), made from the spares; a NULL
// value gives a box without a value. With `borrow`, `values` are the outermost call's inputs, which
// the list may borrow (see `Borrow`) when it is the thread's frame list.
inline DataList* NewDataList(const DataList& values, bool borrow = false) {
  DataList* list = Spares<DataList>::Lend();
  borrow = borrow && Spares<DataList>::LendBorrowing(list);
  try {
    list->reserve(values.size());
  } catch (...) {
    Spares<DataList>::Unlend(list);
    throw;
  }
  if (borrow) {
    for (const DataHolder& value : values) spares_internal::Borrow(list->emplace_back(), value);
    return list;
  }
  // Element by element into the kept capacity: cheaper than the general `assign` for a node's
  // one or two inputs.
  for (const DataHolder& value : values) list->push_back(value);
  return list;
}
// The input list of the calling thread's host node call, `values`.
inline DataList* LendInputs(const DataList& values) {
  // The plain case, the thread's free frame list, is taken in the export itself (`LendInputsHere`).
  return NewDataList(values, ledger_internal::call_frame.depth == 1);
}

// The frame's holder, borrowing element `index` of `list`, when `list` is the calling thread's lent
// frame list that borrows its elements and the holder is free; nullptr otherwise.
inline DataHolder* LendBorrowedElement(const DataList& list, std::size_t index) {
  if (!Spares<DataList>::Borrows(list) || index >= list.size()) return nullptr;
  constexpr int kSlot = spares_internal::kLentSlot<DataHolder>;
  bool vacant = false;
  auto* holder = static_cast<DataHolder*>(Ledger::Lendable(kSlot, vacant));
  if (holder == nullptr) return nullptr;
  ledger_internal::call_frame.borrowing |= 1u << kSlot;
  spares_internal::Borrow(*holder, list[index]);
  return holder;
}

namespace spares_internal {

// The calling thread's frame object of `slot` when `handle` is that object, lent as exactly `kind`
// in `state`, used by no other thread; nullptr otherwise.
ABSL_ATTRIBUTE_ALWAYS_INLINE inline void* LentHere(ledger_internal::CallRecords* records,
                                                   const void* handle, int slot, const Kind& kind,
                                                   std::uint8_t state) {
  if (records == nullptr || handle == nullptr ||
      records->lent_objects[slot].load(std::memory_order_relaxed) != handle ||
      records->lent_states[slot].load(std::memory_order_acquire) != state ||
      records->lent_kinds[slot].load(std::memory_order_relaxed) != &kind ||
      records->lent_shared[slot].load(std::memory_order_relaxed) != 0) {
    return nullptr;
  }
  return const_cast<void*>(handle);
}

// The calling thread's free frame object of `slot`, or nullptr.
ABSL_ATTRIBUTE_ALWAYS_INLINE inline void* FreeHere(ledger_internal::CallRecords& records,
                                                   int slot) {
  void* object = records.lent_objects[slot].load(std::memory_order_relaxed);
  // Acquire, as in `Ledger::Lendable`: a release on another thread emptied it before giving it
  // back.
  if (object == nullptr ||
      records.lent_states[slot].load(std::memory_order_acquire) != ledger_internal::kLentFree) {
    return nullptr;
  }
  return object;
}

}  // namespace spares_internal

// A plain host node call's read of one input, done in its export before any general check: when
// `list` is the calling thread's own frame list, lent as `list_kind` and borrowing the call's
// inputs, and the frame's holder is free, the holder borrowing element `index`, handed out as
// `kind`. nullptr (nothing done) otherwise: the export then checks and reads as for any list.
ABSL_ATTRIBUTE_ALWAYS_INLINE inline void* LendInputHere(const void* list, std::uint64_t index,
                                                        const Kind& list_kind, const Kind& kind) {
  ledger_internal::CallFrame& frame = ledger_internal::call_frame;
  ledger_internal::CallRecords* records = frame.records;
  constexpr int kListSlot = spares_internal::kLentSlot<DataList>;
  constexpr int kSlot = spares_internal::kLentSlot<DataHolder>;
  if (spares_internal::LentHere(records, list, kListSlot, list_kind,
                                ledger_internal::kLentOut | ledger_internal::kLentBorrowed) ==
      nullptr) {
    return nullptr;
  }
  const auto& values = *static_cast<const DataList*>(list);
  if (index >= values.size()) return nullptr;
  void* holder = spares_internal::FreeHere(*records, kSlot);
  if (holder == nullptr) return nullptr;
  spares_internal::Borrow(*static_cast<DataHolder*>(holder), values[index]);
  ledger_internal::MarkLent(frame, *records, kSlot, kind, ledger_internal::kLentBorrowed);
  return holder;
}

// The input list of the calling thread's outermost host node call, `values`, made in its export
// before any general check: the thread's free frame list, holding room for them, borrowing them
// and handed out as `kind`. nullptr (nothing done) otherwise: the export then takes `LendInputs`.
ABSL_ATTRIBUTE_ALWAYS_INLINE inline void* LendInputsHere(const DataList& values, const Kind& kind) {
  ledger_internal::CallFrame& frame = ledger_internal::call_frame;
  ledger_internal::CallRecords* records = frame.records;
  constexpr int kSlot = spares_internal::kLentSlot<DataList>;
  if (frame.depth != 1 || records == nullptr) return nullptr;
  auto* list = static_cast<DataList*>(spares_internal::FreeHere(*records, kSlot));
  if (list == nullptr || list->capacity() < values.size()) return nullptr;
  for (const DataHolder& value : values) spares_internal::Borrow(list->emplace_back(), value);
  ledger_internal::MarkLent(frame, *records, kSlot, kind, ledger_internal::kLentBorrowed);
  return list;
}

// A plain host node call's result box, made in its export before any general check: when `value`
// is the calling thread's own frame holder, lent as `value_kind`, and the frame's box is free, the
// box holding a share of the value, handed out as `kind`. nullptr (nothing done) otherwise.
ABSL_ATTRIBUTE_ALWAYS_INLINE inline void* LendBoxHere(const void* value, const Kind& value_kind,
                                                      const Kind& kind) {
  ledger_internal::CallFrame& frame = ledger_internal::call_frame;
  ledger_internal::CallRecords* records = frame.records;
  constexpr int kValueSlot = spares_internal::kLentSlot<DataHolder>;
  constexpr int kSlot = spares_internal::kLentSlot<DataBox>;
  const std::uint8_t lent = ledger_internal::kLentOut;
  // The holder borrows its share or owns it: either way it is the value.
  if (spares_internal::LentHere(records, value, kValueSlot, value_kind,
                                lent | ledger_internal::kLentBorrowed) == nullptr &&
      spares_internal::LentHere(records, value, kValueSlot, value_kind, lent) == nullptr) {
    return nullptr;
  }
  void* box = spares_internal::FreeHere(*records, kSlot);
  if (box == nullptr) return nullptr;
  // A free frame box is OK and empty: filling it is a store of the value.
  **static_cast<DataBox*>(box) = *static_cast<const DataHolder*>(value);
  ledger_internal::MarkLent(frame, *records, kSlot, kind, 0);
  return box;
}

// Always inlined (and so is its export's `BoxOps::NewValue`): a host node's call makes its result
// box with it.
ABSL_ATTRIBUTE_ALWAYS_INLINE inline DataBox* NewDataBox(const DataHolder* value) {
  DataBox* box = Spares<DataBox>::Lend();
  // A taken box is OK and empty: refilling it is a store of the value.
  if (value != nullptr) **box = *value;
  return box;
}

// Ends the output lending of `to` (see `LendAsOutput`), when it has one: `to` gets the box's
// value, by a move when the host has freed the box since, and a freed box goes back to the frame.
inline void TakeOutput(DataBox& to) {
  if (spares_internal::stock.output_to == &to) [[unlikely]] {
    spares_internal::TakeLentOutput(to);
  }
}

// `TakeOutput` of an output still lent; out of line: the plain call's host has freed its box.
ABSL_ATTRIBUTE_NOINLINE inline void spares_internal::TakeLentOutput(DataBox& to) {
  spares_internal::Stock& s = spares_internal::stock;
  DataBox* box = std::exchange(s.output_box, nullptr);
  s.output_to = nullptr;
  std::atomic<std::uint8_t>& state =
      ledger_internal::call_frame.records->lent_states[spares_internal::kLentSlot<DataBox>];
  // Acquire: another thread that freed the box did so after the host set it.
  std::uint8_t seen = state.load(std::memory_order_acquire);
  if (seen == ledger_internal::kLentOutput) {
    // Nothing changes the value of a lent box: a release from another thread meanwhile only marks
    // it held.
    to = *box;
    if (state.compare_exchange_strong(seen, ledger_internal::kLentOut, std::memory_order_acq_rel)) {
      return;
    }
  } else if (seen == ledger_internal::kLentHeld) {
    to = std::move(*box);
  }
  if (seen == ledger_internal::kLentHeld) {
    spares_internal::Empty(*box);
    Ledger::GiveBack(state);
  }
}

// Makes `box`, when it is the calling thread's lent frame box, the output that `to` takes at the
// end of the call with `TakeOutput` rather than a copy of it now: a box the host frees before then
// hands its value over instead of a share of it. False (nothing done) for any other box, which the
// caller copies. The box's value cannot change meanwhile: no export changes a box.
ABSL_ATTRIBUTE_ALWAYS_INLINE inline bool LendAsOutput(const DataBox& box, DataBox& to) {
  spares_internal::Stock& s = spares_internal::stock;
  // An earlier output of this thread's calls is taken first, as a copy would have been.
  if (s.output_to != nullptr) [[unlikely]] {
    spares_internal::TakeLentOutput(*s.output_to);
  }
  ledger_internal::CallRecords* records = ledger_internal::call_frame.records;
  constexpr int kSlot = spares_internal::kLentSlot<DataBox>;
  if (records == nullptr || records->lent_objects[kSlot].load(std::memory_order_relaxed) != &box ||
      records->lent_states[kSlot].load(std::memory_order_relaxed) != ledger_internal::kLentOut) {
    return false;
  }
  // Another thread frees the box only after the host has set it (anything else is a use of a freed
  // handle): it then finds it an output.
  records->lent_states[kSlot].store(ledger_internal::kLentOutput, std::memory_order_release);
  s.output_box = const_cast<DataBox*>(&box);
  s.output_to = &to;
  return true;
}

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_SPARES_H_

#ifndef VELKARA_BINDINGS_RUNTIME_LEDGER_H_
#define VELKARA_BINDINGS_RUNTIME_LEDGER_H_

// The record of every handle the C interface has handed to the host as the host's own, with its
// kind. It lets a `_delete` refuse an address it never handed out (a double delete, a borrowed
// view, a handle of another kind) and lets every export refuse a handle of a foreign kind, instead
// of reading memory as the wrong type.
//
// Addresses that were never recorded are borrowed views (an element inside a vector, a field of a
// record, the value inside a box) and are trusted.
//
// Example:
//   Ledger::Own(handle, kKindVectorFloat);
//   if (const Kind* other = Ledger::Foreign(handle, kKindStatus)) { ... refuse ... }
//   Ledger::Release(handle, kKindVectorFloat);  // true once, false afterwards
//
// Thread-safety: every function may be called from any thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "absl/base/attributes.h"

namespace velkara::bindings {

// A handle kind: one type word of the interface. A handle is accepted as its own kind and as each
// of its kind's `bases` (a `Text` holder where a `BaseData` holder is taken, a status-or-value box
// where a status box is taken): every base sits at offset 0 of the object, so the handle is also a
// valid handle of the base. Kinds of one `family` are freed by one another's `_delete` (any data
// value `_delete` frees any data value holder).
struct Kind {
  std::uint16_t id;
  std::uint16_t family;
  const char* name;
  const std::uint16_t* bases = nullptr;
  std::uint16_t base_count = 0;

  // True when a handle recorded as this kind may be used as `expected`.
  constexpr bool AcceptedAs(const Kind& expected) const {
    if (id == expected.id) return true;
    for (std::uint16_t i = 0; i < base_count; ++i) {
      if (bases[i] == expected.id) return true;
    }
    return false;
  }
};

class Ledger {
 public:
  // While one lives on a thread (the call of a host node), the handles made on that thread are
  // recorded in the call's own few records instead of the shared table, and their release finds
  // them there: a handle the host makes and deletes within the call costs no lock and no table
  // work. Every other thread still finds them (at the cost of a scan), and those the host keeps
  // when the outermost scope ends move to the shared table, so that nothing about a handle changes
  // but the cost. Scopes nest; only the outermost one acts.
  class CallScope {
   public:
    CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    ~CallScope();

   private:
    // Moves the handles the host kept out of the ending call's records.
    static void KeepLeftovers();
  };

  // Records `handle` as the host's own handle of `kind`.
  static void Own(const void* handle, const Kind& kind);
  // Forgets `handle` and returns true when it is recorded under a kind of `kind`'s family;
  // otherwise changes nothing and returns false. Inline: a handle made in the calling thread's
  // open call is found among the call's few records without a call.
  static bool Release(const void* handle, const Kind& kind);
  // The recorded kind of `handle` when that kind is not accepted as `kind`; nullptr when the
  // handle may be used as `kind`. Repeated checks of the last few handles on one
  // thread cost no lookup until a handle in the same group of addresses is recorded. Always
  // inlined: the wrappers are small enough that the compiler's growth limit for a unit would
  // otherwise turn the cached check into a call in most of them.
  ABSL_ATTRIBUTE_ALWAYS_INLINE static const Kind* Foreign(const void* handle, const Kind& kind);
  // The kind `handle` is recorded under, or nullptr.
  static const Kind* Recorded(const void* handle);

  // A host node's call lends the host a few objects that it makes on every call (its input list, an
  // input's holder, its result box): each thread's call frame keeps one object per `slot` for that,
  // made once and refilled by each call, whose kind is known while it is lent, so that making,
  // checking and freeing its handle is a compare and a flag rather than a record. Nothing changes
  // for the host: a lent object is its handle until it frees it (from any thread, once); one it
  // keeps past the outermost call is handed to the shared table at the call's end, as any handle,
  // and a fresh object takes its place in the frame.
  //
  // The frame's object of `slot` when the calling thread's open call may lend it (the caller fills
  // it and hands it out with `Own` before any host code runs); nullptr outside a call, while it is
  // lent or being emptied, or when the slot has no object yet (then `vacant` is set and the caller
  // may `Install` one).
  static void* Lendable(int slot, bool& vacant);
  // Makes `object` (empty, on the heap) the calling thread's frame object of `slot`; false when the
  // thread has no frame to keep it in (the caller keeps the object).
  static bool Install(int slot, void* object);
  // True when `object` is one of the calling thread's frame objects.
  static bool IsFrameObject(const void* object);
  // As `Own`, for the frame object of `slot` just taken from `Lendable`: marks it lent as `kind`;
  // false (nothing done) when `handle` is not that object.
  static bool OwnLent(const void* handle, const Kind& kind, int slot);
  // The kind the calling thread's frame object of `slot` is lent as, when `handle` is that object
  // and lent; nullptr otherwise (the handle is then checked as any other).
  ABSL_ATTRIBUTE_ALWAYS_INLINE static const Kind* LentKind(const void* handle, int slot);
  // As `Release`, for a handle of the type of `slot` that may be a frame's lent object: kLent when
  // it was one, which the caller then empties (not frees) and gives back with `GiveBack(*lent)`;
  // kHeld when it was another thread's output box, which its call takes back (nothing to do).
  enum class Released { kNo, kOwned, kLent, kHeld };
  ABSL_ATTRIBUTE_ALWAYS_INLINE static Released ReleaseLendable(const void* handle, const Kind& kind,
                                                               int slot,
                                                               std::atomic<std::uint8_t>*& lent);
  static void GiveBack(std::atomic<std::uint8_t>& lent);

 private:
  static const Kind* ForeignLookup(const void* handle, const Kind& kind, std::uint64_t now);
  static bool ReleaseElsewhere(const void* handle, const Kind& kind);
  // `ReleaseLendable` past the calling thread's own lent object.
  static Released ReleaseNotLentHere(const void* handle, const Kind& kind,
                                     std::atomic<std::uint8_t>*& lent);
};

namespace ledger_internal {

inline constexpr std::size_t kShards = 16;
// Finer than the shards: a record made drops the cached answers of about 1/256 of the addresses
// only, so that a handle the host keeps checking (its graph while it adds nodes) stays cached while
// new handles are recorded beside it.
inline constexpr std::size_t kGenerations = 256;

inline std::size_t AddressBits(const void* handle) {
  // Heap addresses are 16-byte aligned: the low bits carry no information.
  const auto bits = reinterpret_cast<std::uintptr_t>(handle);
  return (bits >> 4) ^ (bits >> 12);
}
inline std::size_t ShardIndex(const void* handle) { return AddressBits(handle) % kShards; }
inline std::size_t GenerationIndex(const void* handle) {
  return AddressBits(handle) % kGenerations;
}

// Per group of addresses, bumped by every record made in it (the only change that can turn an
// acceptance into a refusal); a thread's cached answer for a handle is good while its group's
// generation is unchanged.
struct alignas(64) Generation {
  std::atomic<std::uint64_t> value{1};
};
extern std::array<Generation, kGenerations> generations;

// The last few handles this thread checked, with the kind each was accepted as: a host loop
// touches one or two handles (a vector and the record it pushes), which then cost no lookup.
struct CachedCheck {
  const void* handle = nullptr;
  std::uint16_t kind = 0;
  std::uint64_t generation = 0;
};
struct CheckCache {
  static constexpr std::size_t kEntries = 8;
  std::array<CachedCheck, kEntries> entries;
  std::size_t next = 0;
  // The newest entry again, looked at first: a host mostly passes the handle it has just been
  // given (a node's callback passes each of its handles on to the next export it calls).
  CachedCheck newest;
};
// Initial-exec: a plain load rather than a call per access; the cache is about 230 bytes, which the
// loader's static TLS reserve holds also when the library is opened at run time.
extern constinit thread_local CheckCache check_cache __attribute__((tls_model("initial-exec")));

// The states of a frame's lent object. Only the owning thread lends one (free to lent) and hands
// one off; whichever thread frees it claims it (lent to busy) by an exchange, so that it is freed
// once, and gives it back (busy to free) once it is empty. A box lent as the output of the owner's
// call (see `LendAsOutput` in spares.h) is claimed by another thread as held instead: freed, but
// holding its value until the owner takes it at the call's end and gives the box back.
inline constexpr std::uint8_t kLentFree = 0;
inline constexpr std::uint8_t kLentOut = 1;
inline constexpr std::uint8_t kLentBusy = 2;
inline constexpr std::uint8_t kLentOutput = 3;
inline constexpr std::uint8_t kLentHeld = 4;
// Set beside lent or busy: the object holds borrowed shares (see `MaterialiseLent`), which its
// release forgets rather than drops.
inline constexpr std::uint8_t kLentBorrowed = 8;
// Another thread is turning the borrowed shares of a lent object into its own (see
// `CallRecords::UsedElsewhere`); lent again once done.
inline constexpr std::uint8_t kLentCopying = 16;
// True while the object is the host's handle: lent, as output or not.
constexpr bool IsLent(std::uint8_t state) { return (state & 1) != 0; }

// A frame object of `slot` holding borrowed shares: bitwise copies of shared references that the
// outermost open call's caller keeps alive until the call ends, none of them counted. Makes each
// a counted share of its own, changing no bit of the object, so that a reader on another thread
// sees the same object throughout. Defined with the objects' types (spares.cc).
void MaterialiseLent(int slot, void* object);

// The handles made on one thread during a call scope. Only the owning thread fills a slot; any
// thread may empty one (a release), by exchanging its handle for null, so that a handle is released
// once. A slot's kind is written before its handle is published. Records are claimed by a thread
// at its first call that makes a handle, given back when the thread ends and never freed, so that
// another thread may look at any of them without a lock. The frame's lendable objects stay with
// the records (a thread that takes them over finds them empty or being emptied).
struct alignas(64) CallRecords {
  static constexpr std::size_t kSlots = 8;
  static constexpr int kLendable = 3;
  std::array<std::atomic<const void*>, kSlots> handles{};
  std::array<std::atomic<const Kind*>, kSlots> kinds{};
  // Written by the owning thread only; an object's kind before its state turns lent.
  std::array<std::atomic<void*>, kLendable> lent_objects{};
  std::array<std::atomic<const Kind*>, kLendable> lent_kinds{};
  std::array<std::atomic<std::uint8_t>, kLendable> lent_states{};
  // Set when another thread has used the lent object; cleared by the owner when it lends it. Until
  // then only the owner uses it, and its release is a plain store: a release racing with the first
  // use or release of the same handle on another thread is the host's fault (a use or a second
  // release of a handle being released).
  std::array<std::atomic<std::uint8_t>, kLendable> lent_shared{};

  // From any thread.
  bool Release(const void* handle, const Kind& kind);
  const Kind* Recorded(const void* handle) const;
  // The lent object `handle` claimed for its release (its state, now busy); nullptr when `handle`
  // is not lent here, and also when it is lent under another family (`*refused` set).
  // An output box is claimed as held instead (`*held` set, nullptr returned).
  std::atomic<std::uint8_t>* ClaimLent(const void* handle, const Kind& kind, bool& refused,
                                       bool& held);
  // True when `handle` is one of the frame's objects, lent or not.
  bool Lends(const void* handle) const;
  // Another thread calls it before it uses `handle`, when that is one of the frame's objects: marks
  // it shared (its owner's release then claims it as any thread's would), and makes the shares it
  // borrows its own, since the owner's call may end while the other thread still uses it.
  void UsedElsewhere(const void* handle);

  // The slot of `handle` among the frame's objects, or -1. Cheap: the owner reads its own words.
  int LentSlot(const void* handle) const {
    for (int i = 0; i < kLendable; ++i) {
      if (lent_objects[i].load(std::memory_order_relaxed) == handle) return i;
    }
    return -1;
  }
};

// The owning thread's side of its call records. Trivially destructible, so that an export during
// the thread's teardown still finds it valid. Initial-exec, as the check cache.
struct CallFrame {
  // Open scopes.
  int depth = 0;
  // The slots this thread filled and has not itself emptied since (another thread may have).
  std::uint32_t filled = 0;
  CallRecords* records = nullptr;
  // The thread's records went back at its end: nothing more is recorded in a call.
  bool closed = false;
  // The frame objects this thread lent and has not itself taken back since (another thread may
  // have).
  std::uint32_t lent = 0;
  // The frame objects just filled with borrowed shares and not yet handed out (see `OwnLent`).
  std::uint32_t borrowing = 0;
};
extern constinit thread_local CallFrame call_frame __attribute__((tls_model("initial-exec")));

// Releases `handle` from the calling thread's own call records, looking at the slots it filled.
inline bool ReleaseInCall(CallFrame& frame, const void* handle, const Kind& kind) {
  // Newest first: a host mostly frees its handles in the reverse order of their making.
  for (std::uint32_t bits = frame.filled; bits != 0;) {
    const int i = 31 - __builtin_clz(bits);
    bits &= ~(1u << i);
    const void* recorded = frame.records->handles[i].load(std::memory_order_relaxed);
    if (recorded != handle) continue;
    if (frame.records->kinds[i].load(std::memory_order_relaxed)->family != kind.family) {
      return false;
    }
    frame.filled &= ~(1u << i);
    // Another thread may have released it since the load: exactly one of the two succeeds.
    return frame.records->handles[i].compare_exchange_strong(recorded, nullptr,
                                                             std::memory_order_acq_rel);
  }
  return false;
}

}  // namespace ledger_internal

inline Ledger::CallScope::CallScope() { ++ledger_internal::call_frame.depth; }

inline Ledger::CallScope::~CallScope() {
  ledger_internal::CallFrame& frame = ledger_internal::call_frame;
  if (--frame.depth == 0 && (frame.filled | frame.lent) != 0) KeepLeftovers();
}

namespace ledger_internal {

// Marks the calling thread's frame object of `slot`, free and just filled, lent as `kind`;
// `borrowed` is kLentBorrowed when it holds borrowed shares, else 0.
inline void MarkLent(CallFrame& frame, CallRecords& records, int slot, const Kind& kind,
                     std::uint8_t borrowed) {
  records.lent_kinds[slot].store(&kind, std::memory_order_relaxed);
  records.lent_shared[slot].store(0, std::memory_order_relaxed);
  records.lent_states[slot].store(kLentOut | borrowed, std::memory_order_release);
  frame.lent |= 1u << slot;
}

}  // namespace ledger_internal

inline bool Ledger::OwnLent(const void* handle, const Kind& kind, int slot) {
  ledger_internal::CallFrame& frame = ledger_internal::call_frame;
  ledger_internal::CallRecords* records = frame.records;
  if (records == nullptr || records->lent_objects[slot].load(std::memory_order_relaxed) != handle) {
    return false;
  }
  const std::uint32_t bit = 1u << slot;
  const std::uint8_t borrowed = (frame.borrowing & bit) != 0 ? ledger_internal::kLentBorrowed : 0;
  ledger_internal::MarkLent(frame, *records, slot, kind, borrowed);
  frame.borrowing &= ~bit;
  return true;
}

inline const Kind* Ledger::LentKind(const void* handle, int slot) {
  const ledger_internal::CallRecords* records = ledger_internal::call_frame.records;
  if (records == nullptr || records->lent_objects[slot].load(std::memory_order_relaxed) != handle ||
      !ledger_internal::IsLent(records->lent_states[slot].load(std::memory_order_acquire))) {
    return nullptr;
  }
  return records->lent_kinds[slot].load(std::memory_order_relaxed);
}

inline bool Ledger::IsFrameObject(const void* object) {
  const ledger_internal::CallRecords* records = ledger_internal::call_frame.records;
  return records != nullptr && records->LentSlot(object) >= 0;
}

inline void* Ledger::Lendable(int slot, bool& vacant) {
  ledger_internal::CallFrame& frame = ledger_internal::call_frame;
  if (frame.depth == 0) return nullptr;
  ledger_internal::CallRecords* records = frame.records;
  void* object =
      records == nullptr ? nullptr : records->lent_objects[slot].load(std::memory_order_relaxed);
  if (object == nullptr) {
    vacant = !frame.closed;
    return nullptr;
  }
  // Acquire: a release on another thread emptied the object before giving it back.
  if (records->lent_states[slot].load(std::memory_order_acquire) != ledger_internal::kLentFree) {
    return nullptr;
  }
  return object;
}

inline Ledger::Released Ledger::ReleaseLendable(const void* handle, const Kind& kind, int slot,
                                                std::atomic<std::uint8_t>*& lent) {
  ledger_internal::CallFrame& frame = ledger_internal::call_frame;
  if (ledger_internal::CallRecords* records = frame.records;
      records != nullptr && records->lent_objects[slot].load(std::memory_order_relaxed) == handle) {
    std::atomic<std::uint8_t>& state = records->lent_states[slot];
    std::uint8_t seen = state.load(std::memory_order_acquire);
    if (ledger_internal::IsLent(seen)) {
      if (records->lent_kinds[slot].load(std::memory_order_relaxed)->family != kind.family) {
        return Released::kNo;
      }
      frame.lent &= ~(1u << slot);
      const std::uint8_t busy =
          ledger_internal::kLentBusy | (seen & ledger_internal::kLentBorrowed);
      if (records->lent_shared[slot].load(std::memory_order_relaxed) == 0) {
        state.store(busy, std::memory_order_relaxed);
      } else if (!state.compare_exchange_strong(seen, busy, std::memory_order_acq_rel)) {
        // Another thread has claimed it since the load: exactly one of the two succeeds.
        return Released::kNo;
      }
      lent = &state;
      return Released::kLent;
    }
  }
  return ReleaseNotLentHere(handle, kind, lent);
}

inline void Ledger::GiveBack(std::atomic<std::uint8_t>& lent) {
  lent.store(ledger_internal::kLentFree, std::memory_order_release);
}

inline bool Ledger::Release(const void* handle, const Kind& kind) {
  ledger_internal::CallFrame& frame = ledger_internal::call_frame;
  if (frame.filled != 0 && ledger_internal::ReleaseInCall(frame, handle, kind)) return true;
  // No cached answer is dropped on a release: every cached answer is an acceptance, and an address
  // that is not recorded is accepted as any kind, so an answer cached for the handle stays true
  // until the address is recorded again, which `Own` marks.
  return ReleaseElsewhere(handle, kind);
}

inline const Kind* Ledger::Foreign(const void* handle, const Kind& kind) {
  const std::uint64_t now =
      ledger_internal::generations[ledger_internal::GenerationIndex(handle)].value.load(
          std::memory_order_acquire);
  const ledger_internal::CachedCheck& newest = ledger_internal::check_cache.newest;
  if (newest.handle == handle && newest.kind == kind.id && newest.generation == now) return nullptr;
  for (const ledger_internal::CachedCheck& entry : ledger_internal::check_cache.entries) {
    if (entry.handle == handle && entry.kind == kind.id && entry.generation == now) {
      return nullptr;
    }
  }
  return ForeignLookup(handle, kind, now);
}

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_LEDGER_H_

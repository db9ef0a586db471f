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

 private:
  static const Kind* ForeignLookup(const void* handle, const Kind& kind, std::uint64_t now);
  static bool ReleaseElsewhere(const void* handle, const Kind& kind);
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

// The handles made on one thread during a call scope. Only the owning thread fills a slot; any
// thread may empty one (a release), by a compare-and-swap of the slot from the handle's own address
// to null, so that a handle is released once. A slot's kind is written before its handle is
// published. Records are claimed by a thread at its first call that makes a handle, given back when
// the thread ends and never freed, so that another thread may look at any of them without a lock
// of theirs; it does so while it holds the lock of the handle's shard, under which an ending call
// moves the handles it kept to the shared table.
struct alignas(64) CallRecords {
  static constexpr std::size_t kSlots = 8;
  std::array<std::atomic<const void*>, kSlots> handles{};
  std::array<std::atomic<const Kind*>, kSlots> kinds{};

  // From any thread.
  bool Release(const void* handle, const Kind& kind);
  const Kind* Recorded(const void* handle) const;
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
};
extern constinit thread_local CallFrame call_frame __attribute__((tls_model("initial-exec")));

// How many call records were made, and how many of them ended threads gave back for the next
// thread to take (a record in use by a live thread is in the first count only). For tests.
struct CallRecordCount {
  std::size_t made;
  std::size_t free;
};
CallRecordCount CountCallRecords();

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
  if (--frame.depth == 0 && frame.filled != 0) KeepLeftovers();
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

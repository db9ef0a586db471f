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

namespace velkara::bindings {

// A handle kind: one type word of the interface. Kinds of one family are accepted for one another
// (any data value where a `BaseData` is taken, any node where a `Node` is taken).
struct Kind {
  std::uint16_t id;
  std::uint16_t family;
  const char* name;
};

class Ledger {
 public:
  // Records `handle` as the host's own handle of `kind`.
  static void Own(const void* handle, const Kind& kind);
  // Forgets `handle` and returns true when it is recorded under exactly `kind`; otherwise changes
  // nothing and returns false.
  static bool Release(const void* handle, const Kind& kind);
  // The recorded kind of `handle` when it is recorded under a kind outside `kind`'s family;
  // nullptr when the handle may be used as `kind`. Repeated checks of the last few handles on one
  // thread cost no lookup until a handle of the same shard is recorded or released.
  static const Kind* Foreign(const void* handle, const Kind& kind);
  // The kind `handle` is recorded under, or nullptr.
  static const Kind* Recorded(const void* handle);

 private:
  static const Kind* ForeignLookup(const void* handle, const Kind& kind, std::uint64_t now);
};

namespace ledger_internal {

inline constexpr std::size_t kShards = 16;

inline std::size_t ShardIndex(const void* handle) {
  // Heap addresses are 16-byte aligned: the low bits carry no information.
  const auto bits = reinterpret_cast<std::uintptr_t>(handle);
  return ((bits >> 4) ^ (bits >> 12)) % kShards;
}

// Per shard, bumped by every change of its records; a thread's cached answer for a handle is good
// while its shard's generation is unchanged.
struct alignas(64) Generation {
  std::atomic<std::uint64_t> value{1};
};
extern std::array<Generation, kShards> generations;

// The last few handles this thread checked, with the family each was accepted for: a host loop
// touches one or two handles (a vector and the record it pushes), which then cost no lookup.
struct CachedCheck {
  const void* handle = nullptr;
  std::uint16_t family = 0;
  std::uint64_t generation = 0;
};
struct CheckCache {
  static constexpr std::size_t kEntries = 4;
  std::array<CachedCheck, kEntries> entries;
  std::size_t next = 0;
};
// Initial-exec: a plain load rather than a call per access; the cache is a few dozen bytes, which
// the loader's static TLS reserve holds also when the library is opened at run time.
extern thread_local CheckCache check_cache __attribute__((tls_model("initial-exec")));

}  // namespace ledger_internal

inline const Kind* Ledger::Foreign(const void* handle, const Kind& kind) {
  const std::uint64_t now =
      ledger_internal::generations[ledger_internal::ShardIndex(handle)].value.load(
          std::memory_order_acquire);
  for (const ledger_internal::CachedCheck& entry : ledger_internal::check_cache.entries) {
    if (entry.handle == handle && entry.family == kind.family && entry.generation == now) {
      return nullptr;
    }
  }
  return ForeignLookup(handle, kind, now);
}

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_LEDGER_H_

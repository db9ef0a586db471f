#include "bindings/runtime/ledger.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"

namespace velkara::bindings {
namespace ledger_internal {

std::array<Generation, kGenerations> generations;
constinit thread_local CheckCache check_cache __attribute__((tls_model("initial-exec")));
constinit thread_local CallFrame call_frame __attribute__((tls_model("initial-exec")));

}  // namespace ledger_internal

namespace {

using ledger_internal::call_frame;
using ledger_internal::CallFrame;
using ledger_internal::CallRecords;
using ledger_internal::check_cache;
using ledger_internal::GenerationIndex;
using ledger_internal::generations;
using ledger_internal::kShards;
using ledger_internal::ShardIndex;

// One cache line each: threads working on handles of different shards do not contend.
struct alignas(64) Shard {
  std::mutex mu;
  absl::flat_hash_map<const void*, const Kind*> kinds ABSL_GUARDED_BY(mu);
};

// Leaked on purpose: exports may run during static destruction of the host.
Shard& ShardOf(const void* handle) {
  static auto* shards = new std::array<Shard, kShards>();
  return (*shards)[ShardIndex(handle)];
}

std::atomic<std::uint64_t>& GenerationOf(const void* handle) {
  return generations[GenerationIndex(handle)].value;
}

void Remember(const void* handle, const Kind& kind, std::uint64_t now) {
  ledger_internal::CheckCache& cache = check_cache;
  cache.newest = {handle, kind.id, now};
  cache.entries[cache.next] = cache.newest;
  cache.next = (cache.next + 1) % ledger_internal::CheckCache::kEntries;
}

void RecordShared(const void* handle, const Kind& kind) {
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mu);
  shard.kinds[handle] = &kind;
}

// Returns true iff `handle` was recorded under a kind of `kind`'s family and is no longer.
bool ReleaseShared(const void* handle, const Kind& kind) {
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.kinds.find(handle);
  if (it == shard.kinds.end() || it->second->family != kind.family) return false;
  shard.kinds.erase(it);
  return true;
}

const Kind* RecordedShared(const void* handle) {
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.kinds.find(handle);
  return it == shard.kinds.end() ? nullptr : it->second;
}

constexpr std::uint32_t kAllSlots = (1u << CallRecords::kSlots) - 1;

// Every call records ever claimed, in claim order, and those given back by ended threads. Leaked on
// purpose, as the shards. A few threads run host calls: past `kMaxRecords` a thread records its
// handles in the shared table only.
struct CallRegistry {
  static constexpr std::size_t kMaxRecords = 512;
  std::array<std::atomic<CallRecords*>, kMaxRecords> records{};
  // How many of `records` are set: while none is, a handle missing from the shared table is simply
  // not recorded, without a look at other threads. It changes per thread, never per call.
  std::atomic<std::size_t> count{0};
  std::mutex mu;
  std::vector<CallRecords*> spare ABSL_GUARDED_BY(mu);
};
CallRegistry& Registry() {
  static auto* registry = new CallRegistry;
  return *registry;
}

// Gives the thread's records back when it ends (all its slots are empty then: only an open scope
// holds handles in them).
struct CallRecordsReturn {
  ~CallRecordsReturn() {
    CallFrame& frame = call_frame;
    frame.closed = true;
    CallRecords* records = std::exchange(frame.records, nullptr);
    if (records == nullptr) return;
    CallRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mu);
    registry.spare.push_back(records);
  }
};

// Out of line: once per thread.
ABSL_ATTRIBUTE_NOINLINE bool ClaimRecords(CallFrame& frame) {
  if (frame.closed) return false;
  CallRegistry& registry = Registry();
  {
    std::lock_guard<std::mutex> lock(registry.mu);
    if (!registry.spare.empty()) {
      frame.records = registry.spare.back();
      registry.spare.pop_back();
    } else {
      const std::size_t n = registry.count.load(std::memory_order_relaxed);
      if (n == CallRegistry::kMaxRecords) return false;
      frame.records = new CallRecords;
      registry.records[n].store(frame.records, std::memory_order_release);
      registry.count.store(n + 1, std::memory_order_release);
    }
  }
  static thread_local CallRecordsReturn give_back;
  // Touching it registers its destruction at the thread's end.
  (void)&give_back;
  return true;
}

// Makes a slot free when all are filled (slots another thread emptied are free again) and claims
// the thread's records at its first handle; false when neither gives a slot. Out of line: the
// plain call has a free slot.
ABSL_ATTRIBUTE_NOINLINE bool PrepareSlot(CallFrame& frame) {
  if (frame.records == nullptr) return ClaimRecords(frame);
  for (std::size_t i = 0; i < CallRecords::kSlots; ++i) {
    if (frame.records->handles[i].load(std::memory_order_relaxed) == nullptr) {
      frame.filled &= ~(1u << i);
    }
  }
  return frame.filled != kAllSlots;
}

// Records `handle` in the calling thread's open call; false when none is open or its slots are
// full.
inline bool RecordInCall(const void* handle, const Kind& kind) {
  CallFrame& frame = call_frame;
  if (frame.depth == 0) return false;
  if ((frame.records == nullptr || frame.filled == kAllSlots) && !PrepareSlot(frame)) return false;
  const int i = __builtin_ctz(~frame.filled & kAllSlots);
  frame.records->kinds[i].store(&kind, std::memory_order_relaxed);
  frame.records->handles[i].store(handle, std::memory_order_release);
  frame.filled |= 1u << i;
  return true;
}

}  // namespace

namespace ledger_internal {

bool CallRecords::Release(const void* handle, const Kind& kind) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    const void* recorded = handles[i].load(std::memory_order_acquire);
    if (recorded != handle) continue;
    if (kinds[i].load(std::memory_order_relaxed)->family != kind.family) return false;
    return handles[i].compare_exchange_strong(recorded, nullptr, std::memory_order_acq_rel);
  }
  return false;
}

const Kind* CallRecords::Recorded(const void* handle) const {
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (handles[i].load(std::memory_order_acquire) == handle) {
      return kinds[i].load(std::memory_order_relaxed);
    }
  }
  for (int i = 0; i < kLendable; ++i) {
    if (lent_objects[i].load(std::memory_order_acquire) == handle &&
        IsLent(lent_states[i].load(std::memory_order_acquire))) {
      return lent_kinds[i].load(std::memory_order_relaxed);
    }
  }
  return nullptr;
}

std::atomic<std::uint8_t>* CallRecords::ClaimLent(const void* handle, const Kind& kind,
                                                  bool& refused, bool& held) {
  for (int i = 0; i < kLendable; ++i) {
    if (lent_objects[i].load(std::memory_order_acquire) != handle) continue;
    std::uint8_t state = lent_states[i].load(std::memory_order_acquire);
    if (!IsLent(state)) return nullptr;
    if (lent_kinds[i].load(std::memory_order_relaxed)->family != kind.family) {
      refused = true;
      return nullptr;
    }
    // Another thread may have claimed it since the load: exactly one of the two succeeds. An
    // output box keeps its value for its call, which gives it back.
    const std::uint8_t next =
        state == kLentOutput ? kLentHeld : kLentBusy | (state & kLentBorrowed);
    if (!lent_states[i].compare_exchange_strong(state, next, std::memory_order_acq_rel)) {
      return nullptr;
    }
    if (next == kLentHeld) {
      held = true;
      return nullptr;
    }
    return &lent_states[i];
  }
  return nullptr;
}

bool CallRecords::Lends(const void* handle) const {
  for (int i = 0; i < kLendable; ++i) {
    if (lent_objects[i].load(std::memory_order_acquire) == handle) return true;
  }
  return false;
}

void CallRecords::UsedElsewhere(const void* handle) {
  for (int i = 0; i < kLendable; ++i) {
    if (lent_objects[i].load(std::memory_order_acquire) != handle) continue;
    lent_shared[i].store(1, std::memory_order_relaxed);
    std::uint8_t state = lent_states[i].load(std::memory_order_acquire);
    // The copying state keeps the owner's call from ending (and its caller from dropping what the
    // object borrows) until every share is counted.
    while (IsLent(state) && (state & kLentBorrowed) != 0) {
      if (lent_states[i].compare_exchange_weak(state, kLentCopying, std::memory_order_acq_rel)) {
        MaterialiseLent(i, const_cast<void*>(handle));
        lent_states[i].store(state & ~kLentBorrowed, std::memory_order_release);
        return;
      }
    }
    return;
  }
}

}  // namespace ledger_internal

namespace {

// Calls `fn(records)` for the call records of every other thread until it returns true; returns
// whether one did. Nothing is looked at while no thread has made a handle in a call.
template <typename Fn>
bool AnyOtherThread(Fn fn) {
  CallRegistry& registry = Registry();
  const std::size_t n = registry.count.load(std::memory_order_acquire);
  const CallRecords* own = call_frame.records;
  for (std::size_t i = 0; i < n; ++i) {
    CallRecords* records = registry.records[i].load(std::memory_order_acquire);
    if (records != own && fn(*records)) return true;
  }
  return false;
}

}  // namespace

void Ledger::CallScope::KeepLeftovers() {
  CallFrame& frame = call_frame;
  // A lent object the host kept becomes a handle like any other: recorded in the shared table, and
  // no longer the frame's, which makes a fresh one at its next call. It is claimed first, so that
  // a release racing with the move finds it at most once.
  for (std::uint32_t bits = std::exchange(frame.lent, 0); bits != 0; bits &= bits - 1) {
    const int i = __builtin_ctz(bits);
    std::atomic<std::uint8_t>& lent_state = frame.records->lent_states[i];
    std::uint8_t state = lent_state.load(std::memory_order_acquire);
    // Another thread counting the object's borrowed shares finishes before the caller may drop
    // them.
    while (state == ledger_internal::kLentCopying) {
      std::this_thread::yield();
      state = lent_state.load(std::memory_order_acquire);
    }
    if (!ledger_internal::IsLent(state) ||
        !lent_state.compare_exchange_strong(state, ledger_internal::kLentBusy,
                                            std::memory_order_acq_rel)) {
      continue;
    }
    void* object = frame.records->lent_objects[i].load(std::memory_order_relaxed);
    // What it borrows from the ending call's caller becomes its own.
    if ((state & ledger_internal::kLentBorrowed) != 0) ledger_internal::MaterialiseLent(i, object);
    RecordShared(object, *frame.records->lent_kinds[i].load(std::memory_order_relaxed));
    GenerationOf(object).fetch_add(1, std::memory_order_acq_rel);
    frame.records->lent_objects[i].store(nullptr, std::memory_order_release);
    frame.records->lent_states[i].store(ledger_internal::kLentFree, std::memory_order_release);
  }
  // The handles the host kept outlive the call: they move to the shared table. A slot is emptied
  // before its handle is recorded there, so that a release racing with the move finds it at most
  // once (a release in between is refused, as for a handle not recorded).
  for (std::uint32_t bits = std::exchange(frame.filled, 0); bits != 0; bits &= bits - 1) {
    const int i = __builtin_ctz(bits);
    const Kind* kind = frame.records->kinds[i].load(std::memory_order_relaxed);
    const void* handle = frame.records->handles[i].exchange(nullptr, std::memory_order_acq_rel);
    if (handle != nullptr) RecordShared(handle, *kind);
  }
}

bool Ledger::Install(int slot, void* object) {
  CallFrame& frame = call_frame;
  if (frame.records == nullptr && !ClaimRecords(frame)) return false;
  CallRecords& records = *frame.records;
  if (records.lent_objects[slot].load(std::memory_order_relaxed) != nullptr) return false;
  records.lent_states[slot].store(ledger_internal::kLentFree, std::memory_order_relaxed);
  records.lent_objects[slot].store(object, std::memory_order_release);
  // Answers cached for the address before it was the frame's must not vouch for it now: the
  // object is published before the bump, so that a check that misses it also misses the bump.
  GenerationOf(object).fetch_add(1, std::memory_order_acq_rel);
  return true;
}

Ledger::Released Ledger::ReleaseNotLentHere(const void* handle, const Kind& kind,
                                            std::atomic<std::uint8_t>*& lent) {
  if (Release(handle, kind)) return Released::kOwned;
  bool refused = false;
  bool held = false;
  lent = nullptr;
  AnyOtherThread([&](CallRecords& records) {
    lent = records.ClaimLent(handle, kind, refused, held);
    return lent != nullptr || refused || held;
  });
  if (held) return Released::kHeld;
  return lent != nullptr ? Released::kLent : Released::kNo;
}

void Ledger::Own(const void* handle, const Kind& kind) {
  if (!RecordInCall(handle, kind)) RecordShared(handle, kind);
  // An answer cached for this address while it was a borrowed view (since freed) must not vouch
  // for the new handle: drop the shard's answers, then remember the new handle, the likeliest next
  // to be checked on this thread.
  const std::uint64_t now = GenerationOf(handle).fetch_add(1, std::memory_order_acq_rel) + 1;
  Remember(handle, kind, now);
}

bool Ledger::ReleaseElsewhere(const void* handle, const Kind& kind) {
  return ReleaseShared(handle, kind) ||
         AnyOtherThread([&](CallRecords& records) { return records.Release(handle, kind); });
}

const Kind* Ledger::ForeignLookup(const void* handle, const Kind& kind, std::uint64_t now) {
  const Kind* recorded = Recorded(handle);
  if (recorded != nullptr && !recorded->AcceptedAs(kind)) return recorded;
  // A frame's object changes between lent and not without a generation bump: never cached. One of
  // another thread's calls is used here through its own shares: the call may end meanwhile.
  const CallRecords* own = call_frame.records;
  if (own != nullptr && own->Lends(handle)) return nullptr;
  if (!AnyOtherThread([&](CallRecords& records) {
        if (!records.Lends(handle)) return false;
        records.UsedElsewhere(handle);
        return true;
      })) {
    Remember(handle, kind, now);
  }
  return nullptr;
}

const Kind* Ledger::Recorded(const void* handle) {
  if (const CallRecords* own = call_frame.records; own != nullptr) {
    if (const Kind* kind = own->Recorded(handle)) return kind;
  }
  if (const Kind* kind = RecordedShared(handle)) return kind;
  const Kind* kind = nullptr;
  AnyOtherThread(
      [&](CallRecords& records) { return (kind = records.Recorded(handle)) != nullptr; });
  return kind;
}

}  // namespace velkara::bindings

#include "bindings/runtime/ledger.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "library/common/thread_end.h"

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

constexpr std::uint32_t kAllSlots = (1u << CallRecords::kSlots) - 1;

// Every call records ever claimed, in claim order, and those given back by ended threads. A few
// threads run host calls: past `kMaxRecords` a thread records its handles in the shared table only.
struct CallRegistry {
  static constexpr std::size_t kMaxRecords = 512;
  std::array<std::atomic<CallRecords*>, kMaxRecords> records{};
  // How many of `records` are set: while none is, a handle missing from the shared table is simply
  // not recorded, without a look at other threads. It changes per thread, never per call.
  std::atomic<std::size_t> count{0};
  std::mutex mu;
  std::vector<CallRecords*> spare ABSL_GUARDED_BY(mu);
};

void ReturnRecords();

// The ledger's shared state. Leaked on purpose: exports may run during static destruction of the
// host.
struct State {
  std::array<Shard, kShards> shards;
  CallRegistry registry;
  // Gives a thread's call records back when it ends.
  library::ThreadEnd ending{&ReturnRecords};
};

// A child of fork has only the thread that forked: a lock another thread held at that moment would
// stay held in the child for ever. Every lock of the ledger is taken before the fork and released
// after it in both processes. No code holds one of them while it takes another, so one order
// serves.
void LockForFork();
void UnlockAfterFork();

State& Shared() {
  static State* const state = [] {
    auto* made = new State;
    pthread_atfork(&LockForFork, &UnlockAfterFork, &UnlockAfterFork);
    return made;
  }();
  return *state;
}

// Made as the library loads, before a host thread can fork: a child forked while another thread
// made it would wait for ever for that making to end.
[[maybe_unused]] const State& made_at_load = Shared();

void LockForFork() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  State& state = Shared();
  state.registry.mu.lock();
  for (Shard& shard : state.shards) shard.mu.lock();
}

void UnlockAfterFork() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  State& state = Shared();
  for (Shard& shard : state.shards) shard.mu.unlock();
  state.registry.mu.unlock();
}

Shard& ShardOf(const void* handle) { return Shared().shards[ShardIndex(handle)]; }

CallRegistry& Registry() { return Shared().registry; }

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

// Gives the ending thread's records back (all their slots are empty then: only an open scope holds
// handles in them) and closes its frame to later claims.
void ReturnRecords() {
  CallFrame& frame = call_frame;
  frame.closed = true;
  CallRecords* records = std::exchange(frame.records, nullptr);
  if (records == nullptr) return;
  CallRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mu);
  registry.spare.push_back(records);
}

// Out of line: once per thread.
ABSL_ATTRIBUTE_NOINLINE bool ClaimRecords(CallFrame& frame) {
  // Armed before the claim: records are taken only by a thread that will give them back.
  if (frame.closed || !Shared().ending.Arm()) return false;
  CallRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mu);
  if (!registry.spare.empty()) {
    frame.records = registry.spare.back();
    registry.spare.pop_back();
    return true;
  }
  const std::size_t n = registry.count.load(std::memory_order_relaxed);
  if (n == CallRegistry::kMaxRecords) return false;
  frame.records = new CallRecords;
  registry.records[n].store(frame.records, std::memory_order_release);
  registry.count.store(n + 1, std::memory_order_release);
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
  return nullptr;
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

namespace ledger_internal {

CallRecordCount CountCallRecords() {
  CallRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mu);
  return {registry.count.load(std::memory_order_relaxed), registry.spare.size()};
}

}  // namespace ledger_internal

void Ledger::CallScope::KeepLeftovers() {
  CallFrame& frame = call_frame;
  CallRecords& records = *frame.records;
  // The handles the host kept outlive the call: they move to the shared table. Each moves under the
  // lock of its shard, which another thread's lookup holds from its look at the shard until it has
  // looked at every thread's records (see `ReleaseElsewhere`): a release or check racing with the
  // move finds the handle in exactly one of the two places, never in neither and never in both.
  for (std::uint32_t bits = std::exchange(frame.filled, 0); bits != 0; bits &= bits - 1) {
    const int i = __builtin_ctz(bits);
    // Only this thread fills its slots: the handle stays until a release empties the slot.
    const void* handle = records.handles[i].load(std::memory_order_relaxed);
    if (handle == nullptr) continue;
    const Kind* kind = records.kinds[i].load(std::memory_order_relaxed);
    Shard& shard = ShardOf(handle);
    std::lock_guard<std::mutex> lock(shard.mu);
    // A release on another thread may have emptied the slot before the lock was taken.
    if (records.handles[i].exchange(nullptr, std::memory_order_acq_rel) != nullptr) {
      shard.kinds[handle] = kind;
    }
  }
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
  Shard& shard = ShardOf(handle);
  // Held across the look at the other threads' records: a call ending meanwhile moves the handle
  // from its records to the shard under this lock (see `KeepLeftovers`).
  std::lock_guard<std::mutex> lock(shard.mu);
  if (auto it = shard.kinds.find(handle); it != shard.kinds.end()) {
    if (it->second->family != kind.family) return false;
    shard.kinds.erase(it);
    return true;
  }
  // Another thread's own release of the handle may empty the slot first: exactly one succeeds.
  return AnyOtherThread([&](CallRecords& records) { return records.Release(handle, kind); });
}

const Kind* Ledger::ForeignLookup(const void* handle, const Kind& kind, std::uint64_t now) {
  const Kind* recorded = Recorded(handle);
  if (recorded != nullptr && !recorded->AcceptedAs(kind)) return recorded;
  Remember(handle, kind, now);
  return nullptr;
}

const Kind* Ledger::Recorded(const void* handle) {
  if (const CallRecords* own = call_frame.records; own != nullptr) {
    if (const Kind* kind = own->Recorded(handle)) return kind;
  }
  Shard& shard = ShardOf(handle);
  // As in `ReleaseElsewhere`: the handle cannot move from another thread's records to the shard
  // between the two looks.
  std::lock_guard<std::mutex> lock(shard.mu);
  if (auto it = shard.kinds.find(handle); it != shard.kinds.end()) return it->second;
  const Kind* kind = nullptr;
  AnyOtherThread(
      [&](CallRecords& records) { return (kind = records.Recorded(handle)) != nullptr; });
  return kind;
}

}  // namespace velkara::bindings

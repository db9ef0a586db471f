#include "bindings/runtime/ledger.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"

namespace velkara::bindings {
namespace ledger_internal {

std::array<Generation, kGenerations> generations;
thread_local CheckCache check_cache __attribute__((tls_model("initial-exec")));

}  // namespace ledger_internal

namespace {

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
  cache.entries[cache.next] = {handle, kind.id, now};
  cache.next = (cache.next + 1) % ledger_internal::CheckCache::kEntries;
}

}  // namespace

void Ledger::Own(const void* handle, const Kind& kind) {
  Shard& shard = ShardOf(handle);
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    shard.kinds[handle] = &kind;
  }
  // An answer cached for this address while it was a borrowed view (since freed) must not vouch
  // for the new handle: drop the shard's answers, then remember the new handle, the likeliest next
  // to be checked on this thread.
  const std::uint64_t now = GenerationOf(handle).fetch_add(1, std::memory_order_acq_rel) + 1;
  Remember(handle, kind, now);
}

bool Ledger::Release(const void* handle, const Kind& kind) {
  Shard& shard = ShardOf(handle);
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    auto it = shard.kinds.find(handle);
    if (it == shard.kinds.end() || it->second->family != kind.family) return false;
    shard.kinds.erase(it);
  }
  // No cached answer is dropped here: every cached answer is an acceptance, and an address that is
  // not recorded is accepted as any kind, so an answer cached for the handle stays true until the
  // address is recorded again, which `Own` marks.
  return true;
}

const Kind* Ledger::ForeignLookup(const void* handle, const Kind& kind, std::uint64_t now) {
  const Kind* recorded = Recorded(handle);
  if (recorded != nullptr && !recorded->AcceptedAs(kind)) return recorded;
  Remember(handle, kind, now);
  return nullptr;
}

const Kind* Ledger::Recorded(const void* handle) {
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.kinds.find(handle);
  return it == shard.kinds.end() ? nullptr : it->second;
}

}  // namespace velkara::bindings

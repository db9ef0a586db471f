#include "bindings/runtime/ledger.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"

namespace velkara::bindings {
namespace {

constexpr std::size_t kShards = 16;

struct Shard {
  std::mutex mu;
  absl::flat_hash_map<const void*, const Kind*> kinds ABSL_GUARDED_BY(mu);
};

// Leaked on purpose: exports may run during static destruction of the host.
std::array<Shard, kShards>& Shards() {
  static auto* shards = new std::array<Shard, kShards>();
  return *shards;
}

Shard& ShardOf(const void* handle) {
  // Heap addresses are 16-byte aligned: the low bits carry no information.
  const auto bits = reinterpret_cast<std::uintptr_t>(handle);
  return Shards()[(bits >> 4 ^ bits >> 12) % kShards];
}

}  // namespace

namespace ledger_internal {
std::atomic<std::uint64_t> generation{1};
thread_local CheckCache check_cache __attribute__((tls_model("initial-exec")));
}  // namespace ledger_internal

using ledger_internal::check_cache;
using ledger_internal::generation;

namespace {

void Remember(const void* handle, const Kind& kind, std::uint64_t now) {
  ledger_internal::CheckCache& cache = check_cache;
  cache.entries[cache.next] = {handle, kind.family, now};
  cache.next = (cache.next + 1) % ledger_internal::CheckCache::kEntries;
}

}  // namespace

void Ledger::Own(const void* handle, const Kind& kind) {
  Shard& shard = ShardOf(handle);
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    shard.kinds[handle] = &kind;
  }
  // No cached answer needs dropping: the address held no handle of the host's until now, so an
  // answer cached for it concerned an object already freed. The new handle is the likeliest next
  // to be checked on this thread.
  Remember(handle, kind, generation.load(std::memory_order_acquire));
}

bool Ledger::Release(const void* handle, const Kind& kind) {
  Shard& shard = ShardOf(handle);
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    auto it = shard.kinds.find(handle);
    if (it == shard.kinds.end() || it->second->id != kind.id) return false;
    shard.kinds.erase(it);
  }
  generation.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

const Kind* Ledger::ForeignLookup(const void* handle, const Kind& kind, std::uint64_t now) {
  const Kind* recorded = Recorded(handle);
  if (recorded != nullptr && recorded->family != kind.family) return recorded;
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

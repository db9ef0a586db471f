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

// Bumped by every change of the ledger; a thread's cached answer is good while it is unchanged.
std::atomic<std::uint64_t> generation{1};

struct CachedCheck {
  const void* handle = nullptr;
  std::uint16_t family = 0;
  std::uint64_t generation = 0;
};
thread_local CachedCheck last_check;

}  // namespace

void Ledger::Own(const void* handle, const Kind& kind) {
  Shard& shard = ShardOf(handle);
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    shard.kinds[handle] = &kind;
  }
  generation.fetch_add(1, std::memory_order_acq_rel);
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

const Kind* Ledger::Foreign(const void* handle, const Kind& kind) {
  const std::uint64_t now = generation.load(std::memory_order_acquire);
  if (last_check.handle == handle && last_check.family == kind.family &&
      last_check.generation == now) {
    return nullptr;
  }
  const Kind* recorded = Recorded(handle);
  if (recorded != nullptr && recorded->family != kind.family) return recorded;
  last_check = {handle, kind.family, now};
  return nullptr;
}

const Kind* Ledger::Recorded(const void* handle) {
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.kinds.find(handle);
  return it == shard.kinds.end() ? nullptr : it->second;
}

}  // namespace velkara::bindings

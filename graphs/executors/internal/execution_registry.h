#ifndef VELKARA_GRAPHS_EXECUTORS_INTERNAL_EXECUTION_REGISTRY_H_
#define VELKARA_GRAPHS_EXECUTORS_INTERNAL_EXECUTION_REGISTRY_H_

// The live executions of one executor by id: open addressing with linear probing over a
// power-of-two table of (hash, execution) entries, the hash being the one each execution keeps
// (`Execution` has `id`, a string, and `id_hash`). Removal shifts the entries that follow back into
// the gap, so the table holds no tombstones and a probe ends at the first empty entry. A finished
// execution finds its own entry by address, without comparing the text. The table doubles when it
// would be more than half full and never shrinks.
//
// Example:
//   ExecutionRegistry<Execution> registry;
//   auto& entry = registry.Place(execution->id, execution->id_hash);
//   if (entry.execution == nullptr) registry.Fill(entry, execution);
//   registry.Erase(*execution);
//
// Thread-safety: none; its owner guards it.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"

namespace velkara::graphs::executor_internal {

template <typename Execution>
class ExecutionRegistry {
 public:
  struct Entry {
    size_t hash = 0;
    std::shared_ptr<Execution> execution;  // Null: an empty entry.
  };

  // The entry of `id`, or else the empty entry where it would go, which `Fill` then fills. Valid
  // until the next call.
  Entry& Place(std::string_view id, size_t hash) {
    if (2 * (size_ + 1) > entries_.size()) Grow();
    size_t i = hash & mask_;
    for (;; i = (i + 1) & mask_) {
      Entry& entry = entries_[i];
      if (entry.execution == nullptr || (entry.hash == hash && entry.execution->id == id)) {
        return entry;
      }
    }
  }

  // Registers `execution` in the empty entry that `Place` gave for its id.
  void Fill(Entry& empty, std::shared_ptr<Execution> execution) {
    empty.hash = execution->id_hash;
    empty.execution = std::move(execution);
    ++size_;
  }

  std::shared_ptr<Execution> Find(std::string_view id, size_t hash) const {
    if (size_ == 0) return nullptr;
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Entry& entry = entries_[i];
      if (entry.execution == nullptr) return nullptr;
      if (entry.hash == hash && entry.execution->id == id) return entry.execution;
    }
  }

  // Removes `execution` when it is registered; another execution of its id stays.
  // Inlined into its one caller, which runs it once per execution.
  ABSL_ATTRIBUTE_ALWAYS_INLINE void Erase(const Execution& execution) {
    if (size_ == 0) return;
    size_t i = execution.id_hash & mask_;
    for (;; i = (i + 1) & mask_) {
      if (entries_[i].execution == nullptr) return;
      if (entries_[i].execution.get() == &execution) break;
    }
    std::shared_ptr<Execution> removed = std::move(entries_[i].execution);
    --size_;
    // Each following entry whose home is not between the gap and itself moves into the gap.
    for (size_t j = (i + 1) & mask_; entries_[j].execution != nullptr; j = (j + 1) & mask_) {
      const size_t home = entries_[j].hash & mask_;
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      entries_[i] = std::move(entries_[j]);
      i = j;
    }
  }

  template <typename F>
  void ForEach(F f) const {
    for (const Entry& entry : entries_) {
      if (entry.execution != nullptr) f(entry.execution);
    }
  }

 private:
  static constexpr size_t kMinSize = 16;

  // Doubles the table (at most half full after), placing every entry anew.
  void Grow() {
    std::vector<Entry> old(std::max(kMinSize, 2 * entries_.size()));
    old.swap(entries_);
    mask_ = entries_.size() - 1;
    for (Entry& entry : old) {
      if (entry.execution == nullptr) continue;
      size_t i = entry.hash & mask_;
      while (entries_[i].execution != nullptr) i = (i + 1) & mask_;
      entries_[i] = std::move(entry);
    }
  }

  std::vector<Entry> entries_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace velkara::graphs::executor_internal

#endif  // VELKARA_GRAPHS_EXECUTORS_INTERNAL_EXECUTION_REGISTRY_H_

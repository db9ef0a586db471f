/*
 * Threads one snapshot through owned child updaters: construction rejects null children with
 * CHECK. Execute copies the caller's snapshot, gives each child the caller's events with the
 * latest snapshot, and returns at the first error.
 */
#include "library/primitives/memory/local/updaters/composite/composite_updater.h"

#include <utility>

#include "library/common/logging.h"

namespace velkara::library {

CompositeUpdater::CompositeUpdater(
    std::vector<std::unique_ptr<const MemoryUpdaterInterface>>&& updaters)
    : updaters_(std::move(updaters)) {
  for (const auto& updater : updaters_) CHECK(updater != nullptr) << "updater";
}

absl::StatusOr<MemorySnapshot> CompositeUpdater::Execute(const MemoryUpdateConfig& config,
                                                         const MemoryUpdateInput& input) const {
  MemorySnapshot snapshot = input.memory_snapshot;
  for (const auto& updater : updaters_) {
    absl::StatusOr<MemorySnapshot> next = updater->Execute(config, {input.events, snapshot});
    if (!next.ok()) return next.status();
    snapshot = *std::move(next);
  }
  return snapshot;
}

}  // namespace velkara::library

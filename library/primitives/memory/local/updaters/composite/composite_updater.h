#ifndef VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_COMPOSITE_COMPOSITE_UPDATER_H_
#define VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_COMPOSITE_COMPOSITE_UPDATER_H_

// Runs its child updaters in order, each on the snapshot the previous one returned, all with the
// same configuration. The first failure is the result: later children do not run and no partial
// snapshot escapes.
//
// Thread-safety: immutable; as safe to share as its children.

#include <memory>
#include <vector>

#include "library/primitives/memory/memory_updater_interface.h"

namespace velkara::library {

class CompositeUpdater : public MemoryUpdaterInterface {
 public:
  // No entry may be null.
  explicit CompositeUpdater(std::vector<std::unique_ptr<const MemoryUpdaterInterface>>&& updaters);

  absl::StatusOr<MemorySnapshot> Execute(const MemoryUpdateConfig& config,
                                         const MemoryUpdateInput& input) const override;

 private:
  const std::vector<std::unique_ptr<const MemoryUpdaterInterface>> updaters_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_COMPOSITE_COMPOSITE_UPDATER_H_

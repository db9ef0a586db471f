#ifndef VELKARA_LIBRARY_PRIMITIVES_MEMORY_MEMORY_UPDATER_INTERFACE_H_
#define VELKARA_LIBRARY_PRIMITIVES_MEMORY_MEMORY_UPDATER_INTERFACE_H_

// One step of a memory update. Each updater reads only its own part of the configuration and
// derives a new snapshot from the input's; the input is never changed.
//
// Thread-safety: implementations are immutable; `Execute` may run on any number of threads.

#include "absl/status/statusor.h"
#include "library/primitives/memory/memory_snapshot.h"

namespace velkara::library {

class MemoryUpdaterInterface {
 public:
  virtual ~MemoryUpdaterInterface() = default;

  virtual absl::StatusOr<MemorySnapshot> Execute(const MemoryUpdateConfig& config,
                                                 const MemoryUpdateInput& input) const = 0;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_MEMORY_MEMORY_UPDATER_INTERFACE_H_

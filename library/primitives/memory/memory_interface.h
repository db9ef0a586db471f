#ifndef VELKARA_LIBRARY_PRIMITIVES_MEMORY_MEMORY_INTERFACE_H_
#define VELKARA_LIBRARY_PRIMITIVES_MEMORY_MEMORY_INTERFACE_H_

// Conversation memory over a snapshot that the caller owns: update it from the events, or retrieve
// the remembered texts that fit the last utterance.
//
// Example:
//   absl::StatusOr<MemorySnapshot> next = memory->UpdateMemory({events, snapshot});
//   absl::StatusOr<std::vector<std::string>> texts = memory->GetMemory({events, *next});
//
// Thread-safety: implementations are immutable; both operations may run on any number of threads.

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/primitives/memory/memory_snapshot.h"

namespace velkara {

class MemoryInterface {
 public:
  virtual ~MemoryInterface() = default;

  virtual absl::StatusOr<std::vector<std::string>> GetMemory(const MemoryGetInput& input) const = 0;
  // A failure leaves nothing changed: the caller's snapshot is never touched.
  virtual absl::StatusOr<MemorySnapshot> UpdateMemory(const MemoryUpdateInput& input) const = 0;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_PRIMITIVES_MEMORY_MEMORY_INTERFACE_H_

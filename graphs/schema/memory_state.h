#ifndef VELKARA_GRAPHS_SCHEMA_MEMORY_STATE_H_
#define VELKARA_GRAPHS_SCHEMA_MEMORY_STATE_H_

// The graph data kind that carries a conversation memory snapshot, and the snapshot's JSON form
// handed to the host: "rolling_summary" always, then "flash_memory" and "long_term_memory" only
// when they hold records; records show their text and, when present, their metadata, never their
// embeddings.
//
// Example:
//   auto state = std::make_shared<MemoryState>(std::move(snapshot));
//   std::string text = state->ToString();
//
// Thread-safety: immutable; any number of threads may read one.

#include <string>

#include "absl/status/statusor.h"
#include "graphs/schema/data_schema.h"
#include "library/primitives/memory/memory_snapshot.h"
#include "nlohmann/json.hpp"

namespace velkara::graphs {

absl::StatusOr<nlohmann::ordered_json> ToJson(const MemorySnapshot& snapshot);

class MemoryState : public BaseData {
 public:
  explicit MemoryState(MemorySnapshot snapshot) : memory_snapshot_(std::move(snapshot)) {}
  ~MemoryState() override = default;

  const MemorySnapshot& memory_snapshot() const { return memory_snapshot_; }
  // The JSON form, indent 2, non-ASCII unescaped, invalid UTF-8 as U+FFFD; "Serialization error: "
  // and the message when the form cannot be built. Never throws.
  std::string ToString() const override;

 private:
  const MemorySnapshot memory_snapshot_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_SCHEMA_MEMORY_STATE_H_

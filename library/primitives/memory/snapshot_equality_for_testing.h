/*
 * Tests compare snapshots with these helpers: the summary text and counter, then the flash and
 * long-term record lists.
 */
#ifndef VELKARA_LIBRARY_PRIMITIVES_MEMORY_SNAPSHOT_EQUALITY_FOR_TESTING_H_
#define VELKARA_LIBRARY_PRIMITIVES_MEMORY_SNAPSHOT_EQUALITY_FOR_TESTING_H_

// Field-by-field equality of snapshots for tests, embeddings included.

#include <vector>

#include "library/primitives/memory/memory_snapshot.h"

namespace velkara::testing {

// Records are compared in order, position by position, so the same records in a different order
// count as unequal. Embeddings must match element by element with exact float equality.
inline bool SameRecords(const std::vector<KnowledgeRecord>& a,
                        const std::vector<KnowledgeRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].text != b[i].text || a[i].embedding != b[i].embedding ||
        a[i].metadata != b[i].metadata) {
      return false;
    }
  }
  return true;
}

inline bool SameSnapshot(const MemorySnapshot& a, const MemorySnapshot& b) {
  // Only the record lists of the two knowledge collections take part in the comparison.
  return a.rolling_summary.summarized_text == b.rolling_summary.summarized_text &&
         a.rolling_summary.turns_since_last_update == b.rolling_summary.turns_since_last_update &&
         SameRecords(a.flash_memory.knowledge_collection.knowledge_records,
                     b.flash_memory.knowledge_collection.knowledge_records) &&
         SameRecords(a.long_term_memory.knowledge_collection.knowledge_records,
                     b.long_term_memory.knowledge_collection.knowledge_records);
}

}  // namespace velkara::testing

#endif  // VELKARA_LIBRARY_PRIMITIVES_MEMORY_SNAPSHOT_EQUALITY_FOR_TESTING_H_

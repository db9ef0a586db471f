#ifndef VELKARA_LIBRARY_PRIMITIVES_MEMORY_MEMORY_SNAPSHOT_H_
#define VELKARA_LIBRARY_PRIMITIVES_MEMORY_MEMORY_SNAPSHOT_H_

// Conversation memory as a plain value that the caller keeps between turns, the settings of its
// three updaters and of retrieval, and the inputs of the memory operations. Memory objects hold no
// conversation state: every update takes a snapshot and returns a new one.
//
// Example:
//   velkara::MemorySnapshot snapshot;
//   velkara::MemoryUpdateInput input{events, snapshot};
//   absl::StatusOr<velkara::MemorySnapshot> next = memory->UpdateMemory(input);

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/llm/llm_interface.h"
#include "library/primitives/events/event.h"
#include "library/primitives/knowledge/knowledge_records.h"

namespace velkara {

struct RollingSummary {
  std::string summarized_text = {};
  // Updates counted since the summary was last rewritten.
  int32_t turns_since_last_update = 0;
};

// One record per fact: the fact, its embedding and its topics in lower case.
struct FlashMemory {
  KnowledgeCollection knowledge_collection = {};
};

// One record per topic: the topic's summary, its embedding and the topic as the one metadata entry.
struct LongTermMemory {
  KnowledgeCollection knowledge_collection = {};
};

struct MemorySnapshot {
  RollingSummary rolling_summary = {};
  FlashMemory flash_memory = {};
  LongTermMemory long_term_memory = {};
};

// The text-generation settings below reach the LLM exactly as stored, also when all zero.
struct RollingSummaryConfig {
  int32_t number_of_turns_before_summary = 0;
  int32_t start_window_size = 0;
  TextGenerationConfig text_generation_config = {};
  int32_t max_summary_sentences = 3;
};

struct FlashMemoryConfig {
  int32_t dialogue_cutoff_size = 0;
  int32_t n_history_turns = 0;
  float memories_similarity_threshold = 0.0f;
  int32_t max_flash_memory = 0;
  int32_t max_topics_per_memory = 0;
  TextGenerationConfig text_generation_config = {};
};

struct LongTermMemoryConfig {
  int32_t max_topic_summary_len_to_append = 0;
  int32_t max_number_of_flash_memory = 0;
  int32_t max_number_of_topics = 0;
  TextGenerationConfig text_generation_config = {};
};

// An absent part leaves its updater's share of the snapshot unchanged.
struct MemoryUpdateConfig {
  std::optional<RollingSummaryConfig> rolling_summary_config = std::nullopt;
  std::optional<FlashMemoryConfig> flash_memory_config = std::nullopt;
  std::optional<LongTermMemoryConfig> long_term_memory_config = std::nullopt;
};

struct MemoryGetConfig {
  RetrievalConfig retrieval_config = {};
  bool return_rolling_summary = false;
};

struct MemoryCreationConfig {
  MemoryUpdateConfig memory_update_config = {};
  MemoryGetConfig memory_get_config = {};
};

// Both referenced values (events oldest first) must outlive the call; they are never changed.
struct MemoryUpdateInput {
  const std::vector<Event>& events;
  const MemorySnapshot& memory_snapshot;
};

struct MemoryGetInput {
  const std::vector<Event>& events;
  const MemorySnapshot& memory_snapshot;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_PRIMITIVES_MEMORY_MEMORY_SNAPSHOT_H_

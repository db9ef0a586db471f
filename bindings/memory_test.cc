// Memory and safety records as a host uses them, and the factories' refusals in the order a host
// meets them.
#include <string>

#include "bindings/host_for_testing.h"
#include "bindings/velkara.h"
#include "gtest/gtest.h"
#include "library/core/llm_types.h"
#include "library/primitives/knowledge/knowledge_records.h"

namespace velkara::bindings {
namespace {

// Reads a text-generation record that a getter returned, as the record it points to; the test
// never frees that pointer, and only the parent record is deleted.
const TextGenerationConfig& Generation(void* view) {
  return *static_cast<const TextGenerationConfig*>(view);
}

// Of the fields checked here, only the rolling summary's sentence cap starts nonzero, at 3; every
// other count, threshold and nested generation field starts at zero or false.
TEST(MemoryRecordsTest, NewDefaults) {
  void* rolling = velkara_RollingSummaryConfig_new();
  EXPECT_EQ(velkara_RollingSummaryConfig_max_summary_sentences_get(rolling), 3);
  EXPECT_EQ(velkara_RollingSummaryConfig_number_of_turns_before_summary_get(rolling), 0);
  EXPECT_EQ(velkara_RollingSummaryConfig_start_window_size_get(rolling), 0);
  // The nested generation config is read in place through Generation; this getter's result is not
  // freed on its own.
  EXPECT_EQ(
      Generation(velkara_RollingSummaryConfig_text_generation_config_get(rolling)).max_new_tokens,
      0);

  void* flash = velkara_FlashMemoryConfig_new();
  EXPECT_EQ(velkara_FlashMemoryConfig_dialogue_cutoff_size_get(flash), 0);
  EXPECT_EQ(velkara_FlashMemoryConfig_n_history_turns_get(flash), 0);
  EXPECT_EQ(velkara_FlashMemoryConfig_memories_similarity_threshold_get(flash), 0.0f);
  EXPECT_EQ(velkara_FlashMemoryConfig_max_flash_memory_get(flash), 0);
  EXPECT_EQ(velkara_FlashMemoryConfig_max_topics_per_memory_get(flash), 0);
  EXPECT_EQ(Generation(velkara_FlashMemoryConfig_text_generation_config_get(flash)).temperature,
            0.0f);

  void* long_term = velkara_LongTermMemoryConfig_new();
  EXPECT_EQ(velkara_LongTermMemoryConfig_max_topic_summary_len_to_append_get(long_term), 0);
  EXPECT_EQ(velkara_LongTermMemoryConfig_max_number_of_flash_memory_get(long_term), 0);
  EXPECT_EQ(velkara_LongTermMemoryConfig_max_number_of_topics_get(long_term), 0);

  void* threshold = velkara_TopicThreshold_new();
  EXPECT_EQ(velkara_TopicThreshold_topic_name_get(threshold), 0);
  // The setter writes the record in place, so a later get returns the 7 just stored.
  velkara_TopicThreshold_topic_name_set(threshold, 7);
  EXPECT_EQ(velkara_TopicThreshold_topic_name_get(threshold), 7);
  void* response = velkara_CheckSafetyResponse_new();
  // A new response reports unsafe until set, and its topic list starts empty rather than absent.
  EXPECT_FALSE(velkara_CheckSafetyResponse_is_safe_get(response));
  EXPECT_EQ(
      velkara_vector_DetectedTopic_size(velkara_CheckSafetyResponse_detected_topics_get(response)),
      0u);
  void* detected = velkara_DetectedTopic_new();
  EXPECT_EQ(velkara_DetectedTopic_confidence_get(detected), 0.0f);
  void* safety = velkara_SafetyCheckerCreationConfig_new();
  // The weights path starts as empty text.
  EXPECT_EQ(TakeText(velkara_SafetyCheckerCreationConfig_model_weights_path_get(safety)), "");

  // Records are freed in reverse order of creation, each through its own type's _delete.
  velkara_SafetyCheckerCreationConfig_delete(safety);
  velkara_DetectedTopic_delete(detected);
  velkara_CheckSafetyResponse_delete(response);
  velkara_TopicThreshold_delete(threshold);
  velkara_LongTermMemoryConfig_delete(long_term);
  velkara_FlashMemoryConfig_delete(flash);
  velkara_RollingSummaryConfig_delete(rolling);
}

// Getters of nested records give views into the snapshot that edit it in place, while setters copy
// the record they are given.
TEST(MemoryRecordsTest, SnapshotViewsAndCopies) {
  void* snapshot = velkara_MemorySnapshot_new();
  // The rolling summary is the snapshot's first member: its view has the snapshot's address and
  // is used as what it is.
  void* summary = velkara_MemorySnapshot_rolling_summary_get(snapshot);
  // The edit goes through the view, so a fresh get on the snapshot reads "they met" back.
  velkara_RollingSummary_summarized_text_set(summary, "they met");
  velkara_RollingSummary_turns_since_last_update_set(summary, 2);
  EXPECT_EQ(TakeText(velkara_RollingSummary_summarized_text_get(
                velkara_MemorySnapshot_rolling_summary_get(snapshot))),
            "they met");

  void* flash = velkara_FlashMemory_new();
  KnowledgeCollection* facts =
      static_cast<KnowledgeCollection*>(velkara_FlashMemory_knowledge_collection_get(flash));
  // One knowledge record is added straight into the collection that the FlashMemory getter lends
  // out.
  facts->knowledge_records.push_back({"likes tea", {1.0f}, {"drinks"}});
  // The setter copies the flash memory into the snapshot, so the clear below leaves the snapshot
  // with one record.
  velkara_MemorySnapshot_flash_memory_set(snapshot, flash);
  facts->knowledge_records.clear();  // the snapshot keeps its own copy
  EXPECT_EQ(
      static_cast<KnowledgeCollection*>(velkara_FlashMemory_knowledge_collection_get(
                                            velkara_MemorySnapshot_flash_memory_get(snapshot)))
          ->knowledge_records.size(),
      1u);

  void* copy = velkara_MemorySnapshot_new();
  // summary is still a view into the first snapshot; setting it on copy stores a copy of it in
  // copy.
  velkara_MemorySnapshot_rolling_summary_set(copy, summary);
  // A NULL text is stored as empty text: the view then reads "", while copy keeps "they met".
  velkara_RollingSummary_summarized_text_set(summary, nullptr);
  EXPECT_EQ(TakeText(velkara_RollingSummary_summarized_text_get(
                velkara_MemorySnapshot_rolling_summary_get(copy))),
            "they met");
  EXPECT_EQ(TakeText(velkara_RollingSummary_summarized_text_get(summary)), "");

  // Only records made by _new are freed; summary is a view owned by snapshot and goes with it.
  velkara_MemorySnapshot_delete(copy);
  velkara_FlashMemory_delete(flash);
  velkara_MemorySnapshot_delete(snapshot);
}

// Both inputs are bad at once: the embedder is NULL and the config's weights path is empty. The
// status names only the embedder, so that check runs first. The box is non-NULL even on failure
// and must be freed.
TEST(SafetyFactoryTest, TheEmbedderIsCheckedBeforeTheWeightsPath) {
  void* factory = velkara_SafetyCheckerFactory_new();
  void* config = velkara_SafetyCheckerCreationConfig_new();
  void* box = velkara_SafetyCheckerFactory_CreateSafetyChecker(factory, nullptr, config);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(StatusText(velkara_StatusOr_SafetyCheckerInterface_status(box)),
            "INVALID_ARGUMENT: TextEmbedder is required for SafetyChecker creation!");
  velkara_StatusOr_SafetyCheckerInterface_delete(box);
  velkara_SafetyCheckerCreationConfig_delete(config);
  velkara_SafetyCheckerFactory_delete(factory);
}

}  // namespace
}  // namespace velkara::bindings

#ifndef VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_LONG_TERM_MEMORY_LONG_TERM_MEMORY_UPDATER_H_
#define VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_LONG_TERM_MEMORY_LONG_TERM_MEMORY_UPDATER_H_

// Keeps flash memory short: when it holds more facts than allowed, the oldest leave it and are
// folded, topic by topic, into long-term memory's one summary record per topic (by concatenation
// while short enough, a lone new fact as it stands, otherwise by an LLM summary; the summaries of
// one update run in parallel, at most `kMaxConcurrentSummaries` at once). The facts of a topic
// whose summary fails or comes back empty stay in flash memory, carrying only the failed topics, so
// the next update files them again. Topics keep their order: existing records first, then new
// topics in flash order; the cap on topic records keeps the first ones.
//
// Example:
//   auto updater = LongTermMemoryUpdater::Create(llm, embedder, *provider);
//   absl::StatusOr<MemorySnapshot> next = (*updater)->Execute(config, {events, snapshot});
//
// Thread-safety: immutable; `Execute` may run on any number of threads. The LLM, the embedder and
// the template are called from several threads at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "library/common/text/prompts/builtin_prompts_provider.h"
#include "library/common/text/prompts/jinja_compiler.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/llm/llm_interface.h"
#include "library/primitives/memory/local/updaters/long_term_memory/topic_map.h"
#include "library/primitives/memory/memory_updater_interface.h"

namespace velkara::library {

inline constexpr char kLongTermMemoryUpdaterPromptId[] = "long_term_memory_updater";
// The most topic summaries asked of the LLM at once within one update.
inline constexpr int kMaxConcurrentSummaries = 8;

class LongTermMemoryUpdater : public MemoryUpdaterInterface {
 public:
  // One topic that needs an LLM summary, with copies of its facts and of its existing record.
  struct SummaryRequest {
    std::string topic;
    std::vector<KnowledgeRecord> facts;
    std::optional<KnowledgeRecord> existing;
  };

  static absl::StatusOr<std::unique_ptr<MemoryUpdaterInterface>> Create(
      std::shared_ptr<const LLMInterface> llm,
      std::shared_ptr<const TextEmbedderInterface> embedder,
      const PromptTemplateProvisionInterface& provider);

  LongTermMemoryUpdater(std::shared_ptr<const LLMInterface> llm,
                        std::shared_ptr<const TextEmbedderInterface> embedder,
                        std::unique_ptr<JinjaCompiler> prompt_builder);

  absl::StatusOr<MemorySnapshot> Execute(const MemoryUpdateConfig& config,
                                         const MemoryUpdateInput& input) const override;

  // The new long-term records; the topics whose summary failed go to `failed_topics`.
  absl::StatusOr<std::vector<KnowledgeRecord>> ExtractLongTermMemories(
      TopicMap<std::vector<KnowledgeRecord>>&& topics,
      const std::vector<KnowledgeRecord>& long_term_records, const TextGenerationConfig& config,
      int max_topic_summary_len_to_append, int max_number_of_topics,
      absl::flat_hash_set<std::string>* failed_topics) const;

  // Folds what needs no LLM into `memories` at once and lists the topics that need a summary,
  // existing topics first.
  std::vector<SummaryRequest> BuildSummarizeRequests(
      const TopicMap<std::vector<KnowledgeRecord>>& topics, TopicMap<KnowledgeRecord>& memories,
      int max_topic_summary_len_to_append) const;

  // Whether the topic could be folded without the LLM; on true `*updated_lt_memory` holds the new
  // topic record.
  bool CombineMemories(KnowledgeRecord* updated_lt_memory,
                       const std::vector<KnowledgeRecord>& new_records,
                       const KnowledgeRecord& lt_memory, int max_len) const;

  // The LLM-written record of one topic.
  absl::StatusOr<KnowledgeRecord> SummarizeTopic(
      const TextGenerationConfig& config, std::string_view topic,
      const std::vector<KnowledgeRecord>& records,
      std::optional<std::reference_wrapper<const KnowledgeRecord>> lt_memory) const;

  // Runs the summaries, at most `kMaxConcurrentSummaries` at once; the results in request order.
  // An exception inside a summary fails the whole with Internal once every summary has ended; when
  // threads cannot be started, those running (or the caller's) do the work.
  absl::StatusOr<std::vector<absl::StatusOr<KnowledgeRecord>>> RunSummaries(
      const std::vector<SummaryRequest>& requests, const TextGenerationConfig& config) const;

  // Stores every usable record in `memories`; a failed or empty one adds its topic to
  // `failed_topics`.
  void ProcessSummarizeResults(const std::vector<SummaryRequest>& requests,
                               std::vector<absl::StatusOr<KnowledgeRecord>>& results,
                               TopicMap<KnowledgeRecord>& memories,
                               absl::flat_hash_set<std::string>* failed_topics) const;

  // Copies of the first `n` topic records (negative: all).
  static std::vector<KnowledgeRecord> SelectTopMemories(const TopicMap<KnowledgeRecord>& memories,
                                                        int n);

 private:
  const std::shared_ptr<const LLMInterface> llm_;
  const std::shared_ptr<const TextEmbedderInterface> embedder_;
  const std::unique_ptr<JinjaCompiler> prompt_builder_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_LONG_TERM_MEMORY_LONG_TERM_MEMORY_UPDATER_H_

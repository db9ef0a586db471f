/*
 * Implements the flash memory updater and the repeat filter it uses. Execute works on a copy of
 * the snapshot. When flash memory is configured and the dialogue reaches the cut-off, it gathers
 * the stored and base topics and asks the LLM once about the recent slice of the dialogue. It then
 * parses fact lines from the answer, embeds every fact in one batch and appends the new records
 * after the stored ones. DropRepeatedFacts then runs over the whole list, and any failure along
 * the way returns only its status.
 */
#include "library/primitives/memory/local/updaters/flash_memory/flash_memory_updater.h"

#include <cblas.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "library/common/logging.h"
#include "library/primitives/events/event_history.h"
#include "library/primitives/memory/local/updaters/flash_memory/fact_line_matcher.h"
#include "library/primitives/memory/local/updaters/llm_exchange.h"
#include "nlohmann/json.hpp"

namespace velkara::library {
namespace {

constexpr char kFlashMemoryUpdaterPromptId[] = "flash_memory_updater";
constexpr char kTopicsDelimiter[] = ",";
// Offered on every run along with every stored topic; the topic set merges duplicates such as a
// stored "travel".
constexpr const char* kFlashMemoryBaseTopics[] = {
    "tech",       "health",     "finance",     "career",       "education", "relationships",
    "travel",     "food",       "politics",    "science",      "sports",    "entertainment",
    "philosophy", "business",   "environment", "culture",      "family",    "housing",
    "fitness",    "psychology", "art",         "music",        "fashion",   "pets",
    "weather",    "shopping",   "hobbies",     "productivity", "security",  "ethics",
    "religion"};

// The most floats of dot products held at once while looking for repeats (16 MiB).
constexpr size_t kMaxProductFloats = size_t{1} << 22;

}  // namespace

absl::StatusOr<std::vector<KnowledgeRecord>> DropRepeatedFacts(std::vector<KnowledgeRecord> records,
                                                               float threshold) {
  if (records.empty()) return records;
  const size_t m = records.size();
  // d comes from the first record, and every record is checked against it before any product is
  // computed.
  const size_t d = records.front().embedding.size();
  for (const KnowledgeRecord& record : records) {
    if (record.embedding.size() != d) {
      return absl::InvalidArgumentError("Inconsistent embedding dimensions.");
    }
  }
  // keep[i] turns false at the first later record whose product with record i reaches the
  // threshold; the last record has no later one and is always kept.
  std::vector<bool> keep(m, true);
  if (d == 0) {
    // Every product is 0 (and BLAS refuses a leading dimension of 0).
    for (size_t i = 0; i + 1 < m; ++i) keep[i] = !(0.0f >= threshold);
  } else {
    // All embeddings are packed row-major into one m by d matrix, so one sgemm call computes a
    // whole block of products.
    std::vector<float> matrix(m * d);
    for (size_t i = 0; i < m; ++i) {
      std::copy(records[i].embedding.begin(), records[i].embedding.end(), matrix.begin() + i * d);
    }
    // Rows [first, first + rows) against rows [first, m): only later records can drop a record.
    const size_t block_rows = std::max<size_t>(1, kMaxProductFloats / m);
    std::vector<float> products;
    for (size_t first = 0; first < m; first += block_rows) {
      const size_t rows = std::min(block_rows, m - first);
      const size_t columns = m - first;
      products.resize(rows * columns);
      // Computes A times B transposed, with A the block's rows and B every row from first onward,
      // so products[r][c] is the dot product of records first + r and first + c.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(rows),
                  static_cast<blasint>(columns), static_cast<blasint>(d), 1.0f,
                  matrix.data() + first * d, static_cast<blasint>(d), matrix.data() + first * d,
                  static_cast<blasint>(d), 0.0f, products.data(), static_cast<blasint>(columns));
      for (size_t r = 0; r < rows; ++r) {
        const float* row = products.data() + r * columns;
        // Column r is the record itself, so the scan starts at r + 1; one later repeat is enough
        // to drop the record.
        for (size_t c = r + 1; c < columns; ++c) {
          if (row[c] >= threshold) {
            keep[first + r] = false;
            break;
          }
        }
      }
    }
  }
  std::vector<KnowledgeRecord> kept;
  // Survivors keep their original order, so the newest of a group of repeats stays where it was.
  for (size_t i = 0; i < m; ++i) {
    if (keep[i]) kept.push_back(std::move(records[i]));
  }
  return kept;
}

absl::StatusOr<std::unique_ptr<MemoryUpdaterInterface>> FlashMemoryUpdater::Create(
    std::shared_ptr<const LLMInterface> llm, std::shared_ptr<const TextEmbedderInterface> embedder,
    const PromptTemplateProvisionInterface& provider) {
  absl::StatusOr<std::unique_ptr<JinjaCompiler>> builder =
      CompilePrompt(provider, kFlashMemoryUpdaterPromptId);
  // A template that fails to compile returns its status, and no updater is built.
  if (!builder.ok()) return builder.status();
  return std::make_unique<FlashMemoryUpdater>(std::move(llm), std::move(embedder),
                                              *std::move(builder));
}

FlashMemoryUpdater::FlashMemoryUpdater(std::shared_ptr<const LLMInterface> llm,
                                       std::shared_ptr<const TextEmbedderInterface> embedder,
                                       std::unique_ptr<JinjaCompiler> prompt_builder)
    : llm_(std::move(llm)),
      embedder_(std::move(embedder)),
      prompt_builder_(std::move(prompt_builder)) {
  // Null dependencies abort here instead of failing later inside Execute.
  CHECK(llm_ != nullptr) << "llm";
  CHECK(embedder_ != nullptr) << "embedder";
  CHECK(prompt_builder_ != nullptr) << "prompt_builder";
}

absl::StatusOr<MemorySnapshot> FlashMemoryUpdater::Execute(const MemoryUpdateConfig& config,
                                                           const MemoryUpdateInput& input) const {
  // Every early return hands back this unchanged copy; the caller's snapshot is never modified.
  MemorySnapshot snapshot = input.memory_snapshot;
  if (!config.flash_memory_config.has_value()) return snapshot;
  const FlashMemoryConfig& settings = *config.flash_memory_config;
  const int size = EventHistory::GetDialogueSize(input.events);
  // Below the cut-off the stored facts come back as they were, with no LLM call and no
  // deduplication.
  if (size < settings.dialogue_cutoff_size) return snapshot;

  std::vector<KnowledgeRecord> records =
      std::move(snapshot.flash_memory.knowledge_collection.knowledge_records);
  // The set holds views into the stored records' metadata and into the base topic literals. It
  // must therefore be used up by ExtractFlashMemories before anything is appended to records,
  // since an append can reallocate and move those strings.
  absl::flat_hash_set<std::string_view> topics;
  for (const KnowledgeRecord& record : records) {
    for (const std::string& topic : record.metadata) topics.insert(topic);
  }
  for (const char* topic : kFlashMemoryBaseTopics) topics.insert(topic);

  // Uses 64 bits so that subtracting n_history_turns cannot overflow int. With 10 utterances, 6
  // turns give the slice [4, 10) and 0 turns give an empty slice at 10.
  const int64_t start = std::max<int64_t>(int64_t{size} - settings.n_history_turns, 0);
  const std::string dialogue =
      EventHistory::GetDialogueSlice(input.events, static_cast<int>(start), size);
  absl::StatusOr<std::vector<KnowledgeRecord>> facts =
      ExtractFlashMemories(dialogue, topics, settings.text_generation_config,
                           settings.max_flash_memory, settings.max_topics_per_memory);
  if (!facts.ok()) return facts.status();
  VLOG(1) << "FlashMemoryUpdater::Execute: Extracted facts: " << facts->size();
  // New facts go after the stored ones, so a new fact drops any stored fact it repeats rather than
  // the reverse.
  for (KnowledgeRecord& fact : *facts) records.push_back(std::move(fact));

  absl::StatusOr<std::vector<KnowledgeRecord>> kept =
      DropRepeatedFacts(std::move(records), settings.memories_similarity_threshold);
  if (!kept.ok()) return kept.status();
  snapshot.flash_memory.knowledge_collection.knowledge_records = *std::move(kept);
  return snapshot;
}

absl::StatusOr<std::vector<KnowledgeRecord>> FlashMemoryUpdater::ExtractFlashMemories(
    const std::string& dialogue, const absl::flat_hash_set<std::string_view>& topics,
    const TextGenerationConfig& config, int max_facts, int max_topics_per_memory) const {
  nlohmann::ordered_json variables = nlohmann::ordered_json::object();
  variables["dialogue_history"] = dialogue;
  // Topics are joined with "," in the hash set's iteration order, so the order offered to the LLM
  // is not fixed.
  variables["topics"] =
      absl::StrJoin(topics, kTopicsDelimiter,
                    [](std::string* out, std::string_view topic) { out->append(topic); });
  absl::StatusOr<std::string> answer = AskLlm(*llm_, *prompt_builder_, variables, config);
  if (!answer.ok()) return answer.status();
  return ParseLlmFlashMemoryExtractionOutput(*std::move(answer), max_facts, max_topics_per_memory);
}

absl::StatusOr<std::vector<KnowledgeRecord>>
FlashMemoryUpdater::ParseLlmFlashMemoryExtractionOutput(std::string&& answer, int max_facts,
                                                        int max_topics_per_memory) const {
  std::string text = std::move(answer);
  // Collapses runs of ASCII whitespace and trims both ends before any marker is searched.
  absl::RemoveExtraAsciiWhitespace(&text);
  // Widened with its sign and compared unsigned: a negative limit is no limit.
  const uint64_t limit = static_cast<uint64_t>(static_cast<int64_t>(max_facts));
  std::vector<std::string> facts;
  std::vector<std::vector<std::string>> fact_topics;
  size_t from = 0;
  // With max_facts 0 the loop never runs. With -1 the limit is the largest uint64_t, so only the
  // end of the answer stops it.
  while (facts.size() < limit) {
    std::optional<FactLine> line = FindNextFactLine(text, from);
    if (!line.has_value()) break;
    // The next search starts where this match's topics end.
    from = line->end;
    std::vector<std::string> distinct;
    absl::flat_hash_set<std::string> seen;
    for (absl::string_view piece : absl::StrSplit(
             absl::string_view(line->topics.data(), line->topics.size()), kTopicsDelimiter)) {
      // Pieces are trimmed and lowercased before deduplication. For example, " Travel
      // ,FOOD,,travel" gives "travel" and "food": the empty piece is skipped and the second
      // "travel" is a repeat.
      std::string topic = absl::AsciiStrToLower(absl::StripAsciiWhitespace(piece));
      if (topic.empty()) continue;
      if (seen.insert(topic).second) distinct.push_back(std::move(topic));
      // Reached only after a non-empty piece, when distinct already holds at least one topic, so a
      // limit of 0 or less never matches and caps nothing.
      if (static_cast<int64_t>(distinct.size()) == max_topics_per_memory) break;
    }
    facts.emplace_back(line->fact);
    fact_topics.push_back(std::move(distinct));
  }
  // With no facts, the embedder is not called at all.
  if (facts.empty()) return std::vector<KnowledgeRecord>{};

  absl::StatusOr<std::vector<std::vector<float>>> embeddings = embedder_->EmbedBatch(facts);
  if (!embeddings.ok()) return embeddings.status();
  // Embeddings are paired with facts by index, so a batch of the wrong size is rejected before any
  // pairing.
  if (embeddings->size() != facts.size()) {
    return absl::InternalError("The embedder returned a different number of embeddings.");
  }
  std::vector<KnowledgeRecord> records;
  records.reserve(facts.size());
  for (size_t i = 0; i < facts.size(); ++i) {
    // Each record takes the fact as its text, then its embedding, then its topics as metadata.
    records.push_back(
        {std::move(facts[i]), std::move((*embeddings)[i]), std::move(fact_topics[i])});
  }
  return records;
}

}  // namespace velkara::library

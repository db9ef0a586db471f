/*
 * Moves the oldest facts out of flash memory into per-topic long-term records whenever flash holds
 * more than its configured size. Execute picks the leaving facts, groups copies of them by topic
 * and hands them to ExtractLongTermMemories. That method keys existing records by their first
 * topic and lets BuildSummarizeRequests fold whatever needs no LLM. It runs the rest through
 * RunSummaries on worker threads, stores usable results via ProcessSummarizeResults, and then
 * reorders and caps the records. Topics whose summary failed come back through an out-parameter,
 * and Execute keeps their facts in flash under those topics. All members are const and set at
 * construction, so concurrent Execute calls share nothing mutable.
 */
#include "library/primitives/memory/local/updaters/long_term_memory/long_term_memory_updater.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "library/common/logging.h"
#include "library/primitives/memory/local/updaters/llm_exchange.h"
#include "nlohmann/json.hpp"

namespace velkara::library {
namespace {

// A signed 32-bit limit widened with its sign and read unsigned: negative is no limit.
uint64_t AsLimit(int limit) { return static_cast<uint64_t>(static_cast<int64_t>(limit)); }

// Joins the record texts with single newlines and no trailing separator, for example {"F1","F3"}
// gives "F1\nF3"; an empty vector gives an empty string.
std::string JoinTexts(const std::vector<KnowledgeRecord>& records) {
  return absl::StrJoin(records, "\n", [](std::string* out, const KnowledgeRecord& record) {
    out->append(record.text);
  });
}

}  // namespace

// Compiles the template once here, so a missing or malformed template fails creation instead of
// every later Execute.
absl::StatusOr<std::unique_ptr<MemoryUpdaterInterface>> LongTermMemoryUpdater::Create(
    std::shared_ptr<const LLMInterface> llm, std::shared_ptr<const TextEmbedderInterface> embedder,
    const PromptTemplateProvisionInterface& provider) {
  absl::StatusOr<std::unique_ptr<JinjaCompiler>> builder =
      CompilePrompt(provider, kLongTermMemoryUpdaterPromptId);
  if (!builder.ok()) return builder.status();
  return std::make_unique<LongTermMemoryUpdater>(std::move(llm), std::move(embedder),
                                                 *std::move(builder));
}

LongTermMemoryUpdater::LongTermMemoryUpdater(std::shared_ptr<const LLMInterface> llm,
                                             std::shared_ptr<const TextEmbedderInterface> embedder,
                                             std::unique_ptr<JinjaCompiler> prompt_builder)
    : llm_(std::move(llm)),
      embedder_(std::move(embedder)),
      prompt_builder_(std::move(prompt_builder)) {
  // These CHECKs abort the process on a null dependency, which lets every other method dereference
  // the members without testing them.
  CHECK(llm_ != nullptr) << "llm";
  CHECK(embedder_ != nullptr) << "embedder";
  CHECK(prompt_builder_ != nullptr) << "prompt_builder";
}

absl::StatusOr<MemorySnapshot> LongTermMemoryUpdater::Execute(
    const MemoryUpdateConfig& config, const MemoryUpdateInput& input) const {
  const MemorySnapshot& in = input.memory_snapshot;
  // Without a long-term section in the config the updater does nothing and returns the input
  // snapshot unchanged.
  if (!config.long_term_memory_config.has_value()) return in;
  const LongTermMemoryConfig& settings = *config.long_term_memory_config;
  const std::vector<KnowledgeRecord>& flash =
      in.flash_memory.knowledge_collection.knowledge_records;
  // AsLimit turns a negative limit into a huge unsigned value, so -1 always satisfies the check
  // below and no fact moves. A limit equal to or above the flash size also moves nothing; for
  // example, 5 facts with a limit of 2 give leaving = 3.
  const uint64_t max = AsLimit(settings.max_number_of_flash_memory);
  if (max >= flash.size()) return in;
  const size_t leaving = flash.size() - static_cast<size_t>(max);

  TopicMap<std::vector<KnowledgeRecord>> topics;
  // The first `leaving` records leave flash. Each one is copied into the list of every topic in
  // its metadata, so one fact can feed several topics, and a fact with no topics ends up nowhere
  // and is dropped.
  for (size_t i = 0; i < leaving; ++i) {
    for (const std::string& topic : flash[i].metadata) topics[topic].push_back(flash[i]);
  }
  VLOG(1) << "LongTermMemoryUpdater::Execute: Moving facts: " << leaving
          << ", topics: " << topics.size();

  absl::flat_hash_set<std::string> failed_topics;
  absl::StatusOr<std::vector<KnowledgeRecord>> long_term;
  // The LLM and the embedder are the host's; whatever they throw must not leave as an exception.
  try {
    // Topics is moved in, so it must not be read here after this call.
    long_term = ExtractLongTermMemories(
        std::move(topics), in.long_term_memory.knowledge_collection.knowledge_records,
        settings.text_generation_config, settings.max_topic_summary_len_to_append,
        settings.max_number_of_topics, &failed_topics);
  } catch (const std::exception& e) {
    return absl::InternalError(absl::StrCat("Long-term memory update threw: ", e.what()));
  } catch (...) {
    return absl::InternalError("Long-term memory update threw.");
  }
  // An error here means a summary threw, or ExtractLongTermMemories failed for another reason; the
  // input snapshot is not partly applied.
  if (!long_term.ok()) return long_term.status();

  MemorySnapshot out;
  // Only the rolling summary is carried over; flash and long-term memory are rebuilt below.
  out.rolling_summary = in.rolling_summary;
  std::vector<KnowledgeRecord>& kept = out.flash_memory.knowledge_collection.knowledge_records;
  // A fact whose topic could not be filed stays, ahead of the others, under those topics only.
  if (!failed_topics.empty()) {
    // For each leaving fact, its failed topics are collected once each in metadata order, and the
    // fact is kept with its original text and embedding but only those topics. For example, F1
    // tagged {a,b,c} with a and b failed is kept as F1 {a,b}.
    for (size_t i = 0; i < leaving; ++i) {
      std::vector<std::string> unfiled;
      for (const std::string& topic : flash[i].metadata) {
        if (failed_topics.contains(topic) &&
            std::find(unfiled.begin(), unfiled.end(), topic) == unfiled.end()) {
          unfiled.push_back(topic);
        }
      }
      if (!unfiled.empty()) kept.push_back({flash[i].text, flash[i].embedding, std::move(unfiled)});
    }
  }
  // The facts that never left follow the unfiled ones, in their original order.
  kept.insert(kept.end(), flash.begin() + static_cast<std::ptrdiff_t>(leaving), flash.end());
  // The long-term list is replaced wholesale by the reordered, capped records.
  out.long_term_memory.knowledge_collection.knowledge_records = *std::move(long_term);
  return out;
}

absl::StatusOr<std::vector<KnowledgeRecord>> LongTermMemoryUpdater::ExtractLongTermMemories(
    TopicMap<std::vector<KnowledgeRecord>>&& topics,
    const std::vector<KnowledgeRecord>& long_term_records, const TextGenerationConfig& config,
    int max_topic_summary_len_to_append, int max_number_of_topics,
    absl::flat_hash_set<std::string>* failed_topics) const {
  // Existing records are keyed by their first topic. A later record with the same first topic
  // overwrites the earlier one's value, and records without topics are dropped.
  TopicMap<KnowledgeRecord> memories;
  for (const KnowledgeRecord& record : long_term_records) {
    if (!record.metadata.empty()) memories[record.metadata.front()] = record;
  }
  // Counted before any new topic is added to memories. The ordering step below treats the first
  // this-many entries of memories as the pre-existing topics.
  const size_t existing_topics = memories.size();
  const std::vector<SummaryRequest> requests =
      BuildSummarizeRequests(topics, memories, max_topic_summary_len_to_append);
  // Fails only when some summary threw. Ordinary per-topic failures stay inside the vector as
  // non-ok entries.
  absl::StatusOr<std::vector<absl::StatusOr<KnowledgeRecord>>> results =
      RunSummaries(requests, config);
  if (!results.ok()) return results.status();
  ProcessSummarizeResults(requests, *results, memories, failed_topics);
  // Existing topics keep their places; new ones follow in the order their facts had in flash,
  // whether they were filed at once or by a summary.
  TopicMap<KnowledgeRecord> ordered;
  size_t position = 0;
  // Takes the first `existing_topics` entries of memories, which are the pre-existing topics with
  // any folded or summarized replacements.
  for (const auto& [topic, record] : memories) {
    if (position++ < existing_topics) ordered[topic] = record;
  }
  // New topics follow in the iteration order of `topics`, which was filled in flash order. A new
  // topic whose summary failed has no entry in memories and is skipped, and existing topics are
  // skipped because they are already in `ordered`.
  for (const auto& [topic, facts] : topics) {
    const KnowledgeRecord* record = memories.Find(topic);
    if (record != nullptr && !ordered.Contains(topic)) ordered[topic] = *record;
  }
  return SelectTopMemories(ordered, max_number_of_topics);
}

std::vector<LongTermMemoryUpdater::SummaryRequest> LongTermMemoryUpdater::BuildSummarizeRequests(
    const TopicMap<std::vector<KnowledgeRecord>>& topics, TopicMap<KnowledgeRecord>& memories,
    int max_topic_summary_len_to_append) const {
  std::vector<SummaryRequest> requests;
  // New topics are held back and handled after the loop, so summary requests for existing topics
  // come first in the request list.
  std::vector<const std::string*> new_topics;
  for (const auto& [topic, facts] : topics) {
    const KnowledgeRecord* existing = memories.Find(topic);
    if (existing == nullptr) {
      new_topics.push_back(&topic);
      continue;
    }
    KnowledgeRecord combined;
    // When the concatenation fits, the topic's record is replaced at once. Otherwise a request is
    // queued that carries a copy of the existing record for the prompt.
    if (CombineMemories(&combined, facts, *existing, max_topic_summary_len_to_append)) {
      memories[topic] = std::move(combined);
    } else {
      requests.push_back({topic, facts, *existing});
    }
  }
  for (const std::string* topic : new_topics) {
    // Find cannot return null here, because the pointer came from iterating `topics` itself.
    const std::vector<KnowledgeRecord>& facts = *topics.Find(*topic);
    // A new topic with one fact takes that fact's text and embedding as they stand, with the topic
    // as its only metadata, and needs no LLM call.
    if (facts.size() == 1) {
      memories[*topic] = {facts.front().text, facts.front().embedding, {*topic}};
    } else {
      requests.push_back({*topic, facts, std::nullopt});
    }
  }
  return requests;
}

bool LongTermMemoryUpdater::CombineMemories(KnowledgeRecord* updated_lt_memory,
                                            const std::vector<KnowledgeRecord>& new_records,
                                            const KnowledgeRecord& lt_memory, int max_len) const {
  CHECK(updated_lt_memory != nullptr) << "updated_lt_memory != nullptr";
  // The new length counts the existing text, then each new text plus one newline, and it must stay
  // strictly below the limit at every step. For example, existing 10 + "abcde" 6 + "abcdef" 7 = 23
  // folds with a limit of 24 but not with 23. A limit of 0 always refuses, and a negative limit
  // never refuses.
  const uint64_t limit = AsLimit(max_len);
  uint64_t length = lt_memory.text.size();
  if (length >= limit) return false;
  for (const KnowledgeRecord& record : new_records) {
    length += record.text.size() + 1;
    if (length >= limit) return false;
  }
  std::string text = absl::StrCat(lt_memory.text, "\n", JoinTexts(new_records));
  absl::StatusOr<std::vector<float>> embedding = embedder_->Embed(text);
  // An embedding failure is not an error here; the topic falls back to an LLM summary instead.
  if (!embedding.ok()) return false;
  updated_lt_memory->text = std::move(text);
  updated_lt_memory->embedding = *std::move(embedding);
  // The metadata is reduced to the existing record's first topic only, so {"a","other"} becomes
  // {"a"}.
  updated_lt_memory->metadata.clear();
  if (!lt_memory.metadata.empty())
    updated_lt_memory->metadata.push_back(lt_memory.metadata.front());
  return true;
}

absl::StatusOr<KnowledgeRecord> LongTermMemoryUpdater::SummarizeTopic(
    const TextGenerationConfig& config, std::string_view topic,
    const std::vector<KnowledgeRecord>& records,
    std::optional<std::reference_wrapper<const KnowledgeRecord>> lt_memory) const {
  // The prompt gets topic and flash_memory_list always, and long_term_memory_item only when the
  // topic already has a record; new topics omit that key entirely.
  nlohmann::ordered_json variables = nlohmann::ordered_json::object();
  variables["topic"] = std::string(topic);
  if (lt_memory.has_value()) variables["long_term_memory_item"] = lt_memory->get().text;
  variables["flash_memory_list"] = JoinTexts(records);
  absl::StatusOr<std::string> answer = AskLlm(*llm_, *prompt_builder_, variables, config);
  if (!answer.ok()) return answer.status();
  std::string text = *std::move(answer);
  // Trims the answer and collapses internal whitespace runs, so a whitespace-only answer becomes
  // empty, which ProcessSummarizeResults treats as a failure.
  absl::RemoveExtraAsciiWhitespace(&text);
  absl::StatusOr<std::vector<float>> embedding = embedder_->Embed(text);
  if (!embedding.ok()) return embedding.status();
  // The record is tagged with the request's topic. ProcessSummarizeResults later reads the key
  // back from this metadata.
  return KnowledgeRecord{std::move(text), *std::move(embedding), {std::string(topic)}};
}

absl::StatusOr<std::vector<absl::StatusOr<KnowledgeRecord>>> LongTermMemoryUpdater::RunSummaries(
    const std::vector<SummaryRequest>& requests, const TextGenerationConfig& config) const {
  // Each slot starts as an error. Any slot that a summary did not overwrite, because the summary
  // threw, reads as failed.
  std::vector<absl::StatusOr<KnowledgeRecord>> results(requests.size(),
                                                       absl::UnknownError("Not summarized."));
  if (requests.empty()) return results;
  // Per request, what its summary threw; written by the one thread that ran it.
  std::vector<std::optional<absl::Status>> thrown(requests.size());
  // Work is shared through an atomic counter, so each index is claimed by exactly one thread.
  // results[i] and thrown[i] are therefore written by one thread only and need no lock; the joins
  // below make those writes visible to this thread.
  std::atomic<size_t> next{0};
  auto work = [&]() {
    for (size_t i = next++; i < requests.size(); i = next++) {
      const SummaryRequest& request = requests[i];
      std::optional<std::reference_wrapper<const KnowledgeRecord>> existing;
      if (request.existing.has_value()) existing = std::cref(*request.existing);
      try {
        results[i] = SummarizeTopic(config, request.topic, request.facts, existing);
      } catch (const std::exception& e) {
        thrown[i] = absl::InternalError(absl::StrCat("Summarizing a topic threw: ", e.what()));
      } catch (...) {
        thrown[i] = absl::InternalError("Summarizing a topic threw.");
      }
    }
  };
  // No more threads than requests; for example, 3 requests start 3 threads and 20 requests start
  // 8.
  const size_t workers = std::min<size_t>(kMaxConcurrentSummaries, requests.size());
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::exception& e) {
      // The threads already running take the remaining summaries; with none, this thread does.
      LOG(WARNING) << "LongTermMemoryUpdater::RunSummaries: Cannot start a thread: " << e.what();
      break;
    }
  }
  // Only if no thread could be started at all does the calling thread run every request itself.
  if (threads.empty()) work();
  // All threads are joined before results or thrown are read, even when a summary threw.
  for (std::thread& thread : threads) thread.join();
  // The first thrown summary in request order decides the returned Internal error; the other
  // results are discarded.
  for (const std::optional<absl::Status>& status : thrown) {
    if (status.has_value()) return *status;
  }
  return results;
}

void LongTermMemoryUpdater::ProcessSummarizeResults(
    const std::vector<SummaryRequest>& requests,
    std::vector<absl::StatusOr<KnowledgeRecord>>& results, TopicMap<KnowledgeRecord>& memories,
    absl::flat_hash_set<std::string>* failed_topics) const {
  for (size_t i = 0; i < results.size(); ++i) {
    absl::StatusOr<KnowledgeRecord>& result = results[i];
    if (!result.ok()) {
      LOG(WARNING) << "Failed to summarize topic: " << result.status();
      // The topic comes from the request, because a failed result has no record to read it from.
      failed_topics->insert(requests[i].topic);
      continue;
    }
    if (result->text.empty() || result->metadata.empty()) {
      failed_topics->insert(requests[i].topic);
      continue;
    }
    // Copies the key before the move below empties the record.
    std::string topic = result->metadata.front();
    memories[topic] = *std::move(result);
  }
}

std::vector<KnowledgeRecord> LongTermMemoryUpdater::SelectTopMemories(
    const TopicMap<KnowledgeRecord>& memories, int n) {
  // A negative n keeps every record and 0 keeps none. Records are taken from the front of
  // memories' iteration order.
  const uint64_t count = std::min<uint64_t>(memories.size(), AsLimit(n));
  std::vector<KnowledgeRecord> kept;
  kept.reserve(count);
  for (const auto& [topic, record] : memories) {
    if (kept.size() == count) break;
    kept.push_back(record);
  }
  return kept;
}

}  // namespace velkara::library

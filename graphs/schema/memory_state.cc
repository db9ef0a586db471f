/*
 * Builds the JSON form of a memory snapshot and prints it for MemoryState. The public ToJson
 * always writes rolling_summary. It then adds flash_memory and long_term_memory only when their
 * collections hold records, building each through the local helper. ToString dumps the result or
 * returns the error text.
 */
#include "graphs/schema/memory_state.h"

#include "absl/strings/str_cat.h"

namespace velkara::graphs {
namespace {

// Emits "knowledge_records" even when empty. Each entry has "text" and, only when its metadata is
// non-empty, "metadata" after it, since ordered_json keeps insertion order.
absl::StatusOr<nlohmann::ordered_json> ToJson(const KnowledgeCollection& collection) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  nlohmann::ordered_json& records = out["knowledge_records"] = nlohmann::ordered_json::array();
  for (const KnowledgeRecord& record : collection.knowledge_records) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["text"] = record.text;
    if (!record.metadata.empty()) entry["metadata"] = record.metadata;
    records.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

absl::StatusOr<nlohmann::ordered_json> ToJson(const MemorySnapshot& snapshot) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["rolling_summary"] = {
      {"summarized_text", snapshot.rolling_summary.summarized_text},
      {"turns_since_last_update", snapshot.rolling_summary.turns_since_last_update}};
  const std::pair<const char*, const KnowledgeCollection*> parts[] = {
      {"flash_memory", &snapshot.flash_memory.knowledge_collection},
      {"long_term_memory", &snapshot.long_term_memory.knowledge_collection}};
  for (const auto& [name, collection] : parts) {
    // An empty collection leaves its key out entirely, so a snapshot with no records prints only
    // rolling_summary.
    if (collection->knowledge_records.empty()) continue;
    absl::StatusOr<nlohmann::ordered_json> form = ToJson(*collection);
    if (!form.ok()) return form.status();
    out[name] = {{"knowledge_collection", *std::move(form)}};
  }
  return out;
}

std::string MemoryState::ToString() const {
  absl::StatusOr<nlohmann::ordered_json> form = ToJson(memory_snapshot_);
  if (!form.ok()) return absl::StrCat("Serialization error: ", form.status().message());
  return DumpJsonText(*form);
}

}  // namespace velkara::graphs

/*
 * Keeps the rolling summary in a memory snapshot. Execute copies the input snapshot and counts one
 * more update. Once the count reaches number_of_turns_before_summary, it cuts a window of
 * utterances from the events and passes it to SummarizeDialogue together with the stored summary.
 * SummarizeDialogue renders the compiled prompt and asks the LLM, and CleanSummary strips the
 * answer down to plain text. A non-empty result replaces the summary and lowers the counter.
 * Create must compile the prompt first, because the constructor needs both the LLM and the
 * compiled prompt.
 */
#include "library/primitives/memory/local/updaters/rolling_summary/rolling_summary_updater.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <regex>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "library/common/logging.h"
#include "library/primitives/events/event_history.h"
#include "library/primitives/memory/local/updaters/llm_exchange.h"
#include "nlohmann/json.hpp"

namespace velkara::library {
namespace {

const std::regex& GetSummarySplitterRegex() {
  // The regex is built once and never freed, so it stays usable during static destruction. It
  // matches either marker in any letter case.
  static const std::regex* const kSummarySplitterRegex =
      new std::regex("current summary|updated summary", std::regex::ECMAScript | std::regex::icase);
  return *kSummarySplitterRegex;
}

// Counters live in the snapshot as 32-bit numbers that a host may set to anything; the arithmetic
// runs on 64 bits and the results are clamped back.
int32_t Clamp32(int64_t value) {
  // For example, a counter of 2^31 after the increment comes back as 2^31 - 1, and a negative
  // window bound below the int32 range comes back as the int32 minimum.
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Markers, separators, quotes and extra whitespace removed from a summary answer.
std::string CleanSummary(std::string answer) {
  // Bold markers go first, so that "**Updated Summary**:" becomes "Updated Summary:" and the
  // marker regex can match it.
  std::string text = absl::StrReplaceAll(answer, {{"**", ""}});

  // The text after the last marker, or before it when nothing follows.
  const std::regex& splitter = GetSummarySplitterRegex();
  std::string last;
  std::string before_last;
  bool matched = false;
  // Each match stores the text between the end of the previous match and its own start. When the
  // loop ends, piece_start is the end of the last match. For "current summary: old one UPDATED
  // SUMMARY: new one", last becomes ": new one" and before_last becomes ": old one ".
  size_t piece_start = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), splitter);
       it != std::sregex_iterator(); ++it) {
    before_last = text.substr(piece_start, it->position() - piece_start);
    piece_start = it->position() + it->length();
    matched = true;
  }
  if (matched) {
    last = text.substr(piece_start);
    // A marker at the very end, as in "The summary text. Current summary", leaves last empty, so
    // the text before that marker is kept. An answer that is nothing but a marker cleans to empty.
    text = last.empty() ? std::move(before_last) : std::move(last);
  }

  // Only one colon is removed, and only when it comes directly after the marker. A space before
  // the colon leaves it in place.
  if (!text.empty() && text.front() == ':') text.erase(0, 1);

  std::string longest;
  bool first = true;
  // Text with no "---" is one piece, and empty text yields one empty piece. The strict > keeps the
  // earliest of equally long pieces: "aa---bb" gives "aa", while "a --- bb --- c" gives " bb ".
  for (absl::string_view piece : absl::StrSplit(text, "---")) {
    if (first || piece.size() > longest.size()) longest = std::string(piece);
    first = false;
  }
  text = absl::StrReplaceAll(longest, {{"\n", " "}});
  // Newlines were turned into spaces first. This call then trims both ends and collapses each
  // inner run of whitespace.
  absl::RemoveExtraAsciiWhitespace(&text);

  // One quote is removed at each end, and the two ends are checked independently. A mismatched
  // pair such as 'quoted" loses both quotes.
  if (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.erase(0, 1);
  if (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.pop_back();
  return text;
}

}  // namespace

absl::StatusOr<std::unique_ptr<MemoryUpdaterInterface>> RollingSummaryUpdater::Create(
    std::shared_ptr<const LLMInterface> llm, const PromptTemplateProvisionInterface& provider) {
  // A prompt that cannot be found or compiled for this id makes Create fail with that status, and
  // no updater is built.
  absl::StatusOr<std::unique_ptr<JinjaCompiler>> builder =
      CompilePrompt(provider, kRollingSummaryUpdaterPromptId);
  if (!builder.ok()) return builder.status();
  return std::make_unique<RollingSummaryUpdater>(std::move(llm), *std::move(builder));
}

RollingSummaryUpdater::RollingSummaryUpdater(std::shared_ptr<const LLMInterface> llm,
                                             std::unique_ptr<JinjaCompiler> prompt_builder)
    : llm_(std::move(llm)), prompt_builder_(std::move(prompt_builder)) {
  // A null LLM or prompt builder aborts the process here, so Execute and SummarizeDialogue can
  // dereference both without checking.
  CHECK(llm_ != nullptr) << "llm";
  CHECK(prompt_builder_ != nullptr) << "prompt_builder";
}

absl::StatusOr<MemorySnapshot> RollingSummaryUpdater::Execute(
    const MemoryUpdateConfig& config, const MemoryUpdateInput& input) const {
  MemorySnapshot snapshot = input.memory_snapshot;
  // With no rolling-summary settings, the copy is returned unchanged: the counter does not move
  // and the LLM is not called.
  if (!config.rolling_summary_config.has_value()) return snapshot;
  const RollingSummaryConfig& settings = *config.rolling_summary_config;
  const int64_t n = settings.number_of_turns_before_summary;
  const int64_t w = settings.start_window_size;
  // The counter is widened before adding one, so a stored 2^31 - 1 becomes 2^31 without overflow.
  // When n is zero or negative, every update summarizes.
  int64_t turns = int64_t{snapshot.rolling_summary.turns_since_last_update} + 1;
  if (turns < n) {
    snapshot.rolling_summary.turns_since_last_update = Clamp32(turns);
    return snapshot;
  }

  const std::vector<Event>& events = input.events;
  const int64_t size = EventHistory::GetDialogueSize(events);
  const std::string player_name = EventHistory::GetLastAgentName(events);
  const std::string character_name = EventHistory::GetCharacterName(events);
  // One turn counts as two utterances. For example, with w = 10, n = 2, a stored counter of 1
  // (turns = 2) and 6 utterances: end = min(6, 10 + 4 - 4) = 6 and start = min(10, max(6 - 4, 0))
  // = 2. The start never goes past w.
  const int64_t end = std::min(size, w + 2 * turns - 2 * n);
  const int64_t start = std::min(w, std::max<int64_t>(end - 2 * n, 0));
  const std::string dialogue = EventHistory::GetDialogueSlice(events, Clamp32(start), Clamp32(end));
  VLOG(1) << "RollingSummaryUpdater::Execute: Summarizing utterances " << start << " to " << end;

  absl::StatusOr<std::string> summary = SummarizeDialogue(
      dialogue, character_name, player_name, snapshot.rolling_summary.summarized_text,
      settings.max_summary_sentences, settings.text_generation_config);
  // When the LLM fails, its status is returned and the copy is dropped, so the caller keeps its
  // snapshot and the counter has not advanced.
  if (!summary.ok()) return summary.status();
  if (!summary->empty()) {
    snapshot.rolling_summary.summarized_text = *std::move(summary);
    // For example, turns = 3 and n = 3 give max(-1, 0) = 0. After one failed retry, turns = 4
    // gives 0 as well.
    turns = std::max<int64_t>(turns - n - 1, 0);
  }
  // An empty answer keeps the summary it would have wiped; the raised counter retries next time.
  snapshot.rolling_summary.turns_since_last_update = Clamp32(turns);
  return snapshot;
}

absl::StatusOr<std::string> RollingSummaryUpdater::SummarizeDialogue(
    const std::string& dialogue, const std::string& character_name, const std::string& player_name,
    const std::string& current_summary, int max_summary_sentences,
    const TextGenerationConfig& config) const {
  // An ordered_json object keeps the variables in insertion order. Each key must match a
  // placeholder name in the prompt template.
  nlohmann::ordered_json variables = nlohmann::ordered_json::object();
  variables["dialogue_history"] = dialogue;
  variables["character_name"] = character_name;
  variables["player_name"] = player_name;
  variables["current_summary"] = current_summary;
  variables["max_summary_sentences"] = max_summary_sentences;
  absl::StatusOr<std::string> answer = AskLlm(*llm_, *prompt_builder_, variables, config);
  if (!answer.ok()) return answer.status();
  // A failure from AskLlm is returned unchanged. A successful answer is cleaned, and the result
  // may be empty.
  return CleanSummary(*std::move(answer));
}

}  // namespace velkara::library

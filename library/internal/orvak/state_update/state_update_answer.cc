/*
 * Reads a model's state-update answer in one of two forms into a BeliefState. The JSON reader
 * checks the nesting depth, parses strictly and requires an object "updated_belief_state" before
 * handing the whole document to BeliefState::FromJson; anything else is InvalidArgument. The
 * statement reader finds each statement with FindStatementArguments, turns index texts into goal
 * names through LookUpGoal, and merges the result into a copy of the given belief state, so it
 * never fails.
 */
#include "library/internal/orvak/state_update/state_update_answer.h"

#include <algorithm>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "library/common/json_nesting.h"
#include "library/internal/orvak/value_json_conversion.h"

namespace velkara::library {
namespace {

// The values of an answer become a message map, which counts as one level of nesting, inside the
// answer's own object.
constexpr int kMaxAnswerNestingDepth = kMaxValueNestingDepth + 1;

// Builds an absl::string_view over the same characters without copying, so std::string_view
// arguments can go to the absl string helpers.
absl::string_view AsAbsl(std::string_view text) { return {text.data(), text.size()}; }

// The goal name of an index text, when the table has it as a string.
const std::string* LookUpGoal(const nlohmann::json& goal_names_by_index, absl::string_view index) {
  // An empty index, such as the piece between two adjacent commas, gives no goal, as does a table
  // that is not an object.
  if (index.empty() || !goal_names_by_index.is_object()) return nullptr;
  auto it = goal_names_by_index.find(std::string(index));
  if (it == goal_names_by_index.end() || !it->is_string()) return nullptr;
  // Points into the table; callers copy the name at once.
  return it->get_ptr<const std::string*>();
}

}  // namespace

std::optional<std::string_view> FindStatementArguments(std::string_view text,
                                                       std::string_view name) {
  // The leftmost "name(" decides: when no ")" follows it, none follows any later occurrence.
  const std::string opening = absl::StrCat(AsAbsl(name), "(");
  // Plain substring search, so "my_activated_goal(" also matches "activated_goal(" and case
  // matters.
  const size_t start = text.find(opening);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t arguments = start + opening.size();
  // Nesting is not counted: for "reasoning(see (a) above)" the arguments are "see (a".
  const size_t end = text.find(')', arguments);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(arguments, end - arguments);
}

absl::StatusOr<BeliefState> ParseStateUpdateJsonAnswer(std::string_view answer) {
  // The depth is checked on the raw text, so an overly deep document is refused before it reaches
  // the parser.
  if (JsonNestsDeeperThan(answer, kMaxAnswerNestingDepth)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Answer is nested deeper than ", kMaxAnswerNestingDepth, " levels"));
  }
  // Without exceptions a failure yields a discarded value; text before or after the document also
  // fails, and with comments off a trailing "// done" does too.
  nlohmann::json document = nlohmann::json::parse(answer, /*cb=*/nullptr,
                                                  /*allow_exceptions=*/false,
                                                  /*ignore_comments=*/false);
  if (document.is_discarded()) {
    // Parse again with exceptions for the parser's own account of the problem and its position.
    try {
      nlohmann::json ignored = nlohmann::json::parse(answer);
      (void)ignored;
    } catch (const nlohmann::json::exception& error) {
      return absl::InvalidArgumentError(error.what());
    }
    return absl::InvalidArgumentError("Answer is not a JSON document");
  }
  if (!document.is_object()) {
    return absl::InvalidArgumentError("Answer is not a JSON object");
  }
  auto values = document.find("updated_belief_state");
  if (values == document.end() || !values->is_object()) {
    return absl::InvalidArgumentError("Answer has no object \"updated_belief_state\"");
  }
  // The whole document goes to FromJson, not just the values, so its reasoning is read as well.
  return BeliefState::FromJson(document);
}

BeliefState ParseStateUpdateStatementAnswer(std::string_view answer, const BeliefState& belief,
                                            const nlohmann::json& goal_names_by_index) {
  std::string activated_goal;
  if (std::optional<std::string_view> arguments =
          FindStatementArguments(answer, "activated_goal")) {
    // Whitespace around the index is stripped but nothing else is normalised: "( 1 )" finds key
    // "1", while "01" or "+1" find nothing.
    if (const std::string* goal =
            LookUpGoal(goal_names_by_index, absl::StripAsciiWhitespace(AsAbsl(*arguments)))) {
      activated_goal = *goal;
    }
  }

  std::vector<std::string> completed_goals;
  if (std::optional<std::string_view> arguments =
          FindStatementArguments(answer, "completed_goals")) {
    // Splitting "0,,1, 7" gives "0", "", "1" and " 7"; the empty piece and the unknown 7 are
    // dropped, leaving two names.
    for (absl::string_view piece : absl::StrSplit(AsAbsl(*arguments), ',')) {
      if (const std::string* goal =
              LookUpGoal(goal_names_by_index, absl::StripAsciiWhitespace(piece))) {
        completed_goals.push_back(*goal);
      }
    }
  }

  std::string reasoning;
  if (std::optional<std::string_view> arguments = FindStatementArguments(answer, "reasoning")) {
    // Kept as written, without stripping; an empty argument list leaves the old reasoning.
    reasoning = std::string(*arguments);
  }

  BeliefState updated = belief;
  if (completed_goals.empty() && activated_goal.empty() && reasoning.empty()) return updated;

  if (!reasoning.empty()) updated.SetReasoning(reasoning);
  // An activated goal replaces the whole current list with that one goal; otherwise the current
  // goals carry over.
  std::vector<std::string> current_goals =
      activated_goal.empty() ? updated.GetCurrentGoals() : std::vector<std::string>{activated_goal};
  if (!completed_goals.empty()) {
    // Earlier completions keep their order, new ones follow in answer order, each name once.
    std::vector<std::string> all_completed = updated.GetCompletedGoals();
    absl::flat_hash_set<std::string> seen(all_completed.begin(), all_completed.end());
    for (const std::string& goal : completed_goals) {
      // Completing a goal takes it off the current list, so activated_goal(1) with
      // completed_goals(1) leaves no current goal.
      auto current = std::find(current_goals.begin(), current_goals.end(), goal);
      if (current != current_goals.end()) current_goals.erase(current);
      if (seen.insert(goal).second) all_completed.push_back(goal);
    }
    updated.SetCompletedGoals(all_completed);
  }
  updated.SetCurrentGoals(current_goals);
  return updated;
}

}  // namespace velkara::library

#ifndef VELKARA_LIBRARY_INTERNAL_ORVAK_STATE_UPDATE_STATE_UPDATE_ANSWER_H_
#define VELKARA_LIBRARY_INTERNAL_ORVAK_STATE_UPDATE_STATE_UPDATE_ANSWER_H_

// The two forms of a model's state-update answer, each read into a new belief state.
//
// JSON form: the whole answer is one JSON object with "reasoning", "updated_belief_state" (the new
// values) and "variables"; it replaces the belief state. Text around the document, a document
// that is not an object, one without an object "updated_belief_state", and one nested deeper than
// a belief state may be are refused: taking them would silently wipe the belief state.
//
// Statement form: free text with up to three statements naming goals by their index in the goals
// graph: reasoning( text ), activated_goal( index ), completed_goals( index, index, ... ). Only the
// first occurrence of each statement counts; an argument list ends at the first ")". Nothing in
// this form is refused: statements that are missing or name no index change nothing.
//
// Example:
//   absl::StatusOr<BeliefState> next = ParseStateUpdateJsonAnswer(answer);
//   BeliefState updated = ParseStateUpdateStatementAnswer(answer, belief, goal_names_by_index);
//
// Thread-safety: the functions keep no state.

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "library/internal/orvak/belief_state.h"
#include "nlohmann/json.hpp"

namespace velkara::library {

// The belief state of a JSON-form answer, or InvalidArgument naming why the answer is unusable
// (the parser's message for a syntax error).
absl::StatusOr<BeliefState> ParseStateUpdateJsonAnswer(std::string_view answer);

// `belief` updated by a statement-form answer. `goal_names_by_index` maps decimal index texts to
// goal names; values that are not strings are skipped.
BeliefState ParseStateUpdateStatementAnswer(std::string_view answer, const BeliefState& belief,
                                            const nlohmann::json& goal_names_by_index);

// The argument list of the first `name(...)` in `text`: the characters after the leftmost
// occurrence of "name(" that is followed by a ")", up to that ")". Linear in the text's length.
std::optional<std::string_view> FindStatementArguments(std::string_view text,
                                                       std::string_view name);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_INTERNAL_ORVAK_STATE_UPDATE_STATE_UPDATE_ANSWER_H_

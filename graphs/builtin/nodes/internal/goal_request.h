#ifndef VELKARA_GRAPHS_BUILTIN_NODES_INTERNAL_GOAL_REQUEST_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_INTERNAL_GOAL_REQUEST_H_

// The goal advancement node's translation between its inputs and the goal state machine's
// messages: the goal descriptions built once from the host's goals, the request of one turn, and
// the node's output from the machine's answer.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "absl/status/statusor.h"
#include "ai/velkara/orvak/goals_model.pb.h"
#include "ai/velkara/orvak/processing.pb.h"
#include "graphs/builtin/nodes/goal_advancement_node.h"
#include "graphs/schema/data_schema.h"
#include "library/llm/llm_interface.h"
#include "library/primitives/events/event.h"

namespace velkara::graphs::nodes_internal {

// How many of the most recent events (actions included) the request's history is drawn from.
inline constexpr std::size_t kGoalHistoryEvents = 10;

// One `GoalForEvaluation` per goal, in order. A set condition stays present even when empty; an
// empty `detect` is not sent.
std::vector<ai::velkara::orvak::GoalForEvaluation> BuildGoalDescriptions(
    const std::vector<Goal>& goals);

// The inputs of one turn, as the node receives them (`response` is input 8, null when absent).
struct GoalTurn {
  const std::vector<Event>& events;
  const nlohmann::json& belief_state;
  const std::string& utterance;
  const std::string& agent_name;
  const std::string& agent_description;
  const std::string& agent_motivation;
  const std::string& player_name;
  const std::variant<MatchedIntents, Text>& intents_or_response;
  const Text* response;
};

// The request of one turn. A belief state that cannot be converted fails the whole request
// (InvalidArgument from the conversion), so that no turn goes on with part of it.
absl::StatusOr<ai::velkara::orvak::Input> BuildGoalRequest(
    const GoalTurn& turn, const std::vector<ai::velkara::orvak::GoalForEvaluation>& goals,
    const std::optional<TextGenerationConfig>& text_generation_config);

// The node's output for the machine's answer: the goal lists in order and the belief values as
// JSON (null when there are none, {} without a belief state). A conversion failure is returned.
absl::StatusOr<std::shared_ptr<GoalAdvancement>> ToGoalAdvancement(
    const ai::velkara::orvak::Output& output);

}  // namespace velkara::graphs::nodes_internal

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_INTERNAL_GOAL_REQUEST_H_

#ifndef VELKARA_GRAPHS_BUILTIN_NODES_GOAL_ADVANCEMENT_NODE_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_GOAL_ADVANCEMENT_NODE_H_

// A node that advances an agent's goals by one conversation turn. The goals are fixed at creation.
// Inputs, in order: the dialogue so far (`EventHistory`), the belief state the previous turn
// returned (`Json`), the player's utterance, the agent's name, description and motivation, the
// player's name (five `Text`s), then either the intents matched in the utterance (`MatchedIntents`,
// the player has just spoken) or the agent's response (`Text`), and last, optionally, the agent's
// response `Text` read only beside matched intents. The node asks the goal state machine, with its
// LLM where the rules leave a decision open, and outputs the activated, completed and current goals
// with the new belief state, which the host feeds back next turn. Each activated and then each
// completed goal is also announced on standard output as "Activated goal: '<name>'." or
// "Completed goal: '<name>'.", one whole line at a time.
//
// Example:
//   GoalAdvancementNodeCreationConfig goals;
//   goals.goals.push_back({.name = "greet",
//                          .activation_condition = Condition{.intents = {"hello"}}});
//   auto advance = GoalAdvancementNode::Create("goals", llm, goals, {});
//
// Thread-safety: `Process` may run on any number of threads at once; the state machine and the LLM
// are then used concurrently.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"
#include "graphs/schema/event_history.h"
#include "library/llm/llm_interface.h"

namespace velkara::graphs {

// When a goal becomes active or counts as completed. Each part that is given must hold.
struct Condition {
  // Intent names, matched against the intents of the player's utterance.
  std::vector<std::string> intents = {};
  // A description the state-update model checks against the conversation; an empty one is none.
  std::optional<std::string> detect = std::nullopt;
  // Goals that must have been completed first.
  std::vector<std::string> required_goals = {};
};

struct Goal {
  std::string name = {};
  // What the state-update model is told the goal is for.
  std::optional<std::string> motivation = std::nullopt;
  // Stays eligible after it has been completed.
  bool repeatable = false;
  std::optional<Condition> activation_condition = std::nullopt;
  std::optional<Condition> completion_condition = std::nullopt;
};

struct GoalAdvancementNodeCreationConfig {
  std::vector<Goal> goals = {};
};

struct GoalAdvancementNodeExecutionConfig {
  bool report_to_client = false;
  std::optional<NodeErrorConfig> error_config = std::nullopt;
  // Sampling settings of the state-update model; absent, the machine's defaults.
  std::optional<TextGenerationConfig> text_generation_config = std::nullopt;
};

// Thrown by `GoalAdvancementNode::Create` and its constructor when the goal state machine cannot be
// set up; `status()` is the set-up's failure.
class GoalStateMachineSetupError : public std::runtime_error {
 public:
  explicit GoalStateMachineSetupError(absl::Status status)
      : std::runtime_error(status.ToString()), status_(std::move(status)) {}
  const absl::Status& status() const { return status_; }

 private:
  absl::Status status_;
};

class GoalAdvancementNode
    : public TypedNode<GoalAdvancement, EventHistory, Json, Text, Text, Text, Text, Text,
                       std::variant<MatchedIntents, Text>, std::optional<Text>> {
 public:
  // `llm` may be null: a turn that needs the model then fails with the state machine's
  // InvalidArgument. Throws `GoalStateMachineSetupError` when the state machine cannot be set up.
  static std::shared_ptr<GoalAdvancementNode> Create(
      std::string id, std::shared_ptr<const LLMInterface> llm,
      const GoalAdvancementNodeCreationConfig& creation_config,
      const GoalAdvancementNodeExecutionConfig& execution_config);

  GoalAdvancementNode(std::string id, std::shared_ptr<const LLMInterface> llm,
                      const std::vector<Goal>& goals,
                      const GoalAdvancementNodeExecutionConfig& execution_config);
  ~GoalAdvancementNode() override;

  using TypedNode::Process;
  // The state machine's failure is returned unchanged, as is a failure to convert the belief state
  // either way (nothing is sent then). InvalidArgument "Null input for node: " + id for a null
  // required input; a null `response` is an absent one.
  absl::StatusOr<std::shared_ptr<GoalAdvancement>> Process(
      const std::shared_ptr<EventHistory>& history, const std::shared_ptr<Json>& belief_state,
      const std::shared_ptr<Text>& utterance, const std::shared_ptr<Text>& agent_name,
      const std::shared_ptr<Text>& agent_description, const std::shared_ptr<Text>& agent_motivation,
      const std::shared_ptr<Text>& player_name,
      const std::shared_ptr<std::variant<MatchedIntents, Text>>& intents_or_response,
      const std::shared_ptr<std::optional<Text>>& response) const override;

 private:
  struct Impl;
  const std::unique_ptr<const Impl> impl_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_GOAL_ADVANCEMENT_NODE_H_

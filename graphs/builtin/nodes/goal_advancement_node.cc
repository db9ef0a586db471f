/*
 * Implements GoalAdvancementNode. Each node builds its own goal state machine in a chain: default
 * config provider, then predictor, then machine. The chain throws GoalStateMachineSetupError at
 * the first failing step, and the goal descriptions are built once from the configured goals.
 * Process checks its required inputs, gathers them into a GoalTurn, builds a request, and lets the
 * state machine advance it with the LLM. It then converts the output and announces activated goals
 * before completed ones. All per-node state sits in a const Impl behind a const pointer, so
 * concurrent Process calls share only read-only data and Announce's mutex.
 */
#include "graphs/builtin/nodes/goal_advancement_node.h"

#include <iostream>
#include <mutex>
#include <utility>

#include "graphs/builtin/nodes/internal/goal_request.h"
#include "graphs/builtin/nodes/internal/node_config.h"
#include "library/common/logging.h"
#include "library/internal/orvak/state_machine.h"
#include "library/internal/orvak/state_update/default_config_provider.h"
#include "library/internal/orvak/state_update/state_update_predictor.h"

namespace velkara::graphs {
namespace {

namespace orvak = ::ai::velkara::orvak;

// Each step consumes the previous one by move. Failures are thrown rather than returned because
// this runs inside a constructor's initializer list.
std::shared_ptr<const library::StateMachine> MakeStateMachine() {
  absl::StatusOr<library::DefaultConfigProvider> provider =
      library::DefaultConfigProvider::Create();
  if (!provider.ok()) throw GoalStateMachineSetupError(provider.status());
  absl::StatusOr<std::unique_ptr<library::StateUpdatePredictor>> predictor =
      library::StateUpdatePredictor::Create(*std::move(provider));
  if (!predictor.ok()) throw GoalStateMachineSetupError(predictor.status());
  absl::StatusOr<std::unique_ptr<library::StateMachine>> machine =
      library::StateMachine::Create(*std::move(predictor));
  if (!machine.ok()) throw GoalStateMachineSetupError(machine.status());
  return *std::move(machine);
}

// Announcements of concurrent executions share standard output: each line goes out whole.
void Announce(const char* what, const google::protobuf::RepeatedPtrField<std::string>& goals) {
  // Created once on first use, which C++ makes thread-safe for function-local statics. It is never
  // deleted, so it stays valid during static destruction.
  static std::mutex* const mu = new std::mutex;
  for (const std::string& goal : goals) {
    // The line is built before locking, so the lock covers only the write. Each goal takes the
    // lock separately, so lines from concurrent calls may alternate but never split.
    const std::string line = std::string(what) + " goal: '" + goal + "'.\n";
    std::lock_guard<std::mutex> lock(*mu);
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Flushing inside the lock sends each line out before another thread can write.
    std::cout.flush();
  }
}

}  // namespace

// Every member is const and fixed at construction, which is what lets Process run concurrently
// without locking.
struct GoalAdvancementNode::Impl {
  const GoalAdvancementNodeExecutionConfig execution_config;
  const std::shared_ptr<const library::StateMachine> state_machine;
  const std::shared_ptr<const LLMInterface> llm;
  const std::vector<orvak::GoalForEvaluation> goals;
};

// Only the goals of the creation config are used. This can throw GoalStateMachineSetupError from
// the constructor.
std::shared_ptr<GoalAdvancementNode> GoalAdvancementNode::Create(
    std::string id, std::shared_ptr<const LLMInterface> llm,
    const GoalAdvancementNodeCreationConfig& creation_config,
    const GoalAdvancementNodeExecutionConfig& execution_config) {
  return std::make_shared<GoalAdvancementNode>(std::move(id), std::move(llm), creation_config.goals,
                                               execution_config);
}

// MakeStateMachine runs in the initializer list, so a set-up failure throws before the node
// exists.
GoalAdvancementNode::GoalAdvancementNode(std::string id, std::shared_ptr<const LLMInterface> llm,
                                         const std::vector<Goal>& goals,
                                         const GoalAdvancementNodeExecutionConfig& execution_config)
    : TypedNode(std::move(id), nodes_internal::SliceConfig(execution_config)),
      impl_(std::make_unique<const Impl>(Impl{execution_config, MakeStateMachine(), std::move(llm),
                                              nodes_internal::BuildGoalDescriptions(goals)})) {}

GoalAdvancementNode::~GoalAdvancementNode() = default;

absl::StatusOr<std::shared_ptr<GoalAdvancement>> GoalAdvancementNode::Process(
    const std::shared_ptr<EventHistory>& history, const std::shared_ptr<Json>& belief_state,
    const std::shared_ptr<Text>& utterance, const std::shared_ptr<Text>& agent_name,
    const std::shared_ptr<Text>& agent_description, const std::shared_ptr<Text>& agent_motivation,
    const std::shared_ptr<Text>& player_name,
    const std::shared_ptr<std::variant<MatchedIntents, Text>>& intents_or_response,
    const std::shared_ptr<std::optional<Text>>& response) const {
  // response is left out of the null check because a null response means no response.
  if (history == nullptr || belief_state == nullptr || utterance == nullptr ||
      agent_name == nullptr || agent_description == nullptr || agent_motivation == nullptr ||
      player_name == nullptr || intents_or_response == nullptr) {
    return nodes_internal::NullInputError(id());
  }
  // The response pointer is set only when the optional input is present and holds a Text;
  // otherwise it is nullptr.
  const nodes_internal::GoalTurn turn{
      .events = history->events(),
      .belief_state = belief_state->value(),
      .utterance = utterance->value(),
      .agent_name = agent_name->value(),
      .agent_description = agent_description->value(),
      .agent_motivation = agent_motivation->value(),
      .player_name = player_name->value(),
      .intents_or_response = *intents_or_response,
      .response = response != nullptr && response->has_value() ? &**response : nullptr};
  absl::StatusOr<orvak::Input> request = nodes_internal::BuildGoalRequest(
      turn, impl_->goals, impl_->execution_config.text_generation_config);
  // Every failure returns before Announce, so a failed turn prints nothing.
  if (!request.ok()) return request.status();
  absl::StatusOr<orvak::Output> output = impl_->state_machine->AdvanceState(*request, impl_->llm);
  if (!output.ok()) return output.status();
  absl::StatusOr<std::shared_ptr<GoalAdvancement>> advancement =
      nodes_internal::ToGoalAdvancement(*output);
  if (!advancement.ok()) return advancement.status();
  // Activations are printed before completions; the tests depend on this order.
  Announce("Activated", output->activated_goals());
  Announce("Completed", output->completed_goals());
  return advancement;
}

}  // namespace velkara::graphs

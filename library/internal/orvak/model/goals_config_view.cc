/*
 * Wraps the request's goal protos in GoalView values: all of them in list order, the first of a
 * given name, or the goals of a list of names.
 */
#include "library/internal/orvak/model/goals_config_view.h"

#include "library/common/logging.h"

namespace velkara::library {

std::vector<GoalView> GoalsConfigView::GetGoals() const {
  std::vector<GoalView> views;
  views.reserve(goals_.size());
  for (const auto& goal : goals_) views.emplace_back(goal);
  return views;
}

std::optional<GoalView> GoalsConfigView::FindGoalByName(const std::string& name) const {
  for (const auto& goal : goals_) {
    if (goal.name() == name) return GoalView(goal);
  }
  return std::nullopt;
}

std::vector<GoalView> GoalsConfigView::FetchAdditionalGoals(
    const GoalNameSet& skip, const std::vector<std::string>& names) const {
  std::vector<GoalView> views;
  for (const std::string& name : names) {
    // The skip test comes before the lookup, so a skipped name is never looked up or logged, even
    // when no goal has it.
    if (skip.contains(name)) continue;
    std::optional<GoalView> goal = FindGoalByName(name);
    if (goal.has_value()) {
      views.push_back(*goal);
    } else {
      LOG(WARNING) << "Warning: Goal '" << name << "' not found in goals_";
    }
  }
  return views;
}

}  // namespace velkara::library

#ifndef VELKARA_LIBRARY_INTERNAL_ORVAK_MODEL_GOALS_CONFIG_VIEW_H_
#define VELKARA_LIBRARY_INTERNAL_ORVAK_MODEL_GOALS_CONFIG_VIEW_H_

// A read-only view of the goals of one state-machine request, in list order, which is their
// priority order. Valid while the request is alive and unchanged.
//
// Example:
//   GoalsConfigView goals(input.goals_for_evaluation());
//   std::optional<GoalView> goal = goals.FindGoalByName("greet");
//
// Thread-safety: all methods are const and may run on any thread.

#include <optional>
#include <string>
#include <vector>

#include "ai/velkara/orvak/goals_model.pb.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "library/internal/orvak/model/evaluation_result.h"
#include "library/internal/orvak/model/goal_view.h"

namespace velkara::library {

class GoalsConfigView {
 public:
  using Goals = google::protobuf::RepeatedPtrField<ai::velkara::orvak::GoalForEvaluation>;

  explicit GoalsConfigView(const Goals& goals) : goals_(goals) {}

  // One view per goal, in list order.
  std::vector<GoalView> GetGoals() const;
  // The first goal of that name, by a linear scan.
  std::optional<GoalView> FindGoalByName(const std::string& name) const;
  // The goals of `names` in that order, passing over names in `skip`; a name without a goal is
  // logged and passed over, a name given twice gives two views.
  std::vector<GoalView> FetchAdditionalGoals(const GoalNameSet& skip,
                                             const std::vector<std::string>& names) const;

 private:
  const Goals& goals_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_INTERNAL_ORVAK_MODEL_GOALS_CONFIG_VIEW_H_

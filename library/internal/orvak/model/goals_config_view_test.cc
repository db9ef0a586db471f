/*
 * Checks the GoalsConfigView lookups on a list that holds the name 'a' twice.
 */
#include "library/internal/orvak/model/goals_config_view.h"

#include <string>
#include <vector>

#include "ai/velkara/orvak/processing.pb.h"
#include "gtest/gtest.h"
#include "library/internal/orvak/text_proto_for_testing.h"

namespace velkara::library {
namespace {

using ::velkara::testing::FromText;
using ::velkara::testing::GoalNames;

TEST(GoalsConfigViewTest, LooksUpGoalsInListOrder) {
  const auto input = FromText<ai::velkara::orvak::Input>(
      "goals_for_evaluation { name: 'a' motivation: 'first' }"
      "goals_for_evaluation { name: 'b' }"
      "goals_for_evaluation { name: 'a' motivation: 'second' }");
  const GoalsConfigView goals(input.goals_for_evaluation());
  EXPECT_EQ(GoalNames(goals.GetGoals()), (std::vector<std::string>{"a", "b", "a"}));
  // With two goals named 'a', the lookup returns the earlier one.
  EXPECT_EQ(goals.FindGoalByName("a")->GetProtoGoal().motivation(), "first");
  EXPECT_FALSE(goals.FindGoalByName("c").has_value());
  // Trace: 'b' is skipped both times, 'missing' is logged and dropped, and each 'a' yields the
  // first 'a' again.
  EXPECT_EQ(GoalNames(goals.FetchAdditionalGoals({"b"}, {"b", "missing", "a", "b", "a"})),
            (std::vector<std::string>{"a", "a"}));
  // 'a' is skipped and 'nowhere' has no goal, so nothing is returned.
  EXPECT_TRUE(goals.FetchAdditionalGoals({"a"}, {"a", "nowhere"}).empty());
}

}  // namespace
}  // namespace velkara::library

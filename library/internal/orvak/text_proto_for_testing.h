#ifndef VELKARA_LIBRARY_INTERNAL_ORVAK_TEXT_PROTO_FOR_TESTING_H_
#define VELKARA_LIBRARY_INTERNAL_ORVAK_TEXT_PROTO_FOR_TESTING_H_

// Goal-model messages written as protobuf text in tests, and goal names to compare.
//
// Example:
//   const auto goal = FromText<ai::velkara::orvak::GoalForEvaluation>("name: 'greet'");

#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "library/internal/orvak/model/goal_view.h"

namespace velkara::testing {

// Parses `text` into a new `T`; fails the test if it does not parse.
template <typename T>
T FromText(const std::string& text) {
  T message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// The names of `goals`, in order.
inline std::vector<std::string> GoalNames(const std::vector<library::GoalView>& goals) {
  std::vector<std::string> names;
  for (const library::GoalView& goal : goals) names.push_back(goal.GetProtoGoal().name());
  return names;
}

}  // namespace velkara::testing

#endif  // VELKARA_LIBRARY_INTERNAL_ORVAK_TEXT_PROTO_FOR_TESTING_H_

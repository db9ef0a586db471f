/*
 * Tests that what `DebugInfoWrapper` records comes out of `ToProto` as expected. An empty trace
 * still sets every stage's completion and activation. Each of the six add methods fills its own
 * stage and selection, and its log entry carries the matching evaluation type and stage. The
 * per-stage sets drop repeated (goal, reason) pairs while the log keeps every call. Warnings come
 * out distinct and sorted, the state-update record can be set and cleared, and two conversions are
 * equal. Each test builds its own wrapper, so no state is shared between them.
 */
#include "library/internal/orvak/debug_info_wrapper.h"

#include <functional>
#include <string>

#include "gmock/gmock.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "protos/wire_test_util.h"

namespace velkara::library {
namespace {

using ::ai::velkara::orvak::DebugInfo;
using ::testing::ElementsAre;
using ::velkara::testing::Bytes;
using ::velkara::testing::Serialize;

// Protobuf serialization writes a set submessage even when it is empty and omits an unset one. So
// the exact bytes, together with the `has_` checks, show that all six selection infos are set on
// an empty trace.
TEST(DebugInfoWrapperTest, EmptyTraceStillSetsEveryStageAndSelection) {
  const DebugInfo debug_info = DebugInfoWrapper().ToProto();
  for (const auto* step :
       {&debug_info.rule_based_prediction_step(), &debug_info.ai_based_prediction_step(),
        &debug_info.merge_prediction_step()}) {
    EXPECT_TRUE(step->has_completion());
    EXPECT_TRUE(step->has_activation());
  }
  EXPECT_FALSE(debug_info.has_state_update_prediction());
  // Fields 2 to 4, each holding fields 1 and 2 of length 0.
  EXPECT_EQ(Serialize(debug_info), Bytes({0x12, 0x04, 0x0A, 0x00, 0x12, 0x00,  //
                                          0x1A, 0x04, 0x0A, 0x00, 0x12, 0x00,  //
                                          0x22, 0x04, 0x0A, 0x00, 0x12, 0x00}));
}

// Table-driven. Each case pairs an add method, called through a member pointer, with the
// evaluation type and stage its log entry must carry.
TEST(DebugInfoWrapperTest, EachOperationRecordsItsStageAndType) {
  using Add = void (DebugInfoWrapper::*)(bool, const std::string&, const std::string&);
  struct Case {
    Add add;
    DebugInfo::EvaluationType type;
    DebugInfo::PredictionStageType stage;
    // Picks the one selection info that the case's add method should fill out of the converted
    // message, so a single loop body checks all six stage and type combinations.
    std::function<const ai::velkara::orvak::DebugInfo_GoalSelectionInfo&(const DebugInfo&)> info;
  };
  const Case kCases[] = {
      {&DebugInfoWrapper::AddRuleBasedCompletionGoal, DebugInfo::EVALUATION_TYPE_COMPLETION,
       DebugInfo::PREDICTION_STAGE_TYPE_RULE_BASED,
       [](const DebugInfo& d) -> const auto& {return d.rule_based_prediction_step().completion();
}
}  // namespace
, {&DebugInfoWrapper::AddRuleBasedActivationGoal, DebugInfo::EVALUATION_TYPE_ACTIVATION,
   DebugInfo::PREDICTION_STAGE_TYPE_RULE_BASED,
   [](const DebugInfo& d) -> const auto& {return d.rule_based_prediction_step().activation();
}  // namespace velkara::library
}
, {&DebugInfoWrapper::AddAIBasedCompletionGoal, DebugInfo::EVALUATION_TYPE_COMPLETION,
   DebugInfo::PREDICTION_STAGE_TYPE_AI_BASED,
   [](const DebugInfo& d) -> const auto& {return d.ai_based_prediction_step().completion();
}
}
, {&DebugInfoWrapper::AddAIBasedActivationGoal, DebugInfo::EVALUATION_TYPE_ACTIVATION,
   DebugInfo::PREDICTION_STAGE_TYPE_AI_BASED,
   [](const DebugInfo& d) -> const auto& {return d.ai_based_prediction_step().activation();
}
}
, {&DebugInfoWrapper::AddMergeCompletionGoal, DebugInfo::EVALUATION_TYPE_COMPLETION,
   DebugInfo::PREDICTION_STAGE_TYPE_MERGE,
   [](const DebugInfo& d) -> const auto& {return d.merge_prediction_step().completion();
}
}
, {&DebugInfoWrapper::AddMergeActivationGoal, DebugInfo::EVALUATION_TYPE_ACTIVATION,
   DebugInfo::PREDICTION_STAGE_TYPE_MERGE,
   [](const DebugInfo& d) -> const auto& {return d.merge_prediction_step().activation();
}
}
,
}
;
// A fresh wrapper per case makes the log hold exactly the two calls below: a selected "g" with a
// reason and a filtered "h" with an empty one.
for (const Case& c : kCases) {
  SCOPED_TRACE(DebugInfo::PredictionStageType_Name(c.stage) + " " +
               DebugInfo::EvaluationType_Name(c.type));
  DebugInfoWrapper trace;
  (trace.*c.add)(true, "g", "why");
  (trace.*c.add)(false, "h", "");
  const DebugInfo debug_info = trace.ToProto();
  const auto& info = c.info(debug_info);
  // An empty reason is still recorded, as the pair ("h", "") in the filtered set.
  ASSERT_EQ(info.selected_goals_size(), 1);
  EXPECT_EQ(info.selected_goals(0).goal_name(), "g");
  EXPECT_EQ(info.selected_goals(0).reason(), "why");
  ASSERT_EQ(info.filtered_goals_size(), 1);
  EXPECT_EQ(info.filtered_goals(0).goal_name(), "h");
  // The log keeps call order, so entry 0 is the selected "g" and entry 1 the filtered "h".
  ASSERT_EQ(debug_info.goal_prediction_log_size(), 2);
  const auto& log = debug_info.goal_prediction_log(0);
  EXPECT_EQ(log.goal_name(), "g");
  EXPECT_EQ(log.evaluation_type(), c.type);
  EXPECT_EQ(log.prediction_stage_type(), c.stage);
  EXPECT_EQ(log.selection_outcome(), DebugInfo::SELECTION_OUTCOME_SELECTED);
  EXPECT_EQ(log.text(), "why");
  EXPECT_EQ(debug_info.goal_prediction_log(1).selection_outcome(),
            DebugInfo::SELECTION_OUTCOME_FILTERED);
}
}

// Traced: the two identical filtered ("g", "r") calls collapse to one pair, and ("g", "other")
// differs in reason, giving 2 filtered pairs. The selected ("g", "r") goes to the separate
// selected set, giving 1 selected. The log keeps all 4 calls.
TEST(DebugInfoWrapperTest, SetsKeepPairsOnceWhileTheLogKeepsRepeats) {
  DebugInfoWrapper trace;
  trace.AddRuleBasedCompletionGoal(false, "g", "r");
  trace.AddRuleBasedCompletionGoal(false, "g", "r");
  trace.AddRuleBasedCompletionGoal(false, "g", "other");
  trace.AddRuleBasedCompletionGoal(true, "g", "r");
  const DebugInfo debug_info = trace.ToProto();
  const auto& completion = debug_info.rule_based_prediction_step().completion();
  EXPECT_EQ(completion.filtered_goals_size(), 2);
  EXPECT_EQ(completion.selected_goals_size(), 1);
  EXPECT_EQ(debug_info.goal_prediction_log_size(), 4);
  // Entry 2 is the third call, which shows the log keeps insertion order and repeats.
  EXPECT_EQ(debug_info.goal_prediction_log(2).text(), "other");
}

// "B" added before "A" and added twice still comes out as "A", "B" because the warnings are held
// in a btree_set.
TEST(DebugInfoWrapperTest, WarningsAreDistinctAndSorted) {
  DebugInfoWrapper trace;
  trace.AddWarning("B");
  trace.AddWarning("A");
  trace.AddWarning("B");
  const DebugInfo debug_info = trace.ToProto();
  EXPECT_THAT(debug_info.warnings(), ElementsAre("A", "B"));
}

// Passing `std::nullopt` after a record must clear it, not leave the earlier one in place.
TEST(DebugInfoWrapperTest, PredictionIsCopiedAndCanBeCleared) {
  DebugInfoWrapper trace;
  ai::velkara::orvak::DebugInfo_StateUpdatePrediction prediction;
  prediction.mutable_model_output()->set_text_response("answer");
  trace.SetStateUpdatePrediction(prediction);
  EXPECT_EQ(trace.ToProto().state_update_prediction().model_output().text_response(), "answer");
  trace.SetStateUpdatePrediction(std::nullopt);
  EXPECT_FALSE(trace.ToProto().has_state_update_prediction());
}

// The selection sets are hash sets, whose iteration order is unspecified.
// `MessageDifferencer::Equals` compares repeated fields in order, so this checks that two
// conversions of one wrapper still agree. The loop puts 10 selected (even i) and 10 filtered (odd
// i) goals in the AI-based activation stage.
TEST(DebugInfoWrapperTest, ConvertingTwiceGivesEqualMessages) {
  DebugInfoWrapper trace;
  for (int i = 0; i < 20; ++i) {
    trace.AddAIBasedActivationGoal(i % 2 == 0, "g" + std::to_string(i), "r");
  }
  trace.AddWarning("w");
  const DebugInfo first = trace.ToProto();
  const DebugInfo second = trace.ToProto();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(first, second));
  EXPECT_EQ(first.goal_prediction_log_size(), 20);
}

}  // namespace
}  // namespace velkara::library

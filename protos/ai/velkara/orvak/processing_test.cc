/*
 * Checks the wire form and schema rules of the orvak processing messages: empty messages encode to
 * nothing, fields come out in field-number order, a reserved field is kept as unknown data, and
 * default values and map entries encode in a fixed way. Its last tests read descriptors to confirm
 * that the two service-provider enums match and that deprecation flags and JSON names are set as
 * expected.
 */
#include <string>

#include "ai/velkara/orvak/processing.pb.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"
#include "protos/wire_test_util.h"

namespace ai::velkara::orvak {
namespace {

using ::velkara::testing::Bytes;
using ::velkara::testing::Parse;
using ::velkara::testing::Serialize;

TEST(ProcessingSchemaTest, EmptyRequestAndResultEncodeToNothing) {
  EXPECT_EQ(Input().ByteSizeLong(), 0u);
  EXPECT_EQ(Serialize(Input()), "");
  EXPECT_EQ(Output().ByteSizeLong(), 0u);
  EXPECT_EQ(Serialize(Output()), "");
}

// Fields are set in the order 4, 3, 1, but the bytes hold completed_goals (tag 0x0A, field 1),
// then an empty belief_state (0x1A 0x00, field 3), then current_goals (0x22, field 4);
// mutable_belief_state alone is enough to mark the sub-message present.
TEST(ProcessingSchemaTest, OutputIsWrittenInNumberOrder) {
  Output output;
  output.add_current_goals("c");
  output.mutable_belief_state();
  output.add_completed_goals("a");
  EXPECT_EQ(Serialize(output), Bytes({0x0A, 0x01, 'a', 0x1A, 0x00, 0x22, 0x01, 'c'}));
}

// Field 1 is reserved: a peer's field 1 is kept outside the schema and written after it.
TEST(ProcessingSchemaTest, ReservedInputFieldIsKeptAndWrittenBack) {
  // The bytes 0x08 0x07 are field 1 as a varint with value 7, and 0x12 0x00 is an empty field 2.
  // The unknown field is written back after the known fields, so the output order differs from the
  // input.
  const Input input = Parse<Input>(Bytes({0x08, 0x07, 0x12, 0x00}));
  EXPECT_TRUE(input.has_interaction_context());
  EXPECT_EQ(Serialize(input), Bytes({0x12, 0x00, 0x08, 0x07}));
}

TEST(ProcessingSchemaTest, UnsetModelConfigReadsAsTheDefaults) {
  Input input;
  EXPECT_FALSE(input.has_model_config());
  EXPECT_EQ(input.model_config().response_version(), ModelConfig::RESPONSE_VERSION_V1);
  EXPECT_EQ(input.model_config().prompt_template(), "");
  // V1 is the enum's zero value, so the sub-message is present (0x2A 0x00, field 5) but empty; V2
  // adds 0x20 0x01, which is field 4 holding value 1.
  input.mutable_model_config()->set_response_version(ModelConfig::RESPONSE_VERSION_V1);
  EXPECT_EQ(Serialize(input), Bytes({0x2A, 0x00}));
  input.mutable_model_config()->set_response_version(ModelConfig::RESPONSE_VERSION_V2);
  EXPECT_EQ(Serialize(input), Bytes({0x2A, 0x02, 0x20, 0x01}));
}

TEST(ProcessingSchemaTest, MapEntriesCarryKeyAndValueEvenWhenEmpty) {
  BeliefState belief;
  (*belief.mutable_values())[""];
  EXPECT_EQ(Serialize(belief), Bytes({0x0A, 0x04, 0x0A, 0x00, 0x12, 0x00}));
  (*belief.mutable_variables())["x"].set_bool_value(true);
  EXPECT_EQ(Serialize(belief), Bytes({0x0A, 0x04, 0x0A, 0x00, 0x12, 0x00,  // values
                                      0x12, 0x07, 0x0A, 0x01, 'x', 0x12, 0x02, 0x20, 0x01}));
}

// Providers cross from the request's enum to the debug record's by value name, so the two enums
// must list the same names with the same numbers.
TEST(ProcessingSchemaTest, TheTwoServiceProviderEnumsAreIdentical) {
  // The enums are compared position by position on both name and number, so the same names in a
  // different order fail the test.
  const google::protobuf::EnumDescriptor* config = ModelConfig_ServiceProvider_descriptor();
  const google::protobuf::EnumDescriptor* debug =
      DebugInfo_StateUpdatePrediction_ServiceProvider_descriptor();
  ASSERT_EQ(config->value_count(), 6);
  ASSERT_EQ(debug->value_count(), config->value_count());
  for (int i = 0; i < config->value_count(); ++i) {
    SCOPED_TRACE(config->value(i)->name());
    EXPECT_EQ(debug->value(i)->name(), config->value(i)->name());
    EXPECT_EQ(debug->value(i)->number(), config->value(i)->number());
  }
  EXPECT_EQ(ModelConfig_ServiceProvider_Name(ModelConfig::SERVICE_PROVIDER_VELKARA),
            "SERVICE_PROVIDER_VELKARA");
  DebugInfo_StateUpdatePrediction_ServiceProvider parsed;
  ASSERT_TRUE(
      DebugInfo_StateUpdatePrediction_ServiceProvider_Parse("SERVICE_PROVIDER_VELKARA", &parsed));
  EXPECT_EQ(parsed, 2);
  ASSERT_TRUE(
      DebugInfo_StateUpdatePrediction_ServiceProvider_Parse("SERVICE_PROVIDER_MISTRAL", &parsed));
  EXPECT_EQ(parsed, 4);
  // A name that neither enum declares is rejected.
  EXPECT_FALSE(
      DebugInfo_StateUpdatePrediction_ServiceProvider_Parse("SERVICE_PROVIDER_OTHER", &parsed));
}

TEST(DebugInfoSchemaTest, ZeroEnumsAndZeroTimeAreNotWritten) {
  DebugInfo_GoalPredictionLog log;
  log.set_goal_name("g");
  EXPECT_EQ(Serialize(log), Bytes({0x0A, 0x01, 'g'}));
  // selection_outcome is field 4, and FILTERED has the number 2.
  log.set_selection_outcome(DebugInfo::SELECTION_OUTCOME_FILTERED);
  EXPECT_EQ(Serialize(log), Bytes({0x0A, 0x01, 'g', 0x20, 0x02}));
  DebugInfo_StateUpdatePrediction_ModelOutput output;
  // An explicit zero is still not written, so only reasoning (field 3) remains in the output.
  output.set_execution_time_ms(0);
  output.set_reasoning("r");
  EXPECT_EQ(Serialize(output), Bytes({0x1A, 0x01, 'r'}));
}

TEST(DebugInfoSchemaTest, DeprecatedRecordFieldsStillExist) {
  const auto* descriptor = DebugInfo_StateUpdatePrediction::descriptor();
  EXPECT_TRUE(descriptor->FindFieldByName("model_id")->options().deprecated());
  EXPECT_TRUE(descriptor->FindFieldByName("model_input")->options().deprecated());
  EXPECT_FALSE(descriptor->FindFieldByName("model_output")->options().deprecated());
  // Input field 4 carries the JSON name goalsForEvaluation.
  EXPECT_EQ(Input::descriptor()->FindFieldByNumber(4)->json_name(), "goalsForEvaluation");
}

}  // namespace
}  // namespace ai::velkara::orvak

/*
 * Pins the protobuf wire encoding of TextGenerationConfig. Scalars holding zero are left out, and
 * negative zero and negative int32 keep their standard encodings. Fields are written in
 * field-number order, and each map entry carries both its key and its value. MergeFrom appends
 * repeated fields and overwrites map keys, and JSON names are lowerCamelCase, with field 8 marked
 * deprecated. Serialize, Parse and Bytes come from a shared wire test helper.
 */
#include <cmath>
#include <string>

#include "ai/velkara/brakon_pb/model_config.pb.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"
#include "protos/wire_test_util.h"

namespace ai::velkara::brakon_pb {
namespace {

using ::velkara::testing::Bytes;
using ::velkara::testing::Parse;
using ::velkara::testing::Serialize;

TEST(TextGenerationConfigSchemaTest, AllZeroConfigEncodesToNothing) {
  TextGenerationConfig config;
  // Setting these implicit-presence fields to their defaults is the same as never setting them.
  config.set_temperature(0.0f);
  config.set_do_sample(false);
  config.set_max_new_tokens(0);
  EXPECT_EQ(config.ByteSizeLong(), 0u);
  EXPECT_EQ(Serialize(config), "");
}

TEST(TextGenerationConfigSchemaTest, NegativeZeroFloatIsWrittenWithItsSignBit) {
  TextGenerationConfig config;
  // -0.0f compares equal to 0.0f yet is still written, because proto3 checks floats for the
  // default by bit pattern. signbit confirms the sign survives parsing.
  config.set_temperature(-0.0f);
  EXPECT_EQ(Serialize(config), Bytes({0x25, 0x00, 0x00, 0x00, 0x80}));
  EXPECT_TRUE(std::signbit(Parse<TextGenerationConfig>(Serialize(config)).temperature()));
}

TEST(TextGenerationConfigSchemaTest, NegativeInt32IsATenByteVarint) {
  TextGenerationConfig config;
  // Negative int32 values are sign-extended to 64 bits before varint encoding, so -1 takes ten
  // bytes after the tag.
  config.set_max_new_tokens(-1);
  EXPECT_EQ(Serialize(config),
            Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  EXPECT_EQ(Parse<TextGenerationConfig>(Serialize(config)).max_new_tokens(), -1);
}

// Fields go out in number order, the bias map last and each entry with both its key and a zero
// value.
TEST(TextGenerationConfigSchemaTest, FieldsInNumberOrderAndBiasEntriesComplete) {
  // Entries are inserted b before a, yet a is written first. The zero-valued b entry still writes
  // its value.
  TextGenerationConfig config;
  (*config.mutable_logits_bias())["b"] = 0;
  (*config.mutable_logits_bias())["a"] = 2;
  config.set_frequency_penalty(1.0f);
  config.add_stop_sequences("s");
  config.set_max_new_tokens(3);
  EXPECT_EQ(Serialize(config), Bytes({0x08, 0x03,                                   // 1
                                      0x3A, 0x01, 's',                              // 7
                                      0x6D, 0x00, 0x00, 0x80, 0x3F,                 // 13
                                      0x72, 0x05, 0x0A, 0x01, 'a',  0x10, 0x02,     // 14
                                      0x72, 0x05, 0x0A, 0x01, 'b',  0x10, 0x00}));  // 14
}

TEST(TextGenerationConfigSchemaTest, MergeAppendsStopsAndReplacesBiasEntries) {
  TextGenerationConfig to;
  to.add_stop_sequences("x");
  (*to.mutable_logits_bias())["k"] = 1;
  to.set_top_p(0.5f);
  TextGenerationConfig from;
  from.add_stop_sequences("y");
  (*from.mutable_logits_bias())["k"] = 7;
  from.set_max_prompt_length(9);
  // Appends the repeated stop sequences and overwrites the entry with the same key. top_p is kept
  // because from holds zero there, while the nonzero max_prompt_length is copied.
  to.MergeFrom(from);
  EXPECT_EQ(to.stop_sequences_size(), 2);
  EXPECT_EQ(to.logits_bias().at("k"), 7);
  EXPECT_EQ(to.top_p(), 0.5f);
  EXPECT_EQ(to.max_prompt_length(), 9);
}

TEST(TextGenerationConfigSchemaTest, JsonNamesAreLowerCamelCase) {
  const auto* descriptor = TextGenerationConfig::descriptor();
  EXPECT_EQ(descriptor->FindFieldByNumber(1)->json_name(), "maxNewTokens");
  EXPECT_EQ(descriptor->FindFieldByNumber(10)->json_name(), "streamingFirstTokenTimeoutSeconds");
  EXPECT_TRUE(descriptor->FindFieldByNumber(8)->options().deprecated());
}

}  // namespace
}  // namespace ai::velkara::brakon_pb

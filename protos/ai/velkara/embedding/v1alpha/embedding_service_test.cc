/*
 * Pins the wire encoding of the embedding service messages. A oneof member is written even when it
 * holds an empty string, which keeps it apart from an unset oneof. An empty model and the
 * unspecified provider are omitted. Repeated inputs are written in insertion order, before the
 * model. Float values are packed little-endian but parse in either packed or one-per-tag form, and
 * an enum number the schema does not declare is kept and written back.
 */
#include <string>

#include "ai/velkara/embedding/v1alpha/embedding_service.pb.h"
#include "gtest/gtest.h"
#include "protos/wire_test_util.h"

namespace ai::velkara::embedding::v1alpha {
namespace {

using ::velkara::testing::Bytes;
using ::velkara::testing::Parse;
using ::velkara::testing::Serialize;

TEST(EmbeddingServiceSchemaTest, InputOneofKeepsAnEmptyTextApartFromNothing) {
  EmbedRequest::Input with_empty_text;
  // The explicit empty text sets the oneof case, and that alone makes the field appear with length
  // zero.
  with_empty_text.set_text("");
  EXPECT_EQ(Serialize(with_empty_text), Bytes({0x0A, 0x00}));
  EXPECT_EQ(Parse<EmbedRequest_Input>(Bytes({0x0A, 0x00})).input_oneof_case(),
            EmbedRequest_Input::kText);

  EmbedRequest_Input unset;
  EXPECT_EQ(Serialize(unset), "");
  EXPECT_EQ(Parse<EmbedRequest_Input>("").input_oneof_case(),
            EmbedRequest_Input::INPUT_ONEOF_NOT_SET);

  with_empty_text.clear_input_oneof();
  EXPECT_EQ(with_empty_text.input_oneof_case(), EmbedRequest_Input::INPUT_ONEOF_NOT_SET);
}

TEST(EmbeddingServiceSchemaTest, RequiredFieldsHoldingDefaultsAreNotWritten) {
  ModelId model;
  model.set_model("");
  // Though the test calls them required, these fields behave as implicit presence and are dropped
  // while holding their defaults.
  model.set_service_provider(SERVICE_PROVIDER_UNSPECIFIED);
  EXPECT_EQ(Serialize(model), "");

  model.set_model("m");
  model.set_service_provider(SERVICE_PROVIDER_VELKARA);
  EXPECT_EQ(Serialize(model), Bytes({0x0A, 0x01, 'm', 0x10, 0x01}));
}

TEST(EmbeddingServiceSchemaTest, RequestWritesInputsInOrderThenModel) {
  EmbedRequest request;
  request.add_inputs()->set_text("a");
  request.add_inputs()->set_text("b");
  request.mutable_model()->set_model("m");
  EXPECT_EQ(Serialize(request), Bytes({0x0A, 0x03, 0x0A, 0x01, 'a', 0x0A, 0x03, 0x0A, 0x01, 'b',
                                       0x12, 0x03, 0x0A, 0x01, 'm'}));
}

TEST(EmbeddingServiceSchemaTest, ValuesArePackedLittleEndianFloats) {
  Embedding embedding;
  EXPECT_EQ(Serialize(embedding), "");
  for (float v : {1.0f, -2.0f, 0.5f}) embedding.add_values(v);
  EXPECT_EQ(Serialize(embedding), Bytes({0x0A, 0x0C, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0,
                                         0x00, 0x00, 0x00, 0x3F}));
}

TEST(EmbeddingServiceSchemaTest, ValuesParseWhetherPackedOrOnePerTag) {
  // Both encodings hold the same two floats. Protobuf parsers accept unpacked elements for a
  // packed repeated field.
  const std::string packed = Bytes({0x0A, 0x08, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0});
  const std::string unpacked = Bytes({0x0D, 0x00, 0x00, 0x80, 0x3F, 0x0D, 0x00, 0x00, 0x00, 0xC0});
  for (const std::string& bytes : {packed, unpacked}) {
    const Embedding embedding = Parse<Embedding>(bytes);
    ASSERT_EQ(embedding.values_size(), 2);
    EXPECT_EQ(embedding.values(0), 1.0f);
    EXPECT_EQ(embedding.values(1), -2.0f);
  }
}

TEST(EmbeddingServiceSchemaTest, UndeclaredProviderNumberSurvivesARoundTrip) {
  // proto3 enums are open, so an unrecognised number stays in the field itself and is serialized
  // again unchanged.
  const ModelId model = Parse<ModelId>(Bytes({0x10, 0x07}));
  EXPECT_EQ(static_cast<int>(model.service_provider()), 7);
  EXPECT_EQ(Serialize(model), Bytes({0x10, 0x07}));
}

}  // namespace
}  // namespace ai::velkara::embedding::v1alpha

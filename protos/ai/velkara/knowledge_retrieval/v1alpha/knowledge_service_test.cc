/*
 * Pins the wire behaviour of the knowledge retrieval messages. Repeated names are written before
 * the search query, and nothing is written for an unset parent. A submessage touched through its
 * mutable accessor is written even when empty; one never touched is not. Bytes under a field
 * number the schema does not declare are kept as unknown fields and written back after the known
 * ones. The template runs the same oneof checks over both operation types.
 */
#include <string>

#include "ai/velkara/knowledge_retrieval/v1alpha/knowledge_service.pb.h"
#include "gtest/gtest.h"
#include "protos/wire_test_util.h"

namespace ai::velkara::knowledge_retrieval::v1alpha {
namespace {

using ::velkara::testing::Bytes;
using ::velkara::testing::Parse;
using ::velkara::testing::Serialize;

TEST(KnowledgeServiceSchemaTest, FindRequestWritesNamesThenQueryAndNoParent) {
  FindRequest request;
  request.add_knowledge("knowledge/a");
  request.add_knowledge("knowledge/b");
  request.mutable_search_query()->set_text_query("q");
  const std::string a = "knowledge/a";
  const std::string b = "knowledge/b";
  EXPECT_EQ(Serialize(request), Bytes({0x12, 0x0B}) + a + Bytes({0x12, 0x0B}) + b +
                                    Bytes({0x22, 0x03, 0x0A, 0x01, 'q'}));
}

TEST(KnowledgeServiceSchemaTest, PresentEmptySubmessagesAreWrittenAbsentOnesAreNot) {
  FindRequest find;
  EXPECT_EQ(Serialize(find), "");
  // Calling the mutable accessor alone marks the query as present.
  find.mutable_search_query();
  EXPECT_EQ(Serialize(find), Bytes({0x22, 0x00}));

  UpdateKnowledgeRequest update;
  update.mutable_update_mask();
  EXPECT_EQ(Serialize(update), Bytes({0x12, 0x00}));
  // The paths keep their insertion order across a round trip.
  for (const char* path : {"name", "records", "language"})
    update.mutable_update_mask()->add_paths(path);
  const UpdateKnowledgeRequest parsed = Parse<UpdateKnowledgeRequest>(Serialize(update));
  ASSERT_EQ(parsed.update_mask().paths_size(), 3);
  EXPECT_EQ(parsed.update_mask().paths(0), "name");
  EXPECT_EQ(parsed.update_mask().paths(1), "records");
  EXPECT_EQ(parsed.update_mask().paths(2), "language");
}

TEST(KnowledgeServiceSchemaTest, ReservedNumberIsKeptAsUnknownAndWrittenBack) {
  // Field 3 as a string "x", then a declared field after it.
  const std::string knowledge_bytes = Bytes({0x1A, 0x01, 'x', 0x20, 0x01});
  const Knowledge knowledge = Parse<Knowledge>(knowledge_bytes);
  // The declared field after the unknown one still parses to EN_US, and nothing else is filled in.
  EXPECT_EQ(knowledge.language(), language_codes::EN_US);
  EXPECT_EQ(knowledge.name(), "");
  EXPECT_EQ(knowledge.records_size(), 0);
  EXPECT_FALSE(knowledge.GetReflection()->GetUnknownFields(knowledge).empty());
  EXPECT_EQ(Serialize(knowledge), Bytes({0x20, 0x01, 0x1A, 0x01, 'x'}));

  // FindRequest likewise keeps a single unknown field and reproduces it byte for byte.
  const FindRequest find = Parse<FindRequest>(Bytes({0x18, 0x05}));
  EXPECT_EQ(find.GetReflection()->GetUnknownFields(find).field_count(), 1);
  EXPECT_EQ(Serialize(find), Bytes({0x18, 0x05}));
}

TEST(KnowledgeServiceSchemaTest, LanguageIsWrittenOnlyWhenSpecified) {
  Knowledge knowledge;
  // The unspecified language is the enum's zero default, so it is omitted.
  knowledge.set_language(language_codes::LANGUAGE_CODE_UNSPECIFIED);
  EXPECT_EQ(Serialize(knowledge), "");
  knowledge.set_language(language_codes::EN_US);
  EXPECT_EQ(Serialize(knowledge), Bytes({0x20, 0x01}));
}

template <typename Operation>
void ExpectOperationMirrorsLongRunningOperation() {
  Operation operation;
  // done set to false is the default and is omitted, so only the empty metadata is written.
  operation.set_done(false);
  operation.mutable_metadata();
  EXPECT_EQ(Serialize(operation), Bytes({0x12, 0x00}));

  // error and response belong to one result oneof: setting response clears error, and touching
  // error again clears response.
  operation.mutable_error()->set_code(5);
  EXPECT_EQ(operation.result_case(), Operation::kError);
  operation.mutable_response()->set_name("n");
  EXPECT_EQ(operation.result_case(), Operation::kResponse);
  EXPECT_FALSE(operation.has_error());
  EXPECT_EQ(Serialize(operation), Bytes({0x12, 0x00, 0x2A, 0x03, 0x0A, 0x01, 'n'}));

  operation.mutable_error();
  EXPECT_FALSE(operation.has_response());
  operation.clear_result();
  EXPECT_EQ(operation.result_case(), Operation::RESULT_NOT_SET);
}

TEST(KnowledgeServiceSchemaTest, OperationsHoldAtMostOneResult) {
  ExpectOperationMirrorsLongRunningOperation<CreateKnowledgeOperation>();
  ExpectOperationMirrorsLongRunningOperation<UpdateKnowledgeOperation>();
}

}  // namespace
}  // namespace ai::velkara::knowledge_retrieval::v1alpha

// The knowledge node on the remote knowledge client over a loopback knowledge service, and on local
// knowledge over the remote embedder.
#include "graphs/builtin/nodes/knowledge_node.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "graphs/builtin/nodes/primitive_services_for_testing.h"
#include "gtest/gtest.h"
#include "library/primitives/knowledge/local/local_knowledge.h"

namespace velkara::graphs {
namespace {

namespace knowledge_v1alpha = ::velkara::testing::knowledge_v1alpha;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class KnowledgeNodeTest : public velkara::testing::PrimitiveServicesTest {
 protected:
  // Only the collections vary between tests; the report and error settings keep their defaults.
  static KnowledgeExecutionConfig Config(std::vector<std::string> ids) {
    KnowledgeExecutionConfig config;
    config.knowledge_ids = std::move(ids);
    return config;
  }

  // Uses the untyped vector overload, so the typed base takes input 0 as the utterance and input 1
  // as the speaker.
  static absl::StatusOr<std::shared_ptr<BaseData>> Ask(const Node& node, const std::string& input0,
                                                       const std::string& input1) {
    return node.Process({std::make_shared<Text>(input0), std::make_shared<Text>(input1)});
  }
};

TEST_F(KnowledgeNodeTest, TheUtteranceIsTheQueryAndTheOrderOfInputsMatters) {
  knowledge_v1alpha::FindResponse found;
  found.add_records()->set_text("The inn is north.");
  found.add_records()->set_text("It opens at dusk.");
  // Every find call gets these two records, whatever the query.
  knowledge_.find_knowledge.SetDefault({.responses = {found}});
  std::shared_ptr<KnowledgeNode> node = KnowledgeNode::Create(
      "knowledge", KnowledgeClient(), Config({"knowledge/town", "knowledge/inn"}));

  absl::StatusOr<std::shared_ptr<BaseData>> records = Ask(*node, "Where is the inn?", "Bob");
  ASSERT_TRUE(records.ok()) << records.status();
  EXPECT_THAT(std::dynamic_pointer_cast<KnowledgeRecords>(*records)->records(),
              ElementsAre("The inn is north.", "It opens at dusk."));
  // Swapped, the speaker's name is searched for.
  ASSERT_TRUE(Ask(*node, "Bob", "Where is the inn?").ok());

  // One find call per node call; the first request of each carries input 0 as its text query and
  // the configured ids in their order.
  const auto calls = knowledge_.find_knowledge.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].requests.at(0).search_query().text_query(), "Where is the inn?");
  EXPECT_THAT(calls[0].requests.at(0).knowledge(), ElementsAre("knowledge/town", "knowledge/inn"));
  EXPECT_EQ(calls[1].requests.at(0).search_query().text_query(), "Bob");
}

TEST_F(KnowledgeNodeTest, EmptyIdsArePassedOnForTheClientToJudge) {
  // The remote client refuses them itself; local knowledge finds nothing in no collection.
  EXPECT_EQ(
      Ask(*KnowledgeNode::Create("knowledge", KnowledgeClient(), Config({})), "Hi", "Bob").status(),
      absl::InvalidArgumentError("Knowledge IDs must not be empty!"));
  // The remote client refuses empty ids before contacting the service, so the service records no
  // call.
  EXPECT_EQ(knowledge_.find_knowledge.call_count(), 0u);

  // Local knowledge over the test embedder, with no collections at creation.
  absl::StatusOr<std::unique_ptr<library::LocalKnowledge>> local =
      library::LocalKnowledge::Create(Embedder(), {}, {});
  ASSERT_TRUE(local.ok()) << local.status();
  std::shared_ptr<const KnowledgeInterface> shared = *std::move(local);
  ASSERT_TRUE(shared->CompileKnowledge("knowledge/inn", {"The inn is north."}).ok());
  absl::StatusOr<std::shared_ptr<BaseData>> none =
      Ask(*KnowledgeNode::Create("knowledge", shared, Config({})), "Where is the inn?", "Bob");
  ASSERT_TRUE(none.ok()) << none.status();
  // With no ids no collection is searched, so nothing is found even though "knowledge/inn" holds a
  // record.
  EXPECT_THAT(std::dynamic_pointer_cast<KnowledgeRecords>(*none)->records(), IsEmpty());
  absl::StatusOr<std::shared_ptr<BaseData>> found =
      Ask(*KnowledgeNode::Create("knowledge", shared, Config({"knowledge/inn"})), "Where?", "Bob");
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_THAT(std::dynamic_pointer_cast<KnowledgeRecords>(*found)->records(),
              ElementsAre("The inn is north."));
  // The last text embedded is the query, so the utterance, not the speaker, is what is searched.
  EXPECT_EQ(EmbeddedTexts().back(), "Where?");
}

TEST_F(KnowledgeNodeTest, TheClientsFailureIsTheResultVerbatim) {
  knowledge_.find_knowledge.SetDefault(
      {.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "knowledge service down")});
  std::shared_ptr<const KnowledgeInterface> client = KnowledgeClient();
  const std::vector<std::string> ids = {"knowledge/inn"};
  const std::vector<Event> events = {AgentSpeech{"Bob", "Where?"}};
  // The client's own status for the same ids and event; the node must return exactly this.
  const absl::Status direct =
      client->GetKnowledge({.knowledge_ids = ids, .events = events}).status();
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(Ask(*KnowledgeNode::Create("knowledge", client, Config(ids)), "Where?", "Bob").status(),
            direct);
}

TEST_F(KnowledgeNodeTest, RefusesOtherInputs) {
  std::shared_ptr<KnowledgeNode> node =
      KnowledgeNode::Create("knowledge", KnowledgeClient(), Config({"knowledge/inn"}));
  // One input where two are needed is refused by the typed base before the node's `Process` runs.
  EXPECT_EQ(node->Process({std::make_shared<Text>("Where?")}).status(),
            absl::InvalidArgumentError(
                "Input type mismatch or missing required input for node: knowledge"));
  // The typed overload with a null speaker reaches the node's own null check.
  EXPECT_EQ(node->Process(std::make_shared<Text>("Where?"), nullptr).status(),
            absl::InvalidArgumentError("Null input for node: knowledge"));
}

TEST(KnowledgeNodeDeathTest, ANullClientStopsTheProcess) {
  // The threadsafe style re-runs the test in a fresh child process for the death check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(KnowledgeNode::Create("knowledge", nullptr, KnowledgeExecutionConfig{}),
               "knowledge_client");
}

}  // namespace
}  // namespace velkara::graphs

// `KnowledgeV1Client::Create`'s TLS channel against a loopback TLS server whose self-signed
// certificate is made by the test and trusted as gRPC's default root certificates; the factory's
// remote path is this one.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/os_utils.h"
#include "library/primitives/knowledge/knowledge_factory.h"
#include "tests/fakes/deterministic_embedder.h"
#include "tests/fakes/fake_knowledge_service.h"
#include "tests/fakes/tls_loopback_server.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

TEST(KnowledgeV1ClientTlsTest, CreateSpeaksTlsToTheConfiguredEndpoint) {
  testing::FakeKnowledgeService knowledge;
  testing::FakeKnowledgeOperationsService operations;
  ai::velkara::knowledge_retrieval::v1alpha::FindResponse found;
  found.add_records()->set_text("over tls");
  knowledge.find_knowledge.Enqueue({.responses = {found}});

  absl::StatusOr<std::unique_ptr<testing::TlsLoopbackServer>> server =
      testing::TlsLoopbackServer::Create(
          {&knowledge, &operations},
          std::filesystem::path(::testing::TempDir()) / "knowledge_v1_client_tls_test");
  ASSERT_TRUE(server.ok()) << server.status();
  (*server)->TrustAsDefaultRoots();
  SetEnvVar(env::kVelkaraEndpoint, (*server)->target());

  // A remote configuration ignores the embedder, given or not.
  absl::StatusOr<std::unique_ptr<KnowledgeInterface>> client =
      KnowledgeFactory().CreateKnowledge(std::make_shared<testing::DeterministicEmbedder>(),
                                         RemoteKnowledgeConfig{.api_key = "tls-key"});
  ASSERT_TRUE(client.ok()) << client.status();
  const std::vector<std::string> ids = {"knowledge/faq"};
  const std::vector<Event> events = {Event{AgentSpeech{"player", "hello"}}};
  absl::StatusOr<std::vector<std::string>> texts =
      (*client)->GetKnowledge({.knowledge_ids = ids, .events = events});
  ASSERT_TRUE(texts.ok()) << texts.status();
  EXPECT_THAT(*texts, ElementsAre("over tls"));
  EXPECT_THAT(knowledge.find_knowledge.calls().at(0).Metadata("authorization"),
              Optional(std::string("Basic tls-key")));
}

}  // namespace
}  // namespace velkara::library

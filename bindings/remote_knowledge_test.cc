// Remote knowledge through the C interface, against the fake knowledge service on 127.0.0.1 over
// TLS. gRPC reads its trusted roots once per process: this binary is that process.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "bindings/host_for_testing.h"
#include "bindings/velkara.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/os_utils.h"
#include "library/primitives/events/event.h"
#include "tests/fakes/fake_knowledge_service.h"
#include "tests/fakes/tls_loopback_server.h"

namespace velkara::bindings {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// Drives one find through the C exports. The queued response must come back as the text list, and
// the config's key must reach the service as Basic authorization. A removal with a malformed ID
// must return its `INVALID_ARGUMENT` text.
TEST(RemoteKnowledgeTest, GetsFromTheServiceAndPassesItsRefusalsThrough) {
  testing::FakeKnowledgeService knowledge;
  testing::FakeKnowledgeOperationsService operations;
  testing::knowledge_v1alpha::FindResponse found;
  found.add_records()->set_text("The pass is closed in winter.");
  // One queued response answers the single find call this test makes.
  knowledge.find_knowledge.Enqueue({.responses = {found}});
  auto server = testing::TlsLoopbackServer::Create(
      {&knowledge, &operations},
      std::filesystem::path(::testing::TempDir()) / "bindings_remote_knowledge_test");
  ASSERT_TRUE(server.ok()) << server.status();
  (*server)->TrustAsDefaultRoots();
  // Set before the factory builds the client, pointing it at the loopback server's target.
  library::SetEnvVar(library::env::kVelkaraEndpoint, (*server)->target());

  void* factory = velkara_KnowledgeFactory_new();
  void* config = velkara_RemoteKnowledgeConfig_new();
  velkara_RemoteKnowledgeConfig_api_key_set(config, "remote-key");
  // No embedder: the remote alternative does not use one.
  void* no_embedder = velkara_optional_TextEmbedderInterface_new();
  // The status-or box is checked, its client is taken out as a handle of its own, and the box is
  // then deleted while the client stays usable.
  void* box =
      velkara_KnowledgeFactory_CreateKnowledge_std_optional_Sl_std_shared_ptr_Sl_velkara_TextEmbedderInterface_SS_const_Sg__Sg__rcvelkara_RemoteKnowledgeConfig(
          factory, no_embedder, config);
  ASSERT_TRUE(velkara_StatusOr_KnowledgeInterface_ok(box))
      << TakeText(velkara_Status_ToString(velkara_StatusOr_KnowledgeInterface_status(box)));
  void* client = velkara_StatusOr_KnowledgeInterface_value(box);
  velkara_StatusOr_KnowledgeInterface_delete(box);

  std::vector<std::string> ids = {"knowledge/lore"};
  std::vector<Event> events = {Event{AgentSpeech{"player", "Is the pass open?"}}};
  void* texts = velkara_KnowledgeInterface_GetKnowledge(client, &ids, &events);
  // The export returns a heap `StatusOr` of strings, read in place here and freed by its delete
  // export once checked.
  const auto& got = *static_cast<absl::StatusOr<std::vector<std::string>>*>(texts);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_THAT(*got, ElementsAre("The pass is closed in winter."));
  velkara_StatusOr_vector_string_delete(texts);
  EXPECT_THAT(knowledge.find_knowledge.calls().at(0).Metadata("authorization"),
              Optional(std::string("Basic remote-key")));

  // The ID lacks the `knowledge/` prefix, so the returned status is a refusal, compared through
  // its text.
  void* removed = velkara_KnowledgeInterface_RemoveKnowledge(client, "lore");
  EXPECT_EQ(TakeText(velkara_Status_ToString(removed)),
            "INVALID_ARGUMENT: Invalid knowledge ID format. Knowledge ID must start with "
            "'knowledge/'!");
  velkara_Status_delete(removed);

  // Each handle the test made is freed through its matching delete export.
  velkara_KnowledgeInterface_delete(client);
  velkara_optional_TextEmbedderInterface_delete(no_embedder);
  velkara_RemoteKnowledgeConfig_delete(config);
  velkara_KnowledgeFactory_delete(factory);
}

}  // namespace
}  // namespace velkara::bindings

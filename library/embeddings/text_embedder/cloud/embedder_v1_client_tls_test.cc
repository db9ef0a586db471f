// `EmbedderV1Client::Create`'s TLS channel against a loopback TLS server whose self-signed
// "localhost" certificate is made by the test and trusted as gRPC's default root certificates.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/os_utils.h"
#include "library/embeddings/text_embedder/cloud/embedder_v1_client.h"
#include "tests/fakes/fake_embedding_service.h"
#include "tests/fakes/tls_loopback_server.h"

namespace velkara {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// The endpoint is put in the environment and the server's certificate is trusted before `Create`
// runs. So the client built from the configured endpoint has to complete a real TLS handshake with
// the loopback server before it can send its one text.
TEST(EmbedderV1ClientTlsTest, CreateSpeaksTlsToTheConfiguredEndpoint) {
  testing::FakeEmbeddingService service;
  ai::velkara::embedding::v1alpha::EmbedResponse response;
  response.add_embeddings()->add_values(0.5f);
  // One queued answer holding a single embedding of the one value 0.5, which is the exact vector
  // the call is expected to return.
  service.embed.Enqueue({.responses = {response}});

  absl::StatusOr<std::unique_ptr<testing::TlsLoopbackServer>> server =
      testing::TlsLoopbackServer::Create(
          {&service}, std::filesystem::path(::testing::TempDir()) / "embedder_v1_client_tls_test");
  ASSERT_TRUE(server.ok()) << server.status();
  (*server)->TrustAsDefaultRoots();
  library::SetEnvVar(library::env::kVelkaraEndpoint, (*server)->target());
  absl::StatusOr<std::unique_ptr<EmbedderV1Client>> client =
      EmbedderV1Client::Create("model-x", "velkara", "tls-key");
  ASSERT_TRUE(client.ok()) << client.status();
  absl::StatusOr<std::vector<float>> vector = (*client)->Embed("over tls");
  ASSERT_TRUE(vector.ok()) << vector.status();
  EXPECT_THAT(*vector, ElementsAre(0.5f));
  // The service recorded one Embed call. The key "tls-key" given to `Create` must reach it through
  // the TLS connection as the "Basic tls-key" authorization header.
  EXPECT_THAT(service.embed.calls().at(0).Metadata("authorization"),
              Optional(std::string("Basic tls-key")));
}

}  // namespace
}  // namespace velkara

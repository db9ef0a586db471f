/*
 * Tests the client against a fake embedding service served on a loopback server. Each test queues
 * scripted answers on `service_.embed`, builds clients whose stubs use channels to that server,
 * and then checks the calls the fake recorded. The tests cover request contents and the
 * authorisation header, refusals before anything is sent, the provider's letter-case rules, a
 * wrong embedding count, service errors, a missed deadline, and the argument checks of `Create`.
 */
#include "library/embeddings/text_embedder/cloud/embedder_v1_client.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/fakes/fake_embedding_service.h"
#include "tests/fakes/loopback_server.h"

namespace velkara {
namespace {

namespace embedding = ::ai::velkara::embedding::v1alpha;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::StartsWith;

// One embedding per vector, in the given order.
embedding::EmbedResponse Answer(const std::vector<std::vector<float>>& vectors) {
  embedding::EmbedResponse response;
  for (const auto& vector : vectors) {
    response.add_embeddings()->mutable_values()->Add(vector.begin(), vector.end());
  }
  return response;
}

class EmbedderV1ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An `ASSERT` in `SetUp` stops the test when the server cannot start.
    absl::StatusOr<std::unique_ptr<testing::LoopbackServer>> server =
        testing::LoopbackServer::Create({&service_});
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
  }

  std::unique_ptr<EmbedderV1Client> Client(const std::string& provider = "velkara") {
    // Uses the constructor instead of `Create`, so the stub talks to the loopback server; every
    // client has model "model-x" and key "key-1".
    return std::make_unique<EmbedderV1Client>(
        embedding::EmbeddingService::NewStub(server_->NewChannel()), "model-x", provider, "key-1");
  }

  // Declared before `server_`, so it is destroyed after the server that serves it.
  testing::FakeEmbeddingService service_;
  std::unique_ptr<testing::LoopbackServer> server_;
};

TEST_F(EmbedderV1ClientTest, SendsOneRequestWithKeyModelAndTextsInOrder) {
  service_.embed.Enqueue({.responses = {Answer({{1, 2}, {3, 4}, {5, 6}})}});
  auto client = Client();
  absl::StatusOr<std::vector<std::vector<float>>> vectors = client->EmbedBatch({"a", "bb", "ccc"});
  ASSERT_TRUE(vectors.ok()) << vectors.status();
  EXPECT_THAT(*vectors, ElementsAre(ElementsAre(1, 2), ElementsAre(3, 4), ElementsAre(5, 6)));
  ASSERT_EQ(service_.embed.call_count(), 1u);
  const auto call = service_.embed.calls()[0];
  // The API key arrives as "Basic " plus the key in the "authorization" metadata.
  EXPECT_THAT(call.Metadata("authorization"), Optional(std::string("Basic key-1")));
  const embedding::EmbedRequest& request = call.requests.at(0);
  ASSERT_EQ(request.inputs_size(), 3);
  EXPECT_EQ(request.inputs(0).text(), "a");
  EXPECT_EQ(request.inputs(2).text(), "ccc");
  EXPECT_EQ(request.model().model(), "model-x");
  EXPECT_EQ(request.model().service_provider(), embedding::SERVICE_PROVIDER_VELKARA);
  EXPECT_EQ(client->model_properties().model_id, "model-x");
  EXPECT_THAT(client->model_properties().supported_devices, IsEmpty());
}

TEST_F(EmbedderV1ClientTest, EmptyTextIsRefusedBeforeAnythingIsSent) {
  // Also before the provider is looked at.
  for (const std::string provider : {"velkara", "other"}) {
    // The empty text comes last, after two valid ones. With "other", the provider error would
    // otherwise be returned, so the text check must come first.
    EXPECT_EQ(Client(provider)->EmbedBatch({"fine", "also fine", ""}).status(),
              absl::InvalidArgumentError("Text is empty!"))
        << provider;
  }
  EXPECT_EQ(service_.embed.call_count(), 0u);
}

TEST_F(EmbedderV1ClientTest, ProviderIsVelkaraInAnyCase) {
  struct Case {
    std::string provider;
    bool accepted;
  };
  // A trailing space and the bare word "unspecified" are both rejected.
  const Case kCases[] = {{"VELKARA", true}, {"Velkara", true},   {"velkara", true},
                         {"Other", false},  {"velkara ", false}, {"unspecified", false}};
  for (const Case& c : kCases) {
    // An answer is queued for every case, but only accepted providers make a call and take one.
    service_.embed.Enqueue({.responses = {Answer({{1}})}});
    absl::StatusOr<std::vector<float>> vector = Client(c.provider)->Embed("t");
    if (c.accepted) {
      EXPECT_TRUE(vector.ok()) << c.provider << ": " << vector.status();
    } else {
      EXPECT_EQ(vector.status(),
                absl::InvalidArgumentError("Unsupported service provider: " + c.provider + "."));
      // Every call fails alike, and nothing is sent.
      EXPECT_EQ(Client(c.provider)->EmbedBatch({"x", "y"}).status(), vector.status());
    }
  }
  // Only the three accepted cases reached the service.
  EXPECT_EQ(service_.embed.call_count(), 3u);
}

TEST_F(EmbedderV1ClientTest, WrongNumberOfEmbeddings) {
  // Two vectors answer three texts.
  service_.embed.Enqueue({.responses = {Answer({{1}, {2}})}});
  EXPECT_EQ(Client()->EmbedBatch({"a", "b", "c"}).status(),
            absl::InternalError("Unexpected number of embeddings: 2 (expected 3)."));
}

TEST_F(EmbedderV1ClientTest, ServiceErrorIsInternalWithItsMessage) {
  // The UNAUTHENTICATED code is not kept; only the message is.
  service_.embed.Enqueue({.status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad key")});
  EXPECT_EQ(Client()->Embed("a").status(), absl::InternalError("gRPC call failed: bad key"));
  // The client stays usable.
  service_.embed.Enqueue({.responses = {Answer({{7}})}});
  // An answer queued after the error is served normally.
  absl::StatusOr<std::vector<float>> vector = Client()->Embed("a");
  ASSERT_TRUE(vector.ok()) << vector.status();
  EXPECT_THAT(*vector, ElementsAre(7));
}

TEST_F(EmbedderV1ClientTest, MissedDeadlineIsInternal) {
  // The fake never answers, so only the client's 5-second deadline ends the call, and this test
  // takes about that long.
  service_.embed.Enqueue({.delay = absl::InfiniteDuration()});
  absl::StatusOr<std::vector<float>> vector = Client()->Embed("slow");
  EXPECT_EQ(vector.status().code(), absl::StatusCode::kInternal);
  // The rest of the message comes from gRPC, so only the prefix is checked.
  EXPECT_THAT(std::string(vector.status().message()), StartsWith("gRPC call failed: "));
}

TEST(EmbedderV1ClientCreateTest, ArgumentsAreCheckedInOrder) {
  struct Case {
    std::string model, provider, key, message;
  };
  // The last case has only the model missing, which shows that it is reported whatever the other
  // arguments are.
  const Case kCases[] = {
      {"", "", "", "Model ID must not be empty!"},
      {"m", "", "", "Service provider must not be empty!"},
      {"m", "p", "", "Velkara API key must not be empty!"},
      {"", "p", "k", "Model ID must not be empty!"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(EmbedderV1Client::Create(c.model, c.provider, c.key).status(),
              absl::InvalidArgumentError(c.message));
  }
  // Any provider passes creation; it is checked at each call.
  EXPECT_TRUE(EmbedderV1Client::Create("m", "someone", "k").ok());
}

}  // namespace
}  // namespace velkara

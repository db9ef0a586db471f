// The contract every text embedder keeps, run over the remote embedder (on a loopback service),
// the local one (on llama.cpp with a tiny BERT model) and the deterministic stand-in of tests.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/backends/llamacpp/inference_server/llama_inference_impl.h"
#include "library/embeddings/text_embedder/cloud/embedder_v1_client.h"
#include "library/embeddings/text_embedder/local/embedder_inference_client.h"
#include "library/orchestration/inference_server_impl.h"
#include "tests/fakes/deterministic_embedder.h"
#include "tests/fakes/fake_embedding_service.h"
#include "tests/fakes/loopback_server.h"
#include "tools/tiny_models/tiny_llm.h"

namespace velkara {
namespace {

using ::testing::FloatNear;
using ::testing::IsEmpty;
using ::testing::Pointwise;
using ::testing::SizeIs;

// Vectors that differ per text, for services that answer what they are told to.
const testing::DeterministicEmbedder kReference(4);

// Runs `EmbedderV1Client` against a fake service on a loopback server. The fake answers only what
// `Prepare` queued, built from `kReference`, so vectors differ per text; `backend_calls` counts
// the Embed calls the service received.
class RemoteHarness {
 public:
  RemoteHarness() {
    server_ = *testing::LoopbackServer::Create({&service_});
    embedder_ = std::make_unique<EmbedderV1Client>(
        ai::velkara::embedding::v1alpha::EmbeddingService::NewStub(server_->NewChannel()), "m",
        "velkara", "k");
  }
  const TextEmbedderInterface& embedder() const { return *embedder_; }
  int backend_calls() const { return static_cast<int>(service_.embed.call_count()); }
  // The service's answer to the next call.
  void Prepare(const std::vector<std::string>& texts) {
    // One response carries one `kReference` vector per text, in text order, queued for the next
    // call; tests prepare before every call they make.
    ai::velkara::embedding::v1alpha::EmbedResponse response;
    for (const auto& text : texts) {
      const std::vector<float> vector = kReference.Derived(text);
      response.add_embeddings()->mutable_values()->Add(vector.begin(), vector.end());
    }
    service_.embed.Enqueue({.responses = {response}});
  }

 private:
  testing::FakeEmbeddingService service_;
  std::unique_ptr<testing::LoopbackServer> server_;
  std::unique_ptr<EmbedderV1Client> embedder_;
};

// Counts the tasks that reach the real server.
class CountingServer : public library::Server {
 public:
  // Counts each `RegisterTask` call, then passes it on to the wrapped server unchanged, as are
  // interrupts and shutdown.
  explicit CountingServer(std::unique_ptr<library::Server> server) : server_(std::move(server)) {}
  absl::StatusOr<int> RegisterTask(library::AnyServerTask task) override {
    ++registrations;
    return server_->RegisterTask(std::move(task));
  }
  absl::StatusOr<int> InterruptTask(int task_id) override {
    return server_->InterruptTask(task_id);
  }
  absl::Status Shutdown(bool wait) override { return server_->Shutdown(wait); }

  // Read by `LocalHarness::backend_calls` to tell whether a call reached the server at all.
  std::atomic<int> registrations{0};

 private:
  const std::unique_ptr<library::Server> server_;
};

// Generates a tiny embedding model, serves it with three slots on CPU and puts `CountingServer`
// between the client and that server. The model computes vectors itself, so `Prepare` does
// nothing. Setup failures are recorded with EXPECT_TRUE and the harness still goes on.
class LocalHarness {
 public:
  LocalHarness() {
    const std::string path =
        (std::filesystem::path(::testing::TempDir()) / "contract_embedding.gguf").string();
    velkara::testing::TinyLlmOptions options;
    options.kind = velkara::testing::TinyLlmKind::kEmbedding;
    EXPECT_TRUE(velkara::testing::MakeTinyLlm(path, options).ok());
    auto backend =
        library::LlamaInferenceImpl<library::EmbeddingTask>::Create(path, DeviceType::kCPU, 3);
    EXPECT_TRUE(backend.ok()) << backend.status();
    auto server = library::InferenceServerImpl<library::EmbeddingTask>::Create(std::move(*backend));
    EXPECT_TRUE(server.ok());
    server_ = std::make_shared<CountingServer>(std::move(*server));
    embedder_ = *library::EmbedderInferenceClient::Create(server_);
  }
  const TextEmbedderInterface& embedder() const { return *embedder_; }
  int backend_calls() const { return server_->registrations.load(); }
  void Prepare(const std::vector<std::string>&) {}

 private:
  std::shared_ptr<CountingServer> server_;
  std::unique_ptr<library::EmbedderInferenceClient> embedder_;
};

// The test fake; the texts it records stand for backend calls.
class DeterministicHarness {
 public:
  const TextEmbedderInterface& embedder() const { return embedder_; }
  // The texts that reached it (it counts empty calls as calls, though they compute nothing).
  int backend_calls() const { return static_cast<int>(embedder_.texts().size()); }
  void Prepare(const std::vector<std::string>&) {}

 private:
  testing::DeterministicEmbedder embedder_{4};
};

// Each test gets a fresh harness, so queued answers and counters never carry over between tests.
template <typename Harness>
class TextEmbedderContractTest : public ::testing::Test {
 protected:
  Harness harness_;
};

using Harnesses = ::testing::Types<RemoteHarness, LocalHarness, DeterministicHarness>;
TYPED_TEST_SUITE(TextEmbedderContractTest, Harnesses);

// An empty batch must give an empty result without touching any backend: no RPC, no server task,
// no recorded text.
TYPED_TEST(TextEmbedderContractTest, EmptyBatchReachesNoBackend) {
  absl::StatusOr<std::vector<std::vector<float>>> vectors =
      this->harness_.embedder().EmbedBatch({});
  ASSERT_TRUE(vectors.ok()) << vectors.status();
  EXPECT_THAT(*vectors, IsEmpty());
  EXPECT_EQ(this->harness_.backend_calls(), 0);
}

// The first two batch vectors must differ, which rejects an embedder returning one vector for
// every text. Each batch vector must match embedding that text alone within 1e-4. For the remote
// harness the batch and each single call get their own prepared answer.
TYPED_TEST(TextEmbedderContractTest, OneVectorPerTextInTextOrder) {
  const std::vector<std::string> texts = {"alpha beta", "gamma", "delta epsilon zeta"};
  this->harness_.Prepare(texts);
  absl::StatusOr<std::vector<std::vector<float>>> batch =
      this->harness_.embedder().EmbedBatch(texts);
  ASSERT_TRUE(batch.ok()) << batch.status();
  ASSERT_THAT(*batch, SizeIs(texts.size()));
  EXPECT_NE((*batch)[0], (*batch)[1]);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    this->harness_.Prepare({texts[i]});
    absl::StatusOr<std::vector<float>> alone = this->harness_.embedder().Embed(texts[i]);
    ASSERT_TRUE(alone.ok()) << alone.status();
    EXPECT_THAT((*batch)[i], Pointwise(FloatNear(1e-4), *alone)) << texts[i];
  }
}

// `Embed` and a one-text `EmbedBatch` of the same text must agree within 1e-5. Each call is
// prepared separately because the remote fake needs a queued answer per call.
TYPED_TEST(TextEmbedderContractTest, EmbedIsTheOneTextBatch) {
  this->harness_.Prepare({"hello"});
  absl::StatusOr<std::vector<float>> single = this->harness_.embedder().Embed("hello");
  this->harness_.Prepare({"hello"});
  absl::StatusOr<std::vector<std::vector<float>>> batch =
      this->harness_.embedder().EmbedBatch({"hello"});
  ASSERT_TRUE(single.ok()) << single.status();
  ASSERT_TRUE(batch.ok()) << batch.status();
  ASSERT_THAT(*batch, SizeIs(1));
  EXPECT_THAT(batch->front(), Pointwise(FloatNear(1e-5), *single));
}

}  // namespace
}  // namespace velkara

#ifndef VELKARA_GRAPHS_BUILTIN_NODES_PRIMITIVE_SERVICES_FOR_TESTING_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_PRIMITIVE_SERVICES_FOR_TESTING_H_

// The remote services behind the primitives of the knowledge, intent, safety, memory and goal
// nodes, for their tests: the embedding and knowledge services on one loopback gRPC server, with
// the real remote embedder and knowledge client over it, and the LLM service on a loopback HTTP
// server (`llm_server_`, which the remote LLM clients reach for the test's duration). The embedding
// service answers every call with the vector last given to `EmbedAs`, so scores are exact, and
// records the texts it was asked for. Link velkara_test_fakes, velkara_test_http_server,
// velkara_llm and velkara_common.

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "library/common/os_utils.h"
#include "library/embeddings/text_embedder/cloud/embedder_v1_client.h"
#include "library/llm/cloud/velkara_llm_protocol.h"
#include "library/llm/llm_factory.h"
#include "library/primitives/knowledge/chunker.h"
#include "library/primitives/knowledge/cloud/knowledge_v1_client.h"
#include "library/primitives/knowledge/documents_factory.h"
#include "tests/fakes/fake_embedding_service.h"
#include "tests/fakes/fake_knowledge_service.h"
#include "tests/fakes/loopback_http_server.h"
#include "tests/fakes/loopback_server.h"

namespace velkara::testing {

class PrimitiveServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    absl::StatusOr<std::unique_ptr<LoopbackServer>> server =
        LoopbackServer::Create({&embedding_, &knowledge_, &operations_});
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = *std::move(server);
    EmbedAs({1.0f, 0.0f});
    absl::StatusOr<std::unique_ptr<LoopbackHttpServer>> http = LoopbackHttpServer::Create();
    ASSERT_TRUE(http.ok()) << http.status();
    llm_server_ = *std::move(http);
    saved_llm_endpoint_ = library::GetEnvVar(library::kVelkaraHttpEndpointVariable);
    library::SetEnvVar(library::kVelkaraHttpEndpointVariable, llm_server_->url());
  }

  void TearDown() override {
    if (saved_llm_endpoint_.has_value()) {
      library::SetEnvVar(library::kVelkaraHttpEndpointVariable, *saved_llm_endpoint_);
    } else {
      unsetenv(library::kVelkaraHttpEndpointVariable);
    }
  }

  // The factory's remote LLM client, which posts to `llm_server_`.
  static std::shared_ptr<const LLMInterface> RemoteLLM() {
    RemoteLLMConfig config;
    config.provider = "velkara";
    config.model_name = "m";
    config.api_key = "k";
    absl::StatusOr<std::unique_ptr<LLMInterface>> llm = LLMFactory().CreateLLM(config);
    EXPECT_TRUE(llm.ok()) << llm.status();
    return llm.ok() ? std::shared_ptr<const LLMInterface>(*std::move(llm)) : nullptr;
  }

  // The text of the prompt of every LLM request so far: a completion's prompt, or a chat's message
  // contents joined by line feeds.
  std::vector<std::string> LlmPrompts() const {
    std::vector<std::string> prompts;
    for (const RecordedHttpRequest& request : llm_server_->requests()) {
      const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
      std::string prompt;
      if (body.contains("prompt")) {
        prompt = body["prompt"].value("text", "");
      } else if (body.contains("messages")) {
        for (const auto& message : body["messages"]) prompt += message.value("content", "") + "\n";
      }
      prompts.push_back(prompt);
    }
    return prompts;
  }

  // Every later embedding call answers `vector` for each of its texts (one text per call here).
  void EmbedAs(const std::vector<float>& vector) {
    ai::velkara::embedding::v1alpha::EmbedResponse response;
    response.add_embeddings()->mutable_values()->Add(vector.begin(), vector.end());
    embedding_.embed.SetDefault({.responses = {response}});
  }

  // Every later embedding call fails with `status`.
  void FailEmbeddings(grpc::Status status) { embedding_.embed.SetDefault({.status = status}); }

  // The texts of every embedding call so far, in order.
  std::vector<std::string> EmbeddedTexts() const {
    std::vector<std::string> texts;
    for (const auto& call : embedding_.embed.calls()) {
      for (const auto& request : call.requests) {
        for (const auto& input : request.inputs()) texts.push_back(input.text());
      }
    }
    return texts;
  }

  std::shared_ptr<const TextEmbedderInterface> Embedder() const {
    return std::make_shared<EmbedderV1Client>(
        ai::velkara::embedding::v1alpha::EmbeddingService::NewStub(server_->NewChannel()),
        "embedder", "velkara", "key");
  }

  std::shared_ptr<const KnowledgeInterface> KnowledgeClient() const {
    absl::StatusOr<std::unique_ptr<library::DocumentChunker>> chunker =
        library::DocumentChunker::Create();
    EXPECT_TRUE(chunker.ok()) << chunker.status();
    if (!chunker.ok()) return nullptr;
    std::shared_ptr<grpc::Channel> channel = server_->NewChannel();
    return std::make_shared<library::KnowledgeV1Client>(
        library::KnowledgeV1Client::KnowledgeService::NewStub(channel),
        library::KnowledgeV1Client::Operations::NewStub(channel), *std::move(chunker),
        std::make_unique<library::DocumentsFactory>(), KnowledgeCompileConfig{}, "key");
  }

  FakeEmbeddingService embedding_;
  FakeKnowledgeService knowledge_;
  FakeKnowledgeOperationsService operations_;
  std::unique_ptr<LoopbackServer> server_;
  std::unique_ptr<LoopbackHttpServer> llm_server_;

 private:
  std::optional<std::string> saved_llm_endpoint_;
};

}  // namespace velkara::testing

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_PRIMITIVE_SERVICES_FOR_TESTING_H_

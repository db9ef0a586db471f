#ifndef VELKARA_TESTS_FAKES_FAKE_EMBEDDING_SERVICE_H_
#define VELKARA_TESTS_FAKES_FAKE_EMBEDDING_SERVICE_H_

// A scriptable stand-in for the remote embedding service, served by a `LoopbackServer`.
//
// Example:
//   FakeEmbeddingService service;
//   service.embed.Enqueue({.responses = {response}});
//
// Thread safety: thread-safe, as its `ScriptedMethod`s are.

#include "ai/velkara/embedding/v1alpha/embedding_service.grpc.pb.h"
#include "tests/fakes/scripted_method.h"

namespace velkara::testing {

class FakeEmbeddingService final
    : public ai::velkara::embedding::v1alpha::EmbeddingService::Service {
 public:
  using EmbedRequest = ai::velkara::embedding::v1alpha::EmbedRequest;
  using EmbedResponse = ai::velkara::embedding::v1alpha::EmbedResponse;

  grpc::Status Embed(grpc::ServerContext* context, const EmbedRequest* request,
                     EmbedResponse* response) override {
    return embed.HandleUnary(context, *request, response);
  }

  ScriptedMethod<EmbedRequest, EmbedResponse> embed;
};

}  // namespace velkara::testing

#endif  // VELKARA_TESTS_FAKES_FAKE_EMBEDDING_SERVICE_H_

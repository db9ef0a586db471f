/*
 * Each KnowledgeService and Operations RPC is forwarded to its own ScriptedMethod member. A test
 * scripts answers by enqueueing on that member and reads back the requests it received through the
 * same member. Every override passes the server context, the dereferenced request and the response
 * slot to HandleUnary, and the status it returns becomes the RPC's status. Create and update
 * answer with a long-running Operation whose name a client then polls through the separate
 * operations fake. The two classes share no state, so a test scripts the Operation returned by an
 * update and its later polls on each side separately.
 */
#ifndef VELKARA_TESTS_FAKES_FAKE_KNOWLEDGE_SERVICE_H_
#define VELKARA_TESTS_FAKES_FAKE_KNOWLEDGE_SERVICE_H_

// Scriptable stand-ins for the remote knowledge service and its operations service; the remote
// knowledge client reaches both over one channel, so a test serves both from one `LoopbackServer`.
//
// Example:
//   FakeKnowledgeService knowledge;
//   FakeKnowledgeOperationsService operations;
//   auto server = LoopbackServer::Create({&knowledge, &operations});
//   knowledge.find_knowledge.Enqueue({.responses = {found}});
//
// Thread safety: thread-safe, as their `ScriptedMethod`s are.

#include "ai/velkara/knowledge_retrieval/v1alpha/knowledge_service.grpc.pb.h"
#include "ai/velkara/knowledge_retrieval/v1alpha/operations_service.grpc.pb.h"
#include "google/longrunning/operations.pb.h"
#include "google/protobuf/empty.pb.h"
#include "tests/fakes/scripted_method.h"

namespace velkara::testing {

namespace knowledge_v1alpha = ::ai::velkara::knowledge_retrieval::v1alpha;

class FakeKnowledgeService final : public knowledge_v1alpha::KnowledgeService::Service {
 public:
  using Operation = google::longrunning::Operation;

  // Answers with whatever Operation the next script entry holds; the fake starts no work and polls
  // nothing, so any later progress has to be scripted on the operations service.
  grpc::Status CreateKnowledge(grpc::ServerContext* context,
                               const knowledge_v1alpha::CreateKnowledgeRequest* request,
                               Operation* response) override {
    return create_knowledge.HandleUnary(context, *request, response);
  }
  grpc::Status UpdateKnowledge(grpc::ServerContext* context,
                               const knowledge_v1alpha::UpdateKnowledgeRequest* request,
                               Operation* response) override {
    return update_knowledge.HandleUnary(context, *request, response);
  }
  grpc::Status ListKnowledge(grpc::ServerContext* context,
                             const knowledge_v1alpha::ListKnowledgeRequest* request,
                             knowledge_v1alpha::ListKnowledgeResponse* response) override {
    return list_knowledge.HandleUnary(context, *request, response);
  }
  // The reply type is Empty, so a script entry here can only choose the status or a delay; an
  // unscripted call gets the default empty answer with OK.
  grpc::Status DeleteKnowledge(grpc::ServerContext* context,
                               const knowledge_v1alpha::DeleteKnowledgeRequest* request,
                               google::protobuf::Empty* response) override {
    return delete_knowledge.HandleUnary(context, *request, response);
  }
  grpc::Status GetKnowledge(grpc::ServerContext* context,
                            const knowledge_v1alpha::GetKnowledgeRequest* request,
                            knowledge_v1alpha::Knowledge* response) override {
    return get_knowledge.HandleUnary(context, *request, response);
  }
  grpc::Status FindKnowledge(grpc::ServerContext* context,
                             const knowledge_v1alpha::FindRequest* request,
                             knowledge_v1alpha::FindResponse* response) override {
    return find_knowledge.HandleUnary(context, *request, response);
  }

  // Public so tests can enqueue answers and inspect recorded calls directly; one member per RPC
  // keeps each method's queue and call log independent of the others.
  ScriptedMethod<knowledge_v1alpha::CreateKnowledgeRequest, Operation> create_knowledge;
  ScriptedMethod<knowledge_v1alpha::UpdateKnowledgeRequest, Operation> update_knowledge;
  ScriptedMethod<knowledge_v1alpha::ListKnowledgeRequest, knowledge_v1alpha::ListKnowledgeResponse>
      list_knowledge;
  ScriptedMethod<knowledge_v1alpha::DeleteKnowledgeRequest, google::protobuf::Empty>
      delete_knowledge;
  ScriptedMethod<knowledge_v1alpha::GetKnowledgeRequest, knowledge_v1alpha::Knowledge>
      get_knowledge;
  ScriptedMethod<knowledge_v1alpha::FindRequest, knowledge_v1alpha::FindResponse> find_knowledge;
};

// Registered on the same server as the knowledge fake so one channel reaches both, matching how
// the client polls operations it got from create or update.
class FakeKnowledgeOperationsService final : public knowledge_v1alpha::Operations::Service {
 public:
  grpc::Status GetOperation(grpc::ServerContext* context,
                            const google::longrunning::GetOperationRequest* request,
                            google::longrunning::Operation* response) override {
    return get_operation.HandleUnary(context, *request, response);
  }

  ScriptedMethod<google::longrunning::GetOperationRequest, google::longrunning::Operation>
      get_operation;
};

}  // namespace velkara::testing

#endif  // VELKARA_TESTS_FAKES_FAKE_KNOWLEDGE_SERVICE_H_

/*
 * Implements the knowledge interface over gRPC. Each public method first validates knowledge ids
 * locally, then makes its calls, each with a fresh context carrying the API key and a per-call
 * deadline, and reports a gRPC failure as Internal. Compilation sends either the given texts or
 * the chunks cut from a file through the injected factory and parser. It issues UpdateKnowledge,
 * then polls the returned long-running operation through the operations stub, timing the wait with
 * the injected clock. All members are const and set once in the constructor.
 */
#include "library/primitives/knowledge/cloud/knowledge_v1_client.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "google/longrunning/operations.pb.h"
#include "google/protobuf/empty.pb.h"
#include "library/common/logging.h"
#include "library/core/remote_call.h"
#include "library/primitives/events/event_history.h"
#include "library/primitives/knowledge/chunker.h"
#include "library/primitives/knowledge/documents_factory.h"

namespace velkara::library {
namespace {

namespace knowledge_v1alpha = ai::velkara::knowledge_retrieval::v1alpha;

// The prefix belongs to the id itself: the whole id, prefix included, is what requests carry.
constexpr std::string_view kKnowledgeIdPrefix = "knowledge/";

absl::Status CallFailed(const grpc::Status& status) {
  return absl::InternalError(absl::StrCat("gRPC call failed: ", status.error_message()));
}

// Plain ASCII ranges, so no byte of 0x80 or above counts as an id character.
bool IsIdCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

namespace knowledge_v1_client_internal {

absl::Status ValidateKnowledgeId(const std::string& knowledge_id) {
  if (!std::string_view(knowledge_id).starts_with(kKnowledgeIdPrefix)) {
    return absl::InvalidArgumentError(
        "Invalid knowledge ID format. Knowledge ID must start with 'knowledge/'!");
  }
  const std::string_view id_part = std::string_view(knowledge_id).substr(kKnowledgeIdPrefix.size());
  // Starts false for an empty id part, so "knowledge/" alone fails. One bad character fails the
  // whole id; for example "knowledge/a b" fails on the space.
  bool valid = !id_part.empty();
  for (char c : id_part) valid = valid && IsIdCharacter(c);
  if (!valid) {
    return absl::InvalidArgumentError(
        "Invalid knowledge ID format. ID part must contain only alphanumeric characters, "
        "underscores, or hyphens.");
  }
  return absl::OkStatus();
}

}  // namespace knowledge_v1_client_internal

using knowledge_v1_client_internal::ValidateKnowledgeId;

KnowledgeV1Client::WaitClock KnowledgeV1Client::SystemWaitClock() {
  return WaitClock{
      .now = [] { return absl::FromChrono(std::chrono::steady_clock::now().time_since_epoch()); },
      .sleep = [](absl::Duration duration) { absl::SleepFor(duration); },
  };
}

absl::StatusOr<std::unique_ptr<KnowledgeV1Client>> KnowledgeV1Client::Create(
    const KnowledgeCompileConfig& config, const std::string& api_key) {
  LOG(INFO) << "Creating Knowledge V1 client...";
  if (api_key.empty()) return absl::InvalidArgumentError("Velkara API key is empty!");
  // Both stubs share this one channel.
  std::shared_ptr<grpc::Channel> channel = CreateRemoteServiceChannel(kKnowledgeV1ServerAddress);
  std::unique_ptr<KnowledgeService::StubInterface> stub = KnowledgeService::NewStub(channel);
  std::unique_ptr<Operations::StubInterface> operations_stub = Operations::NewStub(channel);
  // The chunker's one-time ICU set-up runs here, so a missing ICU data folder makes Create fail.
  absl::StatusOr<std::unique_ptr<DocumentChunker>> chunker = DocumentChunker::Create();
  if (!chunker.ok()) return chunker.status();
  return std::make_unique<KnowledgeV1Client>(std::move(stub), std::move(operations_stub),
                                             *std::move(chunker),
                                             std::make_unique<DocumentsFactory>(), config, api_key);
}

KnowledgeV1Client::KnowledgeV1Client(
    std::unique_ptr<KnowledgeService::StubInterface> stub,
    std::unique_ptr<Operations::StubInterface> operations_stub,
    std::unique_ptr<const DocumentParserInterface> document_parser,
    std::unique_ptr<const DocumentsFactoryInterface> document_factory,
    const KnowledgeCompileConfig& config, const std::string& api_key, WaitClock wait_clock)
    : stub_(std::move(stub)),
      operations_stub_(std::move(operations_stub)),
      document_parser_(std::move(document_parser)),
      document_factory_(std::move(document_factory)),
      config_(config),
      api_key_(api_key),
      wait_clock_(std::move(wait_clock)) {
  // A null component aborts the process here instead of failing a later call.
  CHECK(stub_ != nullptr) << "stub";
  CHECK(operations_stub_ != nullptr) << "operations_stub";
  CHECK(document_parser_ != nullptr) << "document_parser";
  CHECK(document_factory_ != nullptr) << "document_factory";
  CHECK(wait_clock_.now != nullptr && wait_clock_.sleep != nullptr) << "wait_clock";
}

absl::StatusOr<std::vector<std::string>> KnowledgeV1Client::GetKnowledge(
    const KnowledgeGetInput& input) const {
  if (input.knowledge_ids.empty()) {
    return absl::InvalidArgumentError("Knowledge IDs must not be empty!");
  }
  // Every id is checked before the history is read or anything is sent; the first bad id's status
  // is returned.
  for (const std::string& id : input.knowledge_ids) {
    if (absl::Status status = ValidateKnowledgeId(id); !status.ok()) return status;
  }
  absl::StatusOr<std::string> query = EventHistory::GetLastUtterance(input.events);
  if (!query.ok()) return query.status();

  knowledge_v1alpha::FindRequest request;
  for (const std::string& id : input.knowledge_ids) request.add_knowledge(id);
  request.mutable_search_query()->set_text_query(*std::move(query));
  knowledge_v1alpha::FindResponse response;
  VLOG(1) << "KnowledgeV1Client::GetKnowledge: Finding in " << input.knowledge_ids.size()
          << " knowledge ids.";
  // Each call builds its own context, so calls on different threads share no per-call state.
  std::unique_ptr<grpc::ClientContext> context = NewRemoteCallContext(api_key_, kCallTimeout);
  if (grpc::Status status = stub_->FindKnowledge(context.get(), request, &response); !status.ok()) {
    return CallFailed(status);
  }
  std::vector<std::string> texts;
  texts.reserve(response.records_size());
  // The texts are moved out of the response, which is not used afterwards; they keep the order of
  // the response's records.
  for (knowledge_v1alpha::KnowledgeRecord& record : *response.mutable_records()) {
    texts.push_back(std::move(*record.mutable_text()));
  }
  return texts;
}

absl::StatusOr<std::vector<std::string>> KnowledgeV1Client::CompileKnowledge(
    const std::string& knowledge_id, const std::vector<std::string>& records) const {
  if (absl::Status status = ValidateKnowledgeId(knowledge_id); !status.ok()) return status;
  if (absl::Status status = CompileKnowledgeImpl(knowledge_id, records); !status.ok()) {
    return status;
  }
  // On success the caller gets back the same records that were sent.
  return records;
}

absl::StatusOr<std::vector<std::string>> KnowledgeV1Client::CompileKnowledge(
    const std::string& knowledge_id, const File& file) const {
  if (absl::Status status = ValidateKnowledgeId(knowledge_id); !status.ok()) return status;
  // The file is cut with the configured parsing limits. A chunker error, such as too many chunks,
  // stops here before any remote call.
  absl::StatusOr<std::vector<std::string>> chunks =
      ChunkFile(*document_factory_, *document_parser_, config_.parsing_config, file);
  if (!chunks.ok()) return chunks.status();
  if (absl::Status status = CompileKnowledgeImpl(knowledge_id, *chunks); !status.ok()) {
    return status;
  }
  return chunks;
}

absl::Status KnowledgeV1Client::RemoveKnowledge(const std::string& knowledge_id) const {
  if (absl::Status status = ValidateKnowledgeId(knowledge_id); !status.ok()) return status;
  knowledge_v1alpha::DeleteKnowledgeRequest request;
  request.set_name(knowledge_id);
  google::protobuf::Empty response;
  std::unique_ptr<grpc::ClientContext> context = NewRemoteCallContext(api_key_, kDeleteTimeout);
  if (grpc::Status status = stub_->DeleteKnowledge(context.get(), request, &response);
      !status.ok()) {
    return CallFailed(status);
  }
  return absl::OkStatus();
}

absl::Status KnowledgeV1Client::CompileKnowledgeImpl(
    const std::string& knowledge_id, const std::vector<std::string>& records) const {
  knowledge_v1alpha::UpdateKnowledgeRequest request;
  knowledge_v1alpha::Knowledge* knowledge = request.mutable_knowledge();
  knowledge->set_name(knowledge_id);
  // Records are sent in the given order. An empty list is not rejected and still produces a
  // request.
  for (const std::string& text : records) knowledge->add_records()->set_text(text);
  knowledge->set_language(ai::velkara::language_codes::EN_US);
  // The mask lists exactly the three fields set above.
  for (const char* path : {"name", "records", "language"}) {
    request.mutable_update_mask()->add_paths(path);
  }
  google::longrunning::Operation operation;
  VLOG(1) << "KnowledgeV1Client::CompileKnowledgeImpl: Sending " << records.size() << " records.";
  std::unique_ptr<grpc::ClientContext> context = NewRemoteCallContext(api_key_, kCallTimeout);
  if (grpc::Status status = stub_->UpdateKnowledge(context.get(), request, &operation);
      !status.ok()) {
    return CallFailed(status);
  }
  // UpdateKnowledge only starts the work; success is decided by the operation named in its reply.
  return WaitForLro(operation.name(), kCompileKnowledgeTimeout);
}

absl::Status KnowledgeV1Client::WaitForLro(const std::string& operation_name,
                                           absl::Duration timeout) const {
  // Example: now() at 100 s and a 60 s timeout give a deadline of 160 s. With instant polls and 1
  // s sleeps, polls run at 100, 101, ... 159 (60 polls), and then DeadlineExceeded is returned.
  const absl::Duration deadline = wait_clock_.now() + timeout;
  google::longrunning::GetOperationRequest request;
  request.set_name(operation_name);
  // Any positive timeout gives at least one poll; a zero timeout returns DeadlineExceeded without
  // polling.
  while (wait_clock_.now() < deadline) {
    google::longrunning::Operation operation;
    std::unique_ptr<grpc::ClientContext> context = NewRemoteCallContext(api_key_, kCallTimeout);
    // A failed poll ends the wait at once and is not retried.
    if (grpc::Status status = operations_stub_->GetOperation(context.get(), request, &operation);
        !status.ok()) {
      return absl::InternalError(absl::StrCat("Failed to get operation: ", status.error_message()));
    }
    if (operation.done()) {
      // A done operation with an error is a failure. A done operation without an error is a
      // success, and any response payload it carries is not read.
      if (operation.has_error()) {
        return absl::InternalError(absl::StrCat("Operation failed: ", operation.error().message()));
      }
      return absl::OkStatus();
    }
    VLOG(2) << "KnowledgeV1Client::WaitForLro: Operation " << operation_name << " not done.";
    // The deadline is checked only after the sleep, so the wait can run past the deadline by up to
    // one interval.
    wait_clock_.sleep(kPollingInterval);
  }
  return absl::DeadlineExceededError("Operation did not complete before the deadline.");
}

}  // namespace velkara::library

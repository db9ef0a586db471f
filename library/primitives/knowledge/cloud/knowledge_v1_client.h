#ifndef VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_CLOUD_KNOWLEDGE_V1_CLIENT_H_
#define VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_CLOUD_KNOWLEDGE_V1_CLIENT_H_

// Knowledge kept by the remote knowledge service (gRPC over TLS). Retrieval is one `FindKnowledge`
// call with the ids and the last utterance; compilation sends the texts (or a document's chunks,
// cut here) with `UpdateKnowledge` and polls the long-running operation it starts, once a second
// for at most 60 seconds; removal is one `DeleteKnowledge` call. Thresholds and top-k are the
// service's business. Every call carries the API key; every id must be "knowledge/" followed by
// one or more letters, digits, underscores or hyphens, and is checked before anything is sent.
//
// Example:
//   absl::StatusOr<std::unique_ptr<KnowledgeV1Client>> client =
//       KnowledgeV1Client::Create(compile_config, api_key);
//   (*client)->CompileKnowledge("knowledge/faq", {"Opening hours are 9 to 5."});
//
// The endpoint is the value of "VELKARA_ENDPOINT" when that variable is set, else the service's
// public endpoint. A missed per-call deadline is reported like any failed call (Internal).
//
// Thread-safety: thread-safe; each call has its own context and the stubs allow concurrent calls.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "ai/velkara/knowledge_retrieval/v1alpha/knowledge_service.grpc.pb.h"
#include "ai/velkara/knowledge_retrieval/v1alpha/operations_service.grpc.pb.h"
#include "library/primitives/knowledge/document.h"
#include "library/primitives/knowledge/knowledge_interface.h"

namespace velkara::library {

// The knowledge service's TLS endpoint when "VELKARA_ENDPOINT" is not set.
inline constexpr char kKnowledgeV1ServerAddress[] = "api.velkara.ai:443";

class KnowledgeV1Client : public KnowledgeInterface {
 public:
  using KnowledgeService = ai::velkara::knowledge_retrieval::v1alpha::KnowledgeService;
  using Operations = ai::velkara::knowledge_retrieval::v1alpha::Operations;

  // The overall wait for a compilation's operation, and the pause between two polls.
  static constexpr absl::Duration kCompileKnowledgeTimeout = absl::Seconds(60);
  static constexpr absl::Duration kPollingInterval = absl::Seconds(1);
  // Per-call deadlines.
  static constexpr absl::Duration kCallTimeout = absl::Seconds(2);
  static constexpr absl::Duration kDeleteTimeout = absl::Seconds(10);

  // What the operation wait measures time with: a monotonic clock (any fixed origin) and a sleep.
  struct WaitClock {
    std::function<absl::Duration()> now;
    std::function<void(absl::Duration)> sleep;
  };
  // The steady clock and a real sleep.
  static WaitClock SystemWaitClock();

  // Opens a TLS channel with the default root certificates. InvalidArgument
  // "Velkara API key is empty!" for an empty key; the chunker's status when its set-up failed.
  // Makes no call.
  static absl::StatusOr<std::unique_ptr<KnowledgeV1Client>> Create(
      const KnowledgeCompileConfig& config, const std::string& api_key);

  // Takes the components over; none may be null.
  KnowledgeV1Client(std::unique_ptr<KnowledgeService::StubInterface> stub,
                    std::unique_ptr<Operations::StubInterface> operations_stub,
                    std::unique_ptr<const DocumentParserInterface> document_parser,
                    std::unique_ptr<const DocumentsFactoryInterface> document_factory,
                    const KnowledgeCompileConfig& config, const std::string& api_key,
                    WaitClock wait_clock = SystemWaitClock());

  // InvalidArgument "Knowledge IDs must not be empty!" first, then the first bad id, then
  // "No utterance found in the history"; Internal "gRPC call failed: " + message.
  absl::StatusOr<std::vector<std::string>> GetKnowledge(
      const KnowledgeGetInput& input) const override;

  // Internal "gRPC call failed: ", "Failed to get operation: " or "Operation failed: " + message;
  // DeadlineExceeded "Operation did not complete before the deadline." after 60 seconds.
  absl::StatusOr<std::vector<std::string>> CompileKnowledge(
      const std::string& knowledge_id, const std::vector<std::string>& records) const override;

  // As above, after the document has been cut into chunks locally.
  absl::StatusOr<std::vector<std::string>> CompileKnowledge(const std::string& knowledge_id,
                                                            const File& file) const override;

  absl::Status RemoveKnowledge(const std::string& knowledge_id) const override;

 private:
  absl::Status CompileKnowledgeImpl(const std::string& knowledge_id,
                                    const std::vector<std::string>& records) const;
  absl::Status WaitForLro(const std::string& operation_name, absl::Duration timeout) const;

  const std::unique_ptr<KnowledgeService::StubInterface> stub_;
  const std::unique_ptr<Operations::StubInterface> operations_stub_;
  const std::unique_ptr<const DocumentParserInterface> document_parser_;
  const std::unique_ptr<const DocumentsFactoryInterface> document_factory_;
  const KnowledgeCompileConfig config_;
  const std::string api_key_;
  const WaitClock wait_clock_;
};

namespace knowledge_v1_client_internal {

// OK iff `knowledge_id` is "knowledge/" followed by one or more of a-z, A-Z, 0-9, '_' and '-'.
absl::Status ValidateKnowledgeId(const std::string& knowledge_id);

}  // namespace knowledge_v1_client_internal
}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_CLOUD_KNOWLEDGE_V1_CLIENT_H_

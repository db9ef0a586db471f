// The remote knowledge client against a real gRPC server on loopback serving the knowledge and
// operations services from the same schemas, scripted per call. The operation wait runs on a fake
// clock whose sleeps move it forward.
#include "library/primitives/knowledge/cloud/knowledge_v1_client.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/primitives/knowledge/chunker.h"
#include "library/primitives/knowledge/documents_factory.h"
#include "tests/fakes/fake_knowledge_service.h"
#include "tests/fakes/loopback_server.h"

namespace velkara::library {
namespace {

namespace knowledge_v1alpha = ::ai::velkara::knowledge_retrieval::v1alpha;
using ::google::longrunning::Operation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::velkara::testing::FakeKnowledgeOperationsService;
using ::velkara::testing::FakeKnowledgeService;
using ::velkara::testing::LoopbackServer;

// Expected status for an ID without the exact, case-sensitive "knowledge/" prefix; in the table
// below, "Knowledge/faq", "knowledge" and "" all get this status.
const absl::Status kBadPrefix = absl::InvalidArgumentError(
    "Invalid knowledge ID format. Knowledge ID must start with 'knowledge/'!");
// Expected status once the prefix is present but what follows is empty or holds a character other
// than a letter, digit, underscore or hyphen. The table covers a space, a slash, a non-ASCII byte
// and a trailing "!".
const absl::Status kBadIdPart = absl::InvalidArgumentError(
    "Invalid knowledge ID format. ID part must contain only alphanumeric characters, underscores, "
    "or hyphens.");

// A long-running operation with only a name and a done flag; the scripted services hand these
// back, and the client keeps polling while done is false.
Operation MakeOperation(const std::string& name, bool done) {
  Operation operation;
  operation.set_name(name);
  operation.set_done(done);
  return operation;
}

// Wires a real client to both fake services over one loopback channel. An injected clock stands in
// for real time, so the operation wait never actually blocks.
class KnowledgeV1ClientTest : public ::testing::Test {
 protected:
  // Both fakes are registered with one server, so the two stubs built from the one channel reach
  // the same place. The key "secret-key" is what later checks find as "Basic secret-key" in each
  // call's authorization metadata. A max_chunks_per_document of 5 is what the seven-sentence file
  // exceeds.
  void SetUp() override {
    absl::StatusOr<std::unique_ptr<LoopbackServer>> server =
        LoopbackServer::Create({&knowledge_, &operations_});
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = *std::move(server);
    absl::StatusOr<std::unique_ptr<DocumentChunker>> chunker = DocumentChunker::Create();
    ASSERT_TRUE(chunker.ok()) << chunker.status();
    std::shared_ptr<grpc::Channel> channel = server_->NewChannel();
    client_ = std::make_unique<KnowledgeV1Client>(
        KnowledgeV1Client::KnowledgeService::NewStub(channel),
        KnowledgeV1Client::Operations::NewStub(channel), *std::move(chunker),
        std::make_unique<DocumentsFactory>(),
        KnowledgeCompileConfig{
            .parsing_config = {.max_chars_per_chunk = 0, .max_chunks_per_document = 5}},
        "secret-key",
        KnowledgeV1Client::WaitClock{.now = [this] { return now_; },
                                     .sleep =
                                         [this](absl::Duration pause) {
                                           // Each pause is recorded and then advances the fake
                                           // clock by the same amount, so the client's deadline
                                           // check sees time pass. With 1-second pauses, 60 sleeps
                                           // move now_ from 1000s to 1060s.
                                           sleeps_.push_back(pause);
                                           now_ += pause;
                                         }});
  }

  // Runs a retrieval with the given IDs and event history, the only inputs these tests vary.
  absl::StatusOr<std::vector<std::string>> Get(const std::vector<std::string>& ids,
                                               const std::vector<Event>& events) {
    return client_->GetKnowledge({.knowledge_ids = ids, .events = events});
  }

  // Total RPCs received across every scripted method. Tests assert it stays 0 to show that a check
  // failed before anything was sent.
  std::size_t CallCount() const {
    return knowledge_.find_knowledge.call_count() + knowledge_.update_knowledge.call_count() +
           knowledge_.delete_knowledge.call_count() + operations_.get_operation.call_count();
  }

  FakeKnowledgeService knowledge_;
  FakeKnowledgeOperationsService operations_;
  std::unique_ptr<LoopbackServer> server_;
  std::unique_ptr<KnowledgeV1Client> client_;
  // An arbitrary non-zero start; only elapsed time from it matters to the wait.
  absl::Duration now_ = absl::Seconds(1000);
  // The pauses the client asked for, in order.
  std::vector<absl::Duration> sleeps_;
};

// Checks the validator alone, with no server. A 100 KiB ID part passes, so no length limit
// applies. The same ID with "!" appended fails on the character, not on its size.
TEST(KnowledgeIdTest, AcceptsThePrefixAndAnIdPartOfWordCharacters) {
  struct Case {
    std::string id;
    absl::Status expected;
  };
  const std::vector<Case> cases = {
      {"knowledge/Faq_2-b", absl::OkStatus()},
      {"knowledge/x", absl::OkStatus()},
      {"knowledge/" + std::string(100 * 1024, 'a'), absl::OkStatus()},
      {"knowledge/", kBadIdPart},
      {"knowledge/two words", kBadIdPart},
      {"knowledge/a/b", kBadIdPart},
      {"knowledge/caf\xc3\xa9", kBadIdPart},
      {"knowledge/" + std::string(100 * 1024, 'a') + "!", kBadIdPart},
      {"Knowledge/faq", kBadPrefix},
      {"knowledge", kBadPrefix},
      {"", kBadPrefix},
  };
  for (const Case& c : cases) {
    // Only the first 40 characters are traced, so the 100 KiB cases don't flood the output.
    SCOPED_TRACE(c.id.substr(0, 40));
    EXPECT_EQ(knowledge_v1_client_internal::ValidateKnowledgeId(c.id), c.expected);
  }
}

TEST_F(KnowledgeV1ClientTest, FindsWithTheIdsAndTheLastUtterance) {
  knowledge_v1alpha::FindResponse found;
  found.add_records()->set_text("first");
  found.add_records()->set_text("second");
  knowledge_.find_knowledge.Enqueue({.responses = {found}});
  // Only speech events carry utterances. The query must be the last speech, "where is the inn?",
  // even though an action follows it and an older speech precedes it.
  const std::vector<Event> events = {Event{AgentSpeech{"player", "old"}},
                                     Event{AgentSpeech{"player", "where is the inn?"}},
                                     Event{AgentAction{"npc", "point", {}}}};
  absl::StatusOr<std::vector<std::string>> texts = Get({"knowledge/b", "knowledge/a"}, events);
  ASSERT_TRUE(texts.ok()) << texts.status();
  EXPECT_THAT(*texts, ElementsAre("first", "second"));

  ASSERT_EQ(knowledge_.find_knowledge.call_count(), 1u);
  const auto call = knowledge_.find_knowledge.calls()[0];
  EXPECT_THAT(call.Metadata("authorization"), Optional(std::string("Basic secret-key")));
  const knowledge_v1alpha::FindRequest& request = call.requests.at(0);
  // IDs go out in the caller's order, unsorted and unchanged.
  EXPECT_THAT(request.knowledge(), ElementsAre("knowledge/b", "knowledge/a"));
  EXPECT_EQ(request.search_query().text_query(), "where is the inn?");
  EXPECT_EQ(request.parent(), "");

  // No records is an empty answer, not a failure.
  texts = Get({"knowledge/a"}, events);
  ASSERT_TRUE(texts.ok()) << texts.status();
  EXPECT_THAT(*texts, IsEmpty());
}

// Each bad request is refused locally, with nothing sent. The third case shows that IDs are
// checked before the history: a bad ID with an empty history reports the prefix, not the missing
// utterance.
TEST_F(KnowledgeV1ClientTest, GetChecksIdsAndEventsBeforeAnyCall) {
  const std::vector<Event> none;
  const std::vector<Event> speech = {Event{AgentSpeech{"player", "hi"}}};
  EXPECT_EQ(Get({}, none).status(), absl::InvalidArgumentError("Knowledge IDs must not be empty!"));
  EXPECT_EQ(Get({"knowledge/a", "knowledge/b c"}, speech).status(), kBadIdPart);
  EXPECT_EQ(Get({"knowledge/a", "faq"}, none).status(), kBadPrefix);
  EXPECT_EQ(Get({"knowledge/a"}, none).status(),
            absl::InvalidArgumentError("No utterance found in the history"));
  EXPECT_EQ(CallCount(), 0u);
}

// Each gRPC failure code becomes Internal, with the server's message after "gRPC call failed: ".
// When the update call itself fails, no operation is polled.
TEST_F(KnowledgeV1ClientTest, FailedCallsAreInternal) {
  knowledge_.find_knowledge.Enqueue(
      {.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "service down")});
  const std::vector<Event> speech = {Event{AgentSpeech{"player", "hi"}}};
  EXPECT_EQ(Get({"knowledge/a"}, speech).status(),
            absl::InternalError("gRPC call failed: service down"));
  knowledge_.delete_knowledge.Enqueue(
      {.status = grpc::Status(grpc::StatusCode::NOT_FOUND, "no such knowledge")});
  EXPECT_EQ(client_->RemoveKnowledge("knowledge/a"),
            absl::InternalError("gRPC call failed: no such knowledge"));
  knowledge_.update_knowledge.Enqueue(
      {.status = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "bad key")});
  EXPECT_EQ(client_->CompileKnowledge("knowledge/a", {"x"}).status(),
            absl::InternalError("gRPC call failed: bad key"));
  EXPECT_EQ(operations_.get_operation.call_count(), 0u);
}

// The update returns an unfinished operation; the polls answer not done, not done, done. That
// gives three polls and a 1-second sleep between consecutive ones, so two sleeps and none after
// the final poll. The result is the texts as sent.
TEST_F(KnowledgeV1ClientTest, CompilationSendsTheTextsAndWaitsForTheOperation) {
  knowledge_.update_knowledge.Enqueue({.responses = {MakeOperation("operations/7", false)}});
  operations_.get_operation.Enqueue({.responses = {MakeOperation("operations/7", false)}});
  operations_.get_operation.Enqueue({.responses = {MakeOperation("operations/7", false)}});
  operations_.get_operation.Enqueue({.responses = {MakeOperation("operations/7", true)}});
  absl::StatusOr<std::vector<std::string>> stored =
      client_->CompileKnowledge("knowledge/faq", {"one", "two"});
  ASSERT_TRUE(stored.ok()) << stored.status();
  EXPECT_THAT(*stored, ElementsAre("one", "two"));

  const auto update = knowledge_.update_knowledge.calls().at(0);
  EXPECT_THAT(update.Metadata("authorization"), Optional(std::string("Basic secret-key")));
  const knowledge_v1alpha::UpdateKnowledgeRequest& request = update.requests.at(0);
  EXPECT_EQ(request.knowledge().name(), "knowledge/faq");
  ASSERT_EQ(request.knowledge().records_size(), 2);
  EXPECT_EQ(request.knowledge().records(0).text(), "one");
  EXPECT_EQ(request.knowledge().records(1).text(), "two");
  EXPECT_EQ(request.knowledge().language(), ai::velkara::language_codes::EN_US);
  // The mask names exactly the three fields the request sets.
  EXPECT_THAT(request.update_mask().paths(), ElementsAre("name", "records", "language"));

  ASSERT_EQ(operations_.get_operation.call_count(), 3u);
  for (const auto& poll : operations_.get_operation.calls()) {
    EXPECT_EQ(poll.requests.at(0).name(), "operations/7");
    EXPECT_THAT(poll.Metadata("authorization"), Optional(std::string("Basic secret-key")));
  }
  EXPECT_THAT(sleeps_, ElementsAre(absl::Seconds(1), absl::Seconds(1)));
}

// SetDefault makes every update call in this test return the same unfinished operation. An error
// on a done operation, or a failed poll, ends the wait at once, with no sleep.
TEST_F(KnowledgeV1ClientTest, OperationFailuresAndTheDeadline) {
  Operation failed = MakeOperation("operations/8", true);
  failed.mutable_error()->set_message("Overloaded");
  knowledge_.update_knowledge.SetDefault({.responses = {MakeOperation("operations/8", false)}});
  operations_.get_operation.Enqueue({.responses = {failed}});
  EXPECT_EQ(client_->CompileKnowledge("knowledge/faq", {"x"}).status(),
            absl::InternalError("Operation failed: Overloaded"));

  operations_.get_operation.Enqueue(
      {.status = grpc::Status(grpc::StatusCode::INTERNAL, "lost it")});
  EXPECT_EQ(client_->CompileKnowledge("knowledge/faq", {"x"}).status(),
            absl::InternalError("Failed to get operation: lost it"));
  EXPECT_EQ(operations_.get_operation.call_count(), 2u);
  EXPECT_THAT(sleeps_, IsEmpty());

  // Never done: a poll at each of the 60 seconds, then the deadline.
  operations_.get_operation.SetDefault({.responses = {MakeOperation("operations/8", false)}});
  // The poll and sleep counts accumulate across the test, so the 2 polls above are added to the 60
  // of this case.
  EXPECT_EQ(client_->CompileKnowledge("knowledge/faq", {"x"}).status(),
            absl::DeadlineExceededError("Operation did not complete before the deadline."));
  EXPECT_EQ(operations_.get_operation.call_count(), 2u + 60u);
  EXPECT_EQ(sleeps_.size(), 60u);
}

// The ID prefix, empty content and the chunk limit are all checked before any RPC. The seven
// sentences exceed the fixture's limit of 5 chunks and give ResourceExhausted.
TEST_F(KnowledgeV1ClientTest, CompilesTheChunksOfAFileAfterCheckingIt) {
  const std::string text = "First sentence. Second one.";
  const File file{.content = std::vector<char>(text.begin(), text.end()), .type = File::kPlainText};
  EXPECT_EQ(client_->CompileKnowledge("faq", file).status(), kBadPrefix);
  EXPECT_EQ(client_->CompileKnowledge("knowledge/faq", File{}).status(),
            absl::InvalidArgumentError("File content is empty!"));
  const std::string seven = "One. Two. Three. Four. Five. Six. Seven.";
  EXPECT_EQ(client_
                ->CompileKnowledge("knowledge/faq",
                                   File{.content = std::vector<char>(seven.begin(), seven.end()),
                                        .type = File::kPlainText})
                .status(),
            absl::ResourceExhaustedError("Max chunks per document exceeded"));
  EXPECT_EQ(CallCount(), 0u);

  // The update already reports done, and one poll reply is still scripted for the wait.
  knowledge_.update_knowledge.Enqueue({.responses = {MakeOperation("operations/9", true)}});
  operations_.get_operation.Enqueue({.responses = {MakeOperation("operations/9", true)}});
  absl::StatusOr<std::vector<std::string>> chunks =
      client_->CompileKnowledge("knowledge/faq", file);
  ASSERT_TRUE(chunks.ok()) << chunks.status();
  // The text is cut at each sentence end, keeping the period with its sentence, and the same
  // chunks are sent as the records.
  EXPECT_THAT(*chunks, ElementsAre("First sentence.", "Second one."));
  const auto updates = knowledge_.update_knowledge.calls();
  const auto& records = updates.at(0).requests.at(0).knowledge().records();
  ASSERT_EQ(records.size(), 2);
  EXPECT_EQ(records[1].text(), "Second one.");
}

// A bad ID sends nothing. A 100 KiB name is accepted and sent unchanged, with the same
// authorization metadata as the other calls.
TEST_F(KnowledgeV1ClientTest, RemovesByName) {
  EXPECT_EQ(client_->RemoveKnowledge("knowledge/"), kBadIdPart);
  EXPECT_EQ(CallCount(), 0u);
  const std::string long_id = "knowledge/" + std::string(100 * 1024, 'z');
  ASSERT_TRUE(client_->RemoveKnowledge(long_id).ok());
  const auto call = knowledge_.delete_knowledge.calls().at(0);
  EXPECT_EQ(call.requests.at(0).name(), long_id);
  EXPECT_THAT(call.Metadata("authorization"), Optional(std::string("Basic secret-key")));
}

// An empty key is refused even with a default compile config.
TEST(KnowledgeV1ClientCreateTest, RefusesAnEmptyKey) {
  EXPECT_EQ(KnowledgeV1Client::Create({}, "").status(),
            absl::InvalidArgumentError("Velkara API key is empty!"));
}

}  // namespace
}  // namespace velkara::library

// The fake remote services on a real loopback server, called through the generated stubs the way
// the library's remote clients call them.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "protos/grpc_deadline.h"
#include "tests/fakes/fake_embedding_service.h"
#include "tests/fakes/fake_knowledge_service.h"
#include "tests/fakes/fake_speech_to_text_service.h"
#include "tests/fakes/fake_text_to_speech_service.h"
#include "tests/fakes/loopback_server.h"

namespace velkara::testing {
namespace {

namespace embedding = ::ai::velkara::embedding::v1alpha;
namespace knowledge = ::ai::velkara::knowledge_retrieval::v1alpha;
namespace stt = ::ai::velkara::speech_to_text::v1alpha;
namespace tts = ::ai::velkara::tts::v1alpha;

using ::testing::ElementsAre;
using ::testing::Optional;

// The exact value each fake must record under "authorization"; the metadata test compares against
// it byte for byte.
constexpr char kAuthorization[] = "Basic test-key";
// A delay long enough that a held call can only end when the client's deadline passes or the call
// is cancelled.
constexpr absl::Duration kHold = absl::InfiniteDuration();

class FakeServicesTest : public ::testing::Test {
 protected:
  // All five services go on one server, so every stub in these tests shares a single channel and
  // every path in EveryMethodPathIsServed resolves on it.
  void SetUp() override {
    auto server = LoopbackServer::Create({&embedding_, &knowledge_, &operations_, &stt_, &tts_});
    // ASSERT in SetUp stops the test before the body runs, so no test dereferences a null server_.
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
    channel_ = server_->NewChannel();
  }

  // A context as the library's clients make one: the "authorization" entry and a deadline.
  static std::unique_ptr<grpc::ClientContext> NewContext(
      absl::Duration timeout = absl::Seconds(30)) {
    auto context = std::make_unique<grpc::ClientContext>();
    context->AddMetadata("authorization", kAuthorization);
    // Relative timeouts become absolute here; a 100 ms timeout gives the deadline that the hold
    // test waits out.
    context->set_deadline(TimeToGprTimespec(absl::Now() + timeout));
    return context;
  }

  // The services outlive the server, which cancels and drains its calls when destroyed.
  FakeEmbeddingService embedding_;
  FakeKnowledgeService knowledge_;
  FakeKnowledgeOperationsService operations_;
  FakeSpeechToTextService stt_;
  FakeTextToSpeechService tts_;
  // Declared after the services, so it is destroyed first; moving it above them would let the
  // server drain calls into already destroyed services.
  std::unique_ptr<LoopbackServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(FakeServicesTest, EmbedAnswersEachCallFromTheScriptAndRecordsTheRequest) {
  embedding::EmbedResponse answer;
  answer.add_embeddings()->add_values(0.5f);
  answer.add_embeddings()->add_values(-1.0f);
  // Script entries are consumed one per call in order: the first Embed gets this answer, the
  // second gets the error status.
  embedding_.embed.Enqueue({.responses = {answer}});
  embedding_.embed.Enqueue(
      {.status = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown model.")});
  auto stub = embedding::EmbeddingService::NewStub(channel_);

  embedding::EmbedRequest request;
  request.add_inputs()->set_text("a");
  request.add_inputs()->set_text("b");
  request.mutable_model()->set_model("m");
  embedding::EmbedResponse response;
  // Uses the first entry; both embeddings come back in the order they were added.
  ASSERT_TRUE(stub->Embed(NewContext().get(), request, &response).ok());
  ASSERT_EQ(response.embeddings_size(), 2);
  EXPECT_THAT(response.embeddings(1).values(), ElementsAre(-1.0f));

  // A request without inputs or model is zero bytes on the wire and is still sent.
  const grpc::Status error = stub->Embed(NewContext().get(), embedding::EmbedRequest(), &response);
  EXPECT_EQ(error.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(error.error_message(), "Unknown model.");

  // The queue is used up: the default answer is an empty response.
  ASSERT_TRUE(stub->Embed(NewContext().get(), request, &response).ok());
  // Zero embeddings, unlike the two of the scripted answer, show that this reply came from the
  // default and not a reused entry.
  EXPECT_EQ(response.embeddings_size(), 0);

  const auto calls = embedding_.embed.calls();
  ASSERT_EQ(calls.size(), 3u);
  ASSERT_EQ(calls[0].requests.size(), 1u);
  // Comparing serialized bytes checks every field, including the model and both inputs, in one
  // assertion.
  EXPECT_EQ(calls[0].requests[0].SerializeAsString(), request.SerializeAsString());
  // The second recorded request is the empty one, confirming it reached the server even though it
  // has no fields.
  EXPECT_EQ(calls[1].requests[0].ByteSizeLong(), 0u);
}

TEST_F(FakeServicesTest, KnowledgeUploadPollAndRemoval) {
  auto knowledge_stub = knowledge::KnowledgeService::NewStub(channel_);
  auto operations_stub = knowledge::Operations::NewStub(channel_);

  google::longrunning::Operation started;
  started.set_name("operations/1");
  // Only the update is scripted; the returned name is what the client then polls.
  knowledge_.update_knowledge.Enqueue({.responses = {started}});
  knowledge::UpdateKnowledgeRequest update;
  update.mutable_knowledge()->set_name("knowledge/k");
  update.mutable_knowledge()->add_records()->set_text("fact");
  update.mutable_knowledge()->set_language(ai::velkara::language_codes::EN_US);
  for (const char* path : {"name", "records", "language"})
    update.mutable_update_mask()->add_paths(path);
  google::longrunning::Operation operation;
  ASSERT_TRUE(knowledge_stub->UpdateKnowledge(NewContext().get(), update, &operation).ok());
  EXPECT_EQ(operation.name(), "operations/1");

  // A finished operation that failed is an OK call carrying the failure.
  google::longrunning::Operation pending;
  pending.set_name("operations/1");
  // Copying pending keeps the same operation name, so the done, error-carrying reply describes the
  // same operation.
  google::longrunning::Operation failed = pending;
  failed.set_done(true);
  failed.mutable_error()->set_code(3);
  failed.mutable_error()->set_message("Too many records.");
  operations_.get_operation.Enqueue({.responses = {pending}});
  operations_.get_operation.Enqueue({.responses = {failed}});
  google::longrunning::GetOperationRequest poll;
  poll.set_name(operation.name());
  // First poll takes the pending entry, and the second (two lines below) takes the failed one, so
  // done flips from false to true between them.
  ASSERT_TRUE(operations_stub->GetOperation(NewContext().get(), poll, &operation).ok());
  EXPECT_FALSE(operation.done());
  ASSERT_TRUE(operations_stub->GetOperation(NewContext().get(), poll, &operation).ok());
  EXPECT_TRUE(operation.done());
  // The failure lives in the Operation's result oneof, not in the RPC status, which was OK.
  ASSERT_EQ(operation.result_case(), google::longrunning::Operation::kError);
  EXPECT_EQ(operation.error().message(), "Too many records.");
  // Index 1 is the second poll; each poll records its own request.
  EXPECT_EQ(operations_.get_operation.calls()[1].requests[0].name(), "operations/1");

  knowledge::FindResponse found;
  found.add_records()->set_text("fact");
  knowledge_.find_knowledge.Enqueue({.responses = {found}});
  knowledge::FindRequest find;
  find.add_knowledge("knowledge/k");
  find.mutable_search_query()->set_text_query("what?");
  knowledge::FindResponse find_response;
  ASSERT_TRUE(knowledge_stub->FindKnowledge(NewContext().get(), find, &find_response).ok());
  ASSERT_EQ(find_response.records_size(), 1);
  EXPECT_EQ(find_response.records(0).text(), "fact");

  knowledge::DeleteKnowledgeRequest remove;
  remove.set_name("knowledge/k");
  google::protobuf::Empty empty;
  // Nothing was enqueued for delete, so the default empty answer with OK status is returned.
  EXPECT_TRUE(knowledge_stub->DeleteKnowledge(NewContext().get(), remove, &empty).ok());

  const auto updates = knowledge_.update_knowledge.calls();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].requests[0].SerializeAsString(), update.SerializeAsString());
  // The delete request is still recorded even though it was answered by default.
  EXPECT_EQ(knowledge_.delete_knowledge.calls()[0].requests[0].name(), "knowledge/k");
}

TEST_F(FakeServicesTest, SynthesizeSpeechStreamsTheScriptedResponsesThenTheStatus) {
  auto stub = tts::TextToSpeech::NewStub(channel_);

  tts::ListVoicesResponse voices;
  voices.add_voices()->set_name("a");
  voices.add_voices()->set_name("b");
  tts_.list_voices.Enqueue({.responses = {voices}});
  tts::ListVoicesResponse listed;
  ASSERT_TRUE(stub->ListVoices(NewContext().get(), tts::ListVoicesRequest(), &listed).ok());
  EXPECT_EQ(listed.voices_size(), 2);

  tts::SynthesizeSpeechResponse first;
  first.set_audio_content("one");
  first.mutable_phoneme_timing_info()->add_phoneme_timestamps()->set_phoneme("w");
  tts::SynthesizeSpeechResponse second;
  second.set_audio_content("two");
  // The first entry streams two responses then ends OK; the second streams one response and then
  // ends with UNAVAILABLE, so scripted responses precede a non-OK status.
  tts_.synthesize_speech.Enqueue({.responses = {first, second}});
  tts_.synthesize_speech.Enqueue(
      {.responses = {first}, .status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "Overloaded.")});

  tts::SynthesizeSpeechRequest request;
  request.mutable_input()->set_text("hello");
  request.mutable_voice()->set_name("speaker");
  request.mutable_audio_config()->set_audio_encoding(tts::LINEAR16);
  request.mutable_audio_config()->set_sample_rate_hertz(16000);
  request.set_model_id("model");

  struct Expected {
    std::vector<std::string> audio;
    grpc::StatusCode code;
  };
  // Each iteration opens a new call, which consumes the next script entry in order.
  for (const Expected& expected : {Expected{{"one", "two"}, grpc::StatusCode::OK},
                                   Expected{{"one"}, grpc::StatusCode::UNAVAILABLE}}) {
    auto context = NewContext();
    std::unique_ptr<grpc::ClientReaderInterface<tts::SynthesizeSpeechResponse>> reader =
        stub->SynthesizeSpeech(context.get(), request);
    std::vector<std::string> audio;
    tts::SynthesizeSpeechResponse response;
    while (reader->Read(&response)) audio.push_back(response.audio_content());
    EXPECT_EQ(audio, expected.audio);
    // Finish is called after the stream is drained, and reports the status from the script entry.
    EXPECT_EQ(reader->Finish().error_code(), expected.code);
  }
  EXPECT_EQ(tts_.synthesize_speech.calls()[0].requests[0].SerializeAsString(),
            request.SerializeAsString());
}

// Builds a response with one final result carrying a single alternative, the shape the transcript
// loops below index with (0) and (0).
stt::StreamTranscribeResponse FinalTranscript(const std::string& text) {
  stt::StreamTranscribeResponse response;
  stt::TranscriptionResult* result = response.add_transcription_results();
  result->add_alternatives()->set_transcript(text);
  result->set_is_final(true);
  return response;
}

TEST_F(FakeServicesTest, StreamTranscribeReadsConfigAudioAndEndThenAnswers) {
  // No respond_after_requests is set, so both responses come only after the client has finished
  // writing.
  stt_.stream_transcribe.Enqueue({.responses = {FinalTranscript("hello"), FinalTranscript("you")}});
  auto stub = stt::SpeechToTextService::NewStub(channel_);
  auto context = NewContext();
  auto stream = stub->StreamTranscribe(context.get());

  stt::StreamTranscribeRequest request;
  request.mutable_config()->set_language_code(ai::velkara::language_codes::EN_US);
  // The same request object is reused; setting another payload field switches the oneof, so each
  // Write sends one payload kind.
  ASSERT_TRUE(stream->Write(request));
  for (const char* chunk : {"pcm1", "pcm2"}) {
    request.mutable_audio()->set_content(chunk);
    ASSERT_TRUE(stream->Write(request));
  }
  request.mutable_end_of_stream();
  ASSERT_TRUE(stream->Write(request));
  // Closing the write side ends the fake's read of the request stream, after which its scripted
  // answers are sent.
  ASSERT_TRUE(stream->WritesDone());

  std::vector<std::string> transcripts;
  stt::StreamTranscribeResponse response;
  while (stream->Read(&response)) {
    transcripts.push_back(response.transcription_results(0).alternatives(0).transcript());
  }
  EXPECT_THAT(transcripts, ElementsAre("hello", "you"));
  EXPECT_TRUE(stream->Finish().ok());

  const auto calls = stt_.stream_transcribe.calls();
  ASSERT_EQ(calls.size(), 1u);
  std::vector<stt::StreamTranscribeRequest::PayloadCase> cases;
  // Recording the payload case of each request checks the order of config, audio and end,
  // independent of their contents.
  for (const auto& sent : calls[0].requests) cases.push_back(sent.payload_case());
  EXPECT_THAT(
      cases, ElementsAre(stt::StreamTranscribeRequest::kConfig,
                         stt::StreamTranscribeRequest::kAudio, stt::StreamTranscribeRequest::kAudio,
                         stt::StreamTranscribeRequest::kEndOfStream));
  // Index 2 is the second audio chunk, the last content written before end of stream.
  EXPECT_EQ(calls[0].requests[2].audio().content(), "pcm2");
}

TEST_F(FakeServicesTest, StreamTranscribeCanAnswerBeforeTheClientCloses) {
  // respond_after_requests = 1 makes the fake answer after the first request while the client's
  // write side is still open.
  stt_.stream_transcribe.Enqueue(
      {.responses = {FinalTranscript("early")}, .respond_after_requests = 1});
  auto stub = stt::SpeechToTextService::NewStub(channel_);
  auto context = NewContext();
  auto stream = stub->StreamTranscribe(context.get());

  stt::StreamTranscribeRequest request;
  request.mutable_audio()->set_content("pcm");
  ASSERT_TRUE(stream->Write(request));
  stt::StreamTranscribeResponse response;
  // Succeeds before WritesDone, showing the response did not wait for the client to close.
  ASSERT_TRUE(stream->Read(&response));
  EXPECT_EQ(response.transcription_results(0).alternatives(0).transcript(), "early");

  request.mutable_end_of_stream();
  ASSERT_TRUE(stream->Write(request));
  ASSERT_TRUE(stream->WritesDone());
  // The only scripted response was already read, so the stream now ends.
  EXPECT_FALSE(stream->Read(&response));
  EXPECT_TRUE(stream->Finish().ok());
  // The end-of-stream message written after the answer is still recorded, giving two requests.
  EXPECT_EQ(stt_.stream_transcribe.calls()[0].requests.size(), 2u);
}

// One call per service, in the form (unary, server streaming, bidirectional) the clients use.
struct ServiceCall {
  // Used with SCOPED_TRACE so a failing expectation names the service.
  std::string name;
  // Makes the service hold the next call until the client gives up.
  std::function<void()> hold;
  // Makes one call with the given context, reading any streamed replies to the end, and returns
  // the final status.
  std::function<grpc::Status(grpc::ClientContext*)> call;
  // The "authorization" metadata of the service's latest call.
  std::function<std::optional<std::string>()> authorization;
};

// Returns nullopt when the method has no calls yet; otherwise the metadata of the last call, which
// is itself an optional.
template <typename Method>
std::optional<std::string> LatestAuthorization(const Method& method) {
  const auto calls = method.calls();
  if (calls.empty()) return std::nullopt;
  return calls.back().Metadata("authorization");
}

// Services are captured by raw pointer, so they must outlive the returned calls; the fixture's
// members do. Stubs are held by shared_ptr so the lambdas stay copyable inside std::function.
std::vector<ServiceCall> ServiceCalls(FakeEmbeddingService& embedding_service,
                                      FakeKnowledgeService& knowledge_service,
                                      FakeKnowledgeOperationsService& operations_service,
                                      FakeSpeechToTextService& stt_service,
                                      FakeTextToSpeechService& tts_service,
                                      const std::shared_ptr<grpc::Channel>& channel) {
  std::shared_ptr<embedding::EmbeddingService::StubInterface> embedding_stub =
      embedding::EmbeddingService::NewStub(channel);
  std::shared_ptr<knowledge::KnowledgeService::StubInterface> knowledge_stub =
      knowledge::KnowledgeService::NewStub(channel);
  std::shared_ptr<knowledge::Operations::StubInterface> operations_stub =
      knowledge::Operations::NewStub(channel);
  std::shared_ptr<stt::SpeechToTextService::StubInterface> stt_stub =
      stt::SpeechToTextService::NewStub(channel);
  std::shared_ptr<tts::TextToSpeech::StubInterface> tts_stub = tts::TextToSpeech::NewStub(channel);
  // Each call sends a default empty request, since only metadata, status and timing are under
  // test.
  return {
      {"embed", [s = &embedding_service] { s->embed.Enqueue({.delay = kHold}); },
       [embedding_stub](grpc::ClientContext* context) {
         embedding::EmbedResponse response;
         return embedding_stub->Embed(context, embedding::EmbedRequest(), &response);
       },
       [s = &embedding_service] { return LatestAuthorization(s->embed); }},
      {"find knowledge", [s = &knowledge_service] { s->find_knowledge.Enqueue({.delay = kHold}); },
       [knowledge_stub](grpc::ClientContext* context) {
         knowledge::FindResponse response;
         return knowledge_stub->FindKnowledge(context, knowledge::FindRequest(), &response);
       },
       [s = &knowledge_service] { return LatestAuthorization(s->find_knowledge); }},
      {"get operation", [s = &operations_service] { s->get_operation.Enqueue({.delay = kHold}); },
       [operations_stub](grpc::ClientContext* context) {
         google::longrunning::Operation response;
         return operations_stub->GetOperation(context, google::longrunning::GetOperationRequest(),
                                              &response);
       },
       [s = &operations_service] { return LatestAuthorization(s->get_operation); }},
      {"synthesize speech", [s = &tts_service] { s->synthesize_speech.Enqueue({.delay = kHold}); },
       [tts_stub](grpc::ClientContext* context) {
         auto reader = tts_stub->SynthesizeSpeech(context, tts::SynthesizeSpeechRequest());
         tts::SynthesizeSpeechResponse response;
         // Draining the reader is needed before Finish can report the server's final status.
         while (reader->Read(&response)) {
         }
         return reader->Finish();
       },
       [s = &tts_service] { return LatestAuthorization(s->synthesize_speech); }},
      {"stream transcribe", [s = &stt_service] { s->stream_transcribe.Enqueue({.delay = kHold}); },
       [stt_stub](grpc::ClientContext* context) {
         auto stream = stt_stub->StreamTranscribe(context);
         // Closes the write side at once, so the fake sees a stream with no requests and the call
         // still runs to its status.
         stream->WritesDone();
         stt::StreamTranscribeResponse response;
         while (stream->Read(&response)) {
         }
         return stream->Finish();
       },
       [s = &stt_service] { return LatestAuthorization(s->stream_transcribe); }},
  };
}

// Nothing is enqueued, so every method answers with its default and the call must be OK.
TEST_F(FakeServicesTest, EveryServiceReceivesTheAuthorizationMetadata) {
  for (const ServiceCall& c :
       ServiceCalls(embedding_, knowledge_, operations_, stt_, tts_, channel_)) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.call(NewContext().get()).ok());
    // The value must reach the fake unchanged for the unary, server-streaming and bidirectional
    // forms alike.
    EXPECT_THAT(c.authorization(), Optional(std::string(kAuthorization)));
  }
}

TEST_F(FakeServicesTest, EveryCallEndsWithDeadlineExceededWhenItsDeadlinePasses) {
  for (const ServiceCall& c :
       ServiceCalls(embedding_, knowledge_, operations_, stt_, tts_, channel_)) {
    SCOPED_TRACE(c.name);
    // Holding makes the fake wait forever, so the 100 ms client deadline is the only thing that
    // ends the call.
    c.hold();
    EXPECT_EQ(c.call(NewContext(absl::Milliseconds(100)).get()).error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
  }
}

TEST_F(FakeServicesTest, AnInfiniteDeadlineNeverExpires) {
  // A short delay makes the call actually wait, so an infinite deadline that were mishandled would
  // show up as a failure.
  embedding_.embed.Enqueue({.delay = absl::Milliseconds(20)});
  auto stub = embedding::EmbeddingService::NewStub(channel_);
  // A fresh context built by hand, without NewContext's finite deadline.
  grpc::ClientContext context;
  context.set_deadline(TimeToGprTimespec(absl::InfiniteFuture()));
  embedding::EmbedResponse response;
  EXPECT_TRUE(stub->Embed(&context, embedding::EmbedRequest(), &response).ok());
}

// Calls `path` with no request fields through the generic stub and returns the call's status.
grpc::Status CallByPath(const std::shared_ptr<grpc::Channel>& channel, const std::string& path) {
  // Uses the generic stub so a method is reached purely by its path string, independent of any
  // generated stub.
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(TimeToGprTimespec(absl::Now() + absl::Seconds(30)));
  grpc::CompletionQueue queue;
  grpc::ByteBuffer request;
  grpc::Slice empty("");
  // A single empty slice gives a zero-byte message body, which parses as an empty request for
  // every method.
  request = grpc::ByteBuffer(&empty, 1);
  grpc::ByteBuffer response;
  grpc::Status status;
  auto call = stub.PrepareUnaryCall(&context, path, request, &queue);
  call->StartCall();
  // The tag value 1 only has to be non-null; just one event is expected on the queue.
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  // Blocks until the Finish event arrives, after which status is filled in.
  EXPECT_TRUE(queue.Next(&tag, &ok));
  queue.Shutdown();
  // The queue must be shut down and drained before it is destroyed at the end of this function.
  while (queue.Next(&tag, &ok)) {
  }
  return status;
}

TEST_F(FakeServicesTest, EveryMethodPathIsServed) {
  // Each method answers once; a streaming method's single answer makes a valid unary reply.
  embedding_.embed.Enqueue({.responses = {embedding::EmbedResponse()}});
  tts_.synthesize_speech.Enqueue({.responses = {tts::SynthesizeSpeechResponse()}});
  stt_.stream_transcribe.Enqueue({.responses = {stt::StreamTranscribeResponse()}});
  // Twelve paths cover every method of the four services; unary methods without a script answer
  // with their default.
  const std::vector<std::string> kPaths = {
      "/ai.velkara.embedding.v1alpha.EmbeddingService/Embed",
      "/ai.velkara.knowledge_retrieval.v1alpha.KnowledgeService/CreateKnowledge",
      "/ai.velkara.knowledge_retrieval.v1alpha.KnowledgeService/UpdateKnowledge",
      "/ai.velkara.knowledge_retrieval.v1alpha.KnowledgeService/ListKnowledge",
      "/ai.velkara.knowledge_retrieval.v1alpha.KnowledgeService/DeleteKnowledge",
      "/ai.velkara.knowledge_retrieval.v1alpha.KnowledgeService/GetKnowledge",
      "/ai.velkara.knowledge_retrieval.v1alpha.KnowledgeService/FindKnowledge",
      "/ai.velkara.knowledge_retrieval.v1alpha.Operations/GetOperation",
      "/ai.velkara.speech_to_text.v1alpha.SpeechToTextService/StreamTranscribe",
      "/ai.velkara.tts.v1alpha.TextToSpeech/ListVoices",
      "/ai.velkara.tts.v1alpha.TextToSpeech/SyncSynthesizeSpeech",
      "/ai.velkara.tts.v1alpha.TextToSpeech/SynthesizeSpeech",
  };
  for (const std::string& path : kPaths) {
    const grpc::Status status = CallByPath(channel_, path);
    EXPECT_TRUE(status.ok()) << path << ": " << status.error_message();
  }
  // A path no service registers is rejected by gRPC itself and reaches no fake.
  EXPECT_EQ(CallByPath(channel_, "/ai.velkara.tts.v1alpha.TextToSpeech/Missing").error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  // The sum equals the path count only if each served path reached its method exactly once and the
  // missing path reached none.
  const std::size_t calls =
      embedding_.embed.call_count() + knowledge_.create_knowledge.call_count() +
      knowledge_.update_knowledge.call_count() + knowledge_.list_knowledge.call_count() +
      knowledge_.delete_knowledge.call_count() + knowledge_.get_knowledge.call_count() +
      knowledge_.find_knowledge.call_count() + operations_.get_operation.call_count() +
      stt_.stream_transcribe.call_count() + tts_.list_voices.call_count() +
      tts_.sync_synthesize_speech.call_count() + tts_.synthesize_speech.call_count();
  EXPECT_EQ(calls, kPaths.size());
}

}  // namespace
}  // namespace velkara::testing

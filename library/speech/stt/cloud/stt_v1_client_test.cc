// The remote recognition client against a real gRPC server on loopback that serves the
// speech-to-text service from the same schema, scripted per call.
#include "library/speech/stt/cloud/stt_v1_client.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/speech/stt/cloud/pcm_converter.h"
#include "library/speech/stt/cloud/stt_v1_stream_reader_writer.h"
#include "tests/fakes/fake_speech_to_text_service.h"
#include "tests/fakes/loopback_server.h"
#include "tests/support/stream_drain.h"

namespace velkara::library {
namespace {

namespace stt = ::ai::velkara::speech_to_text::v1alpha;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::velkara::testing::FakeSpeechToTextService;
using ::velkara::testing::LoopbackServer;
using ::velkara::testing::RawBytes;
using ::velkara::testing::RawSpeechToTextService;
using ::velkara::testing::ScriptedReply;

constexpr absl::Duration kHold = absl::InfiniteDuration();
// Far below the call's 10-second deadline: an operation that returns within it did not wait for the
// deadline.
constexpr absl::Duration kPrompt = absl::Seconds(5);

stt::TranscriptionResult Result(bool is_final, std::optional<std::string> transcript) {
  stt::TranscriptionResult result;
  if (transcript.has_value()) result.add_alternatives()->set_transcript(*transcript);
  result.set_is_final(is_final);
  return result;
}

stt::StreamTranscribeResponse Response(std::vector<stt::TranscriptionResult> results) {
  stt::StreamTranscribeResponse response;
  for (auto& result : results) *response.add_transcription_results() = std::move(result);
  return response;
}

stt::StreamTranscribeResponse Final(const std::string& transcript) {
  return Response({Result(true, transcript)});
}

stt::StreamTranscribeResponse Interim(const std::string& transcript) {
  return Response({Result(false, transcript)});
}

AudioChunk Tone(int sample_rate, double seconds) {
  AudioChunk audio{.data = std::vector<float>(static_cast<std::size_t>(sample_rate * seconds)),
                   .sample_rate = sample_rate};
  for (std::size_t i = 0; i < audio.data.size(); ++i) {
    audio.data[i] = 0.25f * std::sin(2.0 * M_PI * 440.0 * i / sample_rate);
  }
  return audio;
}

// What a consumer reads from a recognition stream: every item, then the status of one more `Read`.
// The stream's results, and a read after `HasNext` said false.
struct Drained : velkara::testing::Drained<std::string> {
  absl::Status last_read;
};

Drained Drain(InputStream<std::string>& stream) {
  // A braced list is evaluated in order: the extra read comes after the stream has ended.
  return Drained{velkara::testing::DrainResults(stream), stream.Read().status()};
}

// A client over a channel to `Service` on loopback, and one over a stub on the same channel.
template <typename Service>
class LoopbackServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = LoopbackServer::Create({&service_});
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
    client_ =
        std::make_unique<SttV1Client>(server_->NewChannel(), "test-key", SpeechRecognitionConfig{});
    stub_client_ = std::make_unique<SttV1Client>(
        SttV1Client::SpeechToTextService::NewStub(server_->NewChannel()), "test-key",
        SpeechRecognitionConfig{});
  }

  std::unique_ptr<InputStream<std::string>> Recognize(AudioChunk audio) {
    return Recognize(*client_, std::move(audio));
  }

  static std::unique_ptr<InputStream<std::string>> Recognize(const SttV1Client& client,
                                                             AudioChunk audio) {
    auto stream = client.RecognizeSpeech(std::move(audio), std::nullopt);
    EXPECT_TRUE(stream.ok()) << stream.status();
    return stream.ok() ? std::move(*stream) : nullptr;
  }

  // The service outlives the server, which cancels and drains its calls when destroyed.
  Service service_;
  std::unique_ptr<LoopbackServer> server_;
  std::unique_ptr<SttV1Client> client_;
  std::unique_ptr<SttV1Client> stub_client_;
};

using SttV1ClientTest = LoopbackServiceTest<FakeSpeechToTextService>;

TEST_F(SttV1ClientTest, SendsConfigThenPcmPiecesThenEndOfStreamThenHalfCloses) {
  struct Case {
    int sample_rate;
    std::vector<std::size_t> piece_sizes;
  };
  // One second at either rate is 16000 samples at 16 kHz: 32000 bytes.
  const Case kCases[] = {{48000, {15360, 15360, 1280}}, {16000, {15360, 15360, 1280}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sample_rate);
    service_.stream_transcribe.Enqueue({.responses = {Final("hello")}});
    const std::size_t call = service_.stream_transcribe.call_count();
    std::unique_ptr<InputStream<std::string>> stream = Recognize(Tone(c.sample_rate, 1.0));
    ASSERT_NE(stream, nullptr);
    // The fake answers only once the client has closed its side, so the transcript arriving shows
    // that the writes were done.
    const Drained drained = Drain(*stream);
    EXPECT_THAT(drained.items, ElementsAre("hello"));

    const auto recorded = service_.stream_transcribe.calls().at(call);
    EXPECT_THAT(recorded.Metadata("authorization"), Optional(std::string("Basic test-key")));
    ASSERT_EQ(recorded.requests.size(), c.piece_sizes.size() + 2);
    const stt::StreamTranscribeRequest& config = recorded.requests.front();
    ASSERT_EQ(config.payload_case(), stt::StreamTranscribeRequest::kConfig);
    EXPECT_EQ(config.config().language_code(), ai::velkara::language_codes::EN_US);
    EXPECT_FALSE(config.config().has_silence_duration_threshold_ms());
    std::string sent;
    for (std::size_t i = 0; i < c.piece_sizes.size(); ++i) {
      const stt::StreamTranscribeRequest& piece = recorded.requests[i + 1];
      ASSERT_EQ(piece.payload_case(), stt::StreamTranscribeRequest::kAudio);
      EXPECT_EQ(piece.audio().content().size(), c.piece_sizes[i]);
      sent += piece.audio().content();
    }
    EXPECT_EQ(recorded.requests.back().payload_case(), stt::StreamTranscribeRequest::kEndOfStream);
    if (c.sample_rate == 16000) {
      // At the target rate the samples go out unchanged, in order.
      const std::vector<std::uint8_t> pcm = ConvertRawToPCM16(Tone(16000, 1.0).data);
      EXPECT_EQ(sent, std::string(pcm.begin(), pcm.end()));
    }
  }
}

TEST_F(SttV1ClientTest, YieldsOnlyTheFirstFinalTranscript) {
  struct Case {
    const char* name;
    ScriptedReply<stt::StreamTranscribeResponse> reply;
    std::vector<std::string> items;
    absl::Status error;
  };
  const absl::Status kNoMore = absl::InvalidArgumentError("No more tokens to read!");
  const Case kCases[] = {
      {"interim then final", {.responses = {Interim("hel"), Final("hello")}}, {"hello"}, {}},
      {"two finals in one response",
       {.responses = {Response(
            {Result(false, "x"), Result(true, "first"), Result(true, "second")})}},
       {"first"},
       {}},
      {"finals in two responses", {.responses = {Final("one"), Final("two")}}, {"one"}, {}},
      {"final without alternatives",
       {.responses = {Response({Result(true, std::nullopt)})}},
       {""},
       {}},
      {"empty response first", {.responses = {Response({}), Final("later")}}, {"later"}, {}},
      {"only interim results", {.responses = {Interim("a"), Interim("ab")}}, {}, {}},
      {"no response", {}, {}, {}},
      // The first final result is the whole transcript: the call ends there, and how the service
      // ended it, before or after the client's cancel, does not change the transcript.
      {"error after the final",
       {.responses = {Final("hello ")},
        .status = grpc::Status(grpc::StatusCode::INTERNAL, "late failure")},
       {"hello "},
       {}},
      {"error after a later final",
       {.responses = {Final("hello "), Final("world")},
        .status = grpc::Status(grpc::StatusCode::INTERNAL, "late failure")},
       {"hello "},
       {}},
      {"error before any final",
       {.responses = {Interim("a")},
        .status = grpc::Status(grpc::StatusCode::INTERNAL, "late failure")},
       {},
       absl::InternalError("gRPC failed: late failure")},
      {"rejected key",
       {.status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Invalid API key.")},
       {},
       absl::InternalError("gRPC failed: Invalid API key.")},
  };
  // Well-formed responses read the same whether the client parses them or its stub does.
  for (const SttV1Client* client : {client_.get(), stub_client_.get()}) {
    SCOPED_TRACE(client == client_.get() ? "over a channel" : "over a stub");
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      service_.stream_transcribe.Enqueue(c.reply);
      std::unique_ptr<InputStream<std::string>> stream = Recognize(*client, Tone(16000, 0.1));
      ASSERT_NE(stream, nullptr);
      const Drained drained = Drain(*stream);
      EXPECT_EQ(drained.items, c.items);
      EXPECT_EQ(drained.error, c.error);
      // After the end: the stored error again, or the end-of-stream message.
      EXPECT_EQ(drained.last_read, c.error.ok() ? kNoMore : c.error);
      EXPECT_FALSE(stream->HasNext());
    }
  }
}

TEST_F(SttV1ClientTest, MetadataCountsTheFinalResult) {
  service_.stream_transcribe.Enqueue({.responses = {Final("hello")}});
  std::unique_ptr<InputStream<std::string>> stream = Recognize(Tone(16000, 0.1));
  ASSERT_NE(stream, nullptr);
  const nlohmann::json before = stream->GetMetadata();
  EXPECT_EQ(before["metrics"]["num_chunks_recognized"], 0);
  EXPECT_EQ(before["metrics"]["first_chunk_latency_ms"], 0);
  EXPECT_EQ(before["metrics"]["e2e_generation_latency_ms"], 0);

  Drain(*stream);
  const nlohmann::json metrics = stream->GetMetadata()["metrics"];
  EXPECT_EQ(metrics["num_chunks_recognized"], 1);
  ASSERT_TRUE(metrics["first_chunk_latency_ms"].is_number_integer());
  ASSERT_TRUE(metrics["e2e_generation_latency_ms"].is_number_integer());
  const std::int64_t first = metrics["first_chunk_latency_ms"];
  const std::int64_t e2e = metrics["e2e_generation_latency_ms"];
  EXPECT_GE(first, 0);
  EXPECT_GE(e2e, first);
  EXPECT_LE(e2e - first, 1000);  // Two clock reads in a row; generous on a loaded machine.
}

TEST_F(SttV1ClientTest, ReturnedStreamIsClosedForWriting) {
  service_.stream_transcribe.Enqueue({.responses = {Final("hello")}});
  std::unique_ptr<InputStream<std::string>> stream = Recognize(Tone(16000, 0.1));
  ASSERT_NE(stream, nullptr);
  auto* io = dynamic_cast<InputOutputSTTStream*>(stream.get());
  ASSERT_NE(io, nullptr);
  EXPECT_FALSE(io->Write(Tone(16000, 0.1)));
  io->Close(absl::InternalError("ignored"));
  io->Close();
  EXPECT_THAT(Drain(*stream).items, ElementsAre("hello"));
  // Cancelling a stream whose call has ended changes nothing.
  io->Cancel();
  EXPECT_FALSE(stream->HasNext());
  // Config, one audio piece and the end-of-stream marker: nothing was sent after closing.
  EXPECT_EQ(service_.stream_transcribe.calls().at(0).requests.size(), 3u);
}

TEST_F(SttV1ClientTest, EndsTheCallAtTheFinalResultWhileTheServiceKeepsItOpen) {
  // The service sends the final result and then neither ends the call nor stops streaming until the
  // client cancels: the transcript and the end of the stream come without waiting for the service,
  // and the client's own cancelling is no failure.
  const ScriptedReply<stt::StreamTranscribeResponse> kReplies[] = {
      {.responses = {Final("done")}, .hold = kHold},
      {.responses = {Final("done"), Interim("more"), Final("later")}, .hold = kHold},
  };
  for (const SttV1Client* client : {client_.get(), stub_client_.get()}) {
    SCOPED_TRACE(client == client_.get() ? "over a channel" : "over a stub");
    for (const auto& reply : kReplies) {
      SCOPED_TRACE(reply.responses.size());
      service_.stream_transcribe.Enqueue(reply);
      const std::size_t call = service_.stream_transcribe.call_count();
      std::unique_ptr<InputStream<std::string>> stream = Recognize(*client, Tone(16000, 0.1));
      ASSERT_NE(stream, nullptr);
      std::future<Drained> drain = std::async(std::launch::async, [&] { return Drain(*stream); });
      // Only a guard against waiting for the call's deadline, twice as far away.
      ASSERT_EQ(drain.wait_for(absl::ToChronoSeconds(kPrompt)), std::future_status::ready);
      const Drained drained = drain.get();
      EXPECT_THAT(drained.items, ElementsAre("done"));
      EXPECT_TRUE(drained.error.ok()) << drained.error;
      EXPECT_EQ(drained.last_read, absl::InvalidArgumentError("No more tokens to read!"));
      // The service's call ends because the client cancelled it.
      const auto recorded = service_.stream_transcribe.AwaitEnd(call, kPrompt);
      ASSERT_TRUE(recorded.has_value());
      EXPECT_TRUE(recorded->cancelled);
      // Cancelling a stream whose call has ended changes nothing.
      dynamic_cast<InputOutputSTTStream&>(*stream).Cancel();
      EXPECT_FALSE(stream->HasNext());
    }
  }
}

TEST_F(SttV1ClientTest, ServiceThatHoldsTheCallFailsAtTheDeadline) {
  service_.stream_transcribe.Enqueue({.delay = kHold});
  std::unique_ptr<InputStream<std::string>> stream = Recognize(Tone(16000, 0.1));
  ASSERT_NE(stream, nullptr);
  const Drained drained = Drain(*stream);
  EXPECT_THAT(drained.items, IsEmpty());
  EXPECT_EQ(drained.error, absl::InternalError("gRPC failed: Deadline Exceeded"));
}

TEST_F(SttV1ClientTest, CancelFromAnotherThreadReturnsPromptly) {
  service_.stream_transcribe.Enqueue({.delay = kHold});
  std::unique_ptr<InputStream<std::string>> stream = Recognize(Tone(16000, 0.1));
  ASSERT_NE(stream, nullptr);
  auto* io = dynamic_cast<InputOutputSTTStream*>(stream.get());
  ASSERT_NE(io, nullptr);

  std::promise<void> reading;
  std::future<bool> has_next = std::async(std::launch::async, [&] {
    reading.set_value();
    return stream->HasNext();
  });
  reading.get_future().wait();
  // Give the reader time to block in gRPC; the outcome is the same if it has not yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const absl::Time start = absl::Now();
  io->Cancel();
  EXPECT_LT(absl::Now() - start, kPrompt);
  ASSERT_EQ(has_next.wait_for(absl::ToChronoSeconds(kPrompt)), std::future_status::ready);
  // Our own cancellation is no failure: the stream simply ends.
  EXPECT_FALSE(has_next.get());
  EXPECT_EQ(stream->Read().status(), absl::InvalidArgumentError("No more tokens to read!"));
  io->Cancel();  // A second cancel does nothing.
  EXPECT_FALSE(stream->HasNext());
}

TEST_F(SttV1ClientTest, DestroyingAnUnreadStreamAbandonsTheCall) {
  service_.stream_transcribe.Enqueue({.delay = kHold});
  std::unique_ptr<InputStream<std::string>> stream = Recognize(Tone(16000, 0.1));
  ASSERT_NE(stream, nullptr);
  const absl::Time start = absl::Now();
  stream.reset();
  EXPECT_LT(absl::Now() - start, kPrompt);
  // The service sees the call end and is free for the next one.
  service_.stream_transcribe.Enqueue({.responses = {Final("next")}});
  std::unique_ptr<InputStream<std::string>> next = Recognize(Tone(16000, 0.1));
  ASSERT_NE(next, nullptr);
  EXPECT_THAT(Drain(*next).items, ElementsAre("next"));
}

TEST_F(SttV1ClientTest, RefusesAudioItCannotSend) {
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> empty =
      client_->RecognizeSpeech(AudioChunk{.data = {}, .sample_rate = 16000}, std::nullopt);
  EXPECT_EQ(empty.status(), absl::InvalidArgumentError("Audio chunk is empty."));
  EXPECT_EQ(service_.stream_transcribe.call_count(), 0u);

  // A sample rate of 0 cannot be resampled: the call was started and configured, then abandoned.
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> no_rate =
      client_->RecognizeSpeech(AudioChunk{.data = {0.1f, 0.2f}, .sample_rate = 0}, std::nullopt);
  EXPECT_EQ(no_rate.status(), absl::InternalError("Failed to write audio content."));
  const absl::Time until = absl::Now() + kPrompt;
  while (service_.stream_transcribe.call_count() == 0 && absl::Now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(service_.stream_transcribe.call_count(), 1u);
}

TEST_F(SttV1ClientTest, ConcurrentRecognitionsShareOneClient) {
  service_.stream_transcribe.SetDefault({.responses = {Final("same")}});
  constexpr int kThreads = 4;
  std::vector<std::future<std::vector<std::string>>> results;
  for (int i = 0; i < kThreads; ++i) {
    results.push_back(std::async(std::launch::async, [this] {
      auto stream = client_->RecognizeSpeech(Tone(48000, 0.5), std::nullopt);
      if (!stream.ok()) return std::vector<std::string>{stream.status().ToString()};
      return Drain(**stream).items;
    }));
  }
  for (auto& result : results) EXPECT_THAT(result.get(), ElementsAre("same"));
  EXPECT_EQ(service_.stream_transcribe.call_count(), static_cast<std::size_t>(kThreads));
}

// A service whose answer holds bytes that are not a response message: before the final result the
// stream must report them rather than take them for the end of the call, even when the service then
// ends the call well.
using SttV1ClientRawServiceTest = LoopbackServiceTest<RawSpeechToTextService>;

TEST_F(SttV1ClientRawServiceTest, AResponseThatCannotBeParsedEndsTheStreamWithAnError) {
  struct Case {
    const char* name;
    std::vector<std::string> responses;
    std::vector<std::string> items;
    absl::Status error;
  };
  const std::string kFinal = Final("hello ").SerializeAsString();
  const std::string kInterim = Interim("hel").SerializeAsString();
  // Field 2, length-delimited, five bytes announced and two sent.
  const std::string kTruncated = std::string("\x12\x05") + "ab";
  // A tag with field number zero, which no message has.
  const std::string kFieldZero(1, '\0');
  // A tag whose varint never ends.
  const std::string kUnendedTag = "\xff\xff";
  const absl::Status kParseError =
      absl::InternalError("gRPC failed: Failed to parse the service's response.");
  const Case kCases[] = {
      {"well-formed final", {kFinal}, {"hello "}, {}},
      {"truncated field before any final", {kInterim, kTruncated, kFinal}, {}, kParseError},
      {"field number zero before any final", {kFieldZero, kFinal}, {}, kParseError},
      {"unended tag before any final", {kInterim, kUnendedTag, kFinal}, {}, kParseError},
      // The call ends at the final result; what follows it is never read.
      {"truncated field after the final", {kFinal, kTruncated}, {"hello "}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedReply<grpc::ByteBuffer> reply;
    for (const std::string& bytes : c.responses) reply.responses.push_back(RawBytes(bytes));
    // The service itself ends the call well.
    reply.status = grpc::Status::OK;
    service_.stream_transcribe.Enqueue(std::move(reply));
    std::unique_ptr<InputStream<std::string>> stream = Recognize(Tone(16000, 0.1));
    ASSERT_NE(stream, nullptr);
    const Drained drained = Drain(*stream);
    EXPECT_EQ(drained.items, c.items);
    EXPECT_EQ(drained.error, c.error);
    EXPECT_EQ(drained.last_read,
              c.error.ok() ? absl::InvalidArgumentError("No more tokens to read!") : c.error);
    EXPECT_FALSE(stream->HasNext());
  }
}

TEST(SttV1ClientCreateTest, RefusesAnEmptyKeyAndCallsNothingAtCreation) {
  EXPECT_EQ(SttV1Client::Create("", {}).status(),
            absl::InvalidArgumentError("Velkara API key is empty!"));
  absl::StatusOr<std::unique_ptr<SttV1Client>> client = SttV1Client::Create("key", {});
  ASSERT_TRUE(client.ok()) << client.status();
  const ModelProperties properties = (*client)->model_properties();
  EXPECT_THAT(properties.supported_devices, IsEmpty());
  EXPECT_THAT(properties.model_id, IsEmpty());
}

}  // namespace
}  // namespace velkara::library

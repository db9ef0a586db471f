/*
 * Tests TtsClient and its stream reader against a fake text-to-speech service running on a
 * loopback server. Most tests script the fake's replies, synthesise "Hello there." for speaker
 * "Cora" and drain the stream. They then check the chunks, the metrics in the stream's metadata
 * and what the service received. One fixture builds a client over a channel and one over a stub on
 * the same server, so well-formed replies can be shown to read alike. A second fixture uses a raw
 * service that sends arbitrary bytes, to show that a response that cannot be parsed ends the
 * stream with an error.
 */
#include "library/speech/tts/cloud/tts_client.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/os_utils.h"
#include "library/speech/tts/cloud/tts_request_builder.h"
#include "library/speech/tts/cloud/tts_stream_reader.h"
#include "tests/fakes/fake_text_to_speech_service.h"
#include "tests/fakes/loopback_server.h"

namespace velkara::library {
namespace {

using ai::velkara::tts::v1alpha::SynthesizeSpeechRequest;
using ai::velkara::tts::v1alpha::SynthesizeSpeechResponse;
using ai::velkara::tts::v1alpha::TextToSpeech;
using ::testing::ElementsAre;
using ::testing::FloatEq;
using velkara::testing::FakeTextToSpeechService;
using velkara::testing::LoopbackServer;
using velkara::testing::RawBytes;
using velkara::testing::RawTextToSpeechService;
using ScriptedReply = velkara::testing::ScriptedReply<SynthesizeSpeechResponse>;

// 44 bytes that a WAV file starts with.
std::string WavHeader() {
  // Only the "RIFF" and "WAVEfmt " markers matter here; the four size bytes and the 0x01 padding
  // up to 44 bytes are filler.
  std::string header = "RIFF";
  header.append(4, '\x24');
  header += "WAVEfmt ";
  header.resize(44, '\x01');
  return header;
}

// One response carrying the given audio bytes and processed-character count.
SynthesizeSpeechResponse Audio(const std::string& bytes, int characters = 0) {
  SynthesizeSpeechResponse response;
  response.set_audio_content(bytes);
  response.set_num_processed_characters(characters);
  return response;
}

// An own-voice configuration with only the model id and the output sample rate set.
VelkaraSpeechSynthesisConfig OwnVoice(int sample_rate, std::string model_id = "") {
  VelkaraSpeechSynthesisConfig config;
  config.model_id = std::move(model_id);
  config.postprocessing.sample_rate = sample_rate;
  return config;
}

// Each pair of bytes is a little-endian signed 16-bit sample divided by 32768. The pair 00 80 is
// -32768 and gives -1.0, FF 7F is 32767, and 01 00 is 1. The seventh, unpaired byte yields no
// sample.
TEST(TtsStreamReaderTest, DecodesLittleEndianPcm) {
  const std::string bytes("\x00\x80\xFF\x7F\x01\x00\x05", 7);
  EXPECT_THAT(Pcm16ToFloat(bytes.data(), bytes.size()),
              ElementsAre(FloatEq(-1.0f), FloatEq(32767.0f / 32768.0f), FloatEq(1.0f / 32768.0f)));
  // Header detection needs the markers, not just a length of 44, and rejects 43 bytes even when
  // those bytes come from a real header.
  EXPECT_TRUE(HasWavHeader(WavHeader()));
  EXPECT_FALSE(HasWavHeader(std::string(44, 'R')));
  EXPECT_FALSE(HasWavHeader(WavHeader().substr(0, 43)));
}

class TtsClientTest : public ::testing::Test {
 protected:
  // Both clients share the 24000 Hz default and the key, so any difference between them comes only
  // from channel versus stub reading.
  void SetUp() override {
    server_ = *LoopbackServer::Create({&service_});
    client_ = std::make_unique<TtsClient>(server_->NewChannel(), OwnVoice(24000), "secret-key");
    stub_client_ = std::make_unique<TtsClient>(TextToSpeech::NewStub(server_->NewChannel()),
                                               OwnVoice(24000), "secret-key");
  }

  std::unique_ptr<InputStream<SpeechChunk>> Synthesize(
      TTSInterface::OptionalConfig config = std::nullopt) {
    return Synthesize(*client_, config);
  }

  // Requests the 12-character text "Hello there." for "Cora"; a failed start is reported with its
  // status.
  static std::unique_ptr<InputStream<SpeechChunk>> Synthesize(
      const TtsClient& client, TTSInterface::OptionalConfig config = std::nullopt) {
    absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> stream =
        client.SynthesizeSpeech({"Cora", std::nullopt}, {"Hello there.", std::nullopt}, config);
    EXPECT_TRUE(stream.ok()) << stream.status();
    return std::move(stream).value();
  }

  FakeTextToSpeechService service_;
  std::unique_ptr<LoopbackServer> server_;
  // Over a channel, as `Create` builds it, and over a stub on the same server.
  std::unique_ptr<TtsClient> client_;
  std::unique_ptr<TtsClient> stub_client_;
};

TEST_F(TtsClientTest, StreamsOneChunkPerResponse) {
  // The header is dropped and the bytes 00 40 decode to one sample of 0.5; the phoneme start is
  // built from 1 second plus 500000000 nanoseconds, which gives 1.5.
  SynthesizeSpeechResponse first = Audio(WavHeader() + std::string("\x00\x40", 2), 5);
  auto* stamp = first.mutable_phoneme_timing_info()->add_phoneme_timestamps();
  stamp->set_phoneme("h");
  stamp->mutable_start_time()->set_seconds(1);
  stamp->mutable_start_time()->set_nanos(500000000);
  // Only the first response carries a header; the others are bare samples and are used whole, even
  // when they are 44 bytes long.
  service_.synthesize_speech.Enqueue(
      {.responses = {first, Audio(std::string(43, '\x01'), 7), Audio(std::string(44, '\x02'))}});

  std::unique_ptr<InputStream<SpeechChunk>> stream = Synthesize();
  std::vector<SpeechChunk> chunks;
  while (stream->HasNext()) {
    absl::StatusOr<SpeechChunk> chunk = stream->Read();
    ASSERT_TRUE(chunk.ok()) << chunk.status();
    chunks.push_back(*std::move(chunk));
  }
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_THAT(chunks[0].waveform, ElementsAre(FloatEq(0.5f)));
  ASSERT_EQ(chunks[0].phoneme_timestamps.size(), 1u);
  EXPECT_EQ(chunks[0].phoneme_timestamps[0].phoneme, "h");
  EXPECT_FLOAT_EQ(chunks[0].phoneme_timestamps[0].start_time_sec, 1.5f);
  // 43 bytes give 21 samples and carry one byte forward; that byte plus the next 44 make 45 bytes,
  // so the third chunk has 22 samples.
  EXPECT_EQ(chunks[1].waveform.size(), 21u);
  EXPECT_EQ(chunks[2].waveform.size(), 22u);
  for (const SpeechChunk& chunk : chunks) EXPECT_EQ(chunk.sample_rate, 24000);

  // Past the end this reader gives InvalidArgument "No more tokens to read.", not the Internal
  // status that BlockingTTSStream returns.
  absl::StatusOr<SpeechChunk> past_end = stream->Read();
  EXPECT_EQ(past_end.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(past_end.status().message(), "No more tokens to read.");

  const nlohmann::json metrics = stream->GetMetadata()["metrics"];
  // 12 is the sum of the responses' processed-character counts, 5 + 7 + 0; first-chunk latency can
  // be no larger than end-to-end latency.
  EXPECT_EQ(metrics["num_prompt_characters"], 12);
  EXPECT_LE(metrics["first_chunk_latency_ms"].get<int64_t>(),
            metrics["e2e_generation_latency_ms"].get<int64_t>());

  const auto calls = service_.synthesize_speech.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The key travels as a "Basic" authorization header, and the request carries the text and the
  // default sample rate.
  EXPECT_EQ(calls[0].Metadata("authorization"), "Basic secret-key");
  EXPECT_EQ(calls[0].requests[0].input().text(), "Hello there.");
  EXPECT_EQ(calls[0].requests[0].audio_config().sample_rate_hertz(), 24000);
}

// A sample split between responses is joined. In the first case the lone byte 00 gives an empty
// chunk, and the next response completes 00 40 as 0.5 and then 00 20 as 0.25. Every response still
// counts as one chunk.
TEST_F(TtsClientTest, ASampleSplitBetweenResponsesIsJoined) {
  struct Case {
    const char* name;
    std::vector<std::string> responses;
    std::vector<float> samples;  // All chunks' samples, joined.
  };
  // 0x4000 is 0.5, 0x2000 is 0.25, 0xC000 is -0.5.
  const Case kCases[] = {
      {"one byte, then three",
       {std::string("\x00", 1), std::string("\x40\x00\x20", 3)},
       {0.5f, 0.25f}},
      {"three bytes, then one", {std::string("\x00\x40\x00", 3), "\x20"}, {0.5f, 0.25f}},
      {"a header, then an odd remainder",
       {WavHeader() + std::string("\x00\x40\x00", 3), std::string("\xC0\x00\x20", 3)},
       {0.5f, -0.5f, 0.25f}},
      {"an odd byte at the very end has no second half", {std::string("\x00\x40\x01", 3)}, {0.5f}},
  };
  // Well-formed responses read the same whether the client parses them or its stub does.
  for (const TtsClient* client : {client_.get(), stub_client_.get()}) {
    // Runs every case over both clients, so well-formed replies must read the same either way.
    SCOPED_TRACE(client == client_.get() ? "over a channel" : "over a stub");
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      ScriptedReply reply;
      for (const std::string& bytes : c.responses) reply.responses.push_back(Audio(bytes));
      service_.synthesize_speech.Enqueue(reply);
      std::unique_ptr<InputStream<SpeechChunk>> stream = Synthesize(*client);
      std::vector<float> samples;
      std::size_t chunks = 0;
      while (stream->HasNext()) {
        absl::StatusOr<SpeechChunk> chunk = stream->Read();
        ASSERT_TRUE(chunk.ok()) << chunk.status();
        samples.insert(samples.end(), chunk->waveform.begin(), chunk->waveform.end());
        ++chunks;
      }
      EXPECT_EQ(chunks, c.responses.size());
      EXPECT_EQ(samples, c.samples);
    }
  }
}

// A response with empty audio ends the stream after the 4-byte response has given 2 samples. The
// service holds the call open forever, so the reader must end the call itself. End-to-end latency
// must still be recorded as an integer.
TEST_F(TtsClientTest, EmptyAudioEndsTheStreamWhileTheServiceStillHoldsTheCall) {
  service_.synthesize_speech.Enqueue({.responses = {Audio(std::string(4, '\x01')), Audio("")},
                                      .hold = absl::InfiniteDuration()});
  std::unique_ptr<InputStream<SpeechChunk>> stream = Synthesize();
  ASSERT_TRUE(stream->HasNext());
  EXPECT_EQ(stream->Read()->waveform.size(), 2u);
  // Without cancelling, the end would wait for the deadline and report it as a failure.
  EXPECT_FALSE(stream->HasNext());
  EXPECT_EQ(stream->Read().status().message(), "No more tokens to read.");
  EXPECT_EQ(stream->GetMetadata()["metrics"]["e2e_generation_latency_ms"].is_number_integer(),
            true);
}

// The service's UNAVAILABLE status comes out once, after the chunk, as Internal "gRPC read failed:
// ...". After that HasNext is false and Read repeats the same status. End-to-end latency stays 0
// on failure, while the character count 3 is still recorded.
TEST_F(TtsClientTest, CallErrorIsReadOnceAfterTheChunks) {
  service_.synthesize_speech.Enqueue(
      {.responses = {Audio(std::string(2, '\x01'), 3)},
       .status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "service went away")});
  std::unique_ptr<InputStream<SpeechChunk>> stream = Synthesize();
  ASSERT_TRUE(stream->HasNext());
  ASSERT_TRUE(stream->Read().ok());
  ASSERT_TRUE(stream->HasNext());
  absl::StatusOr<SpeechChunk> error = stream->Read();
  EXPECT_EQ(error.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(error.status().message(), "gRPC read failed: service went away");
  EXPECT_FALSE(stream->HasNext());
  EXPECT_EQ(stream->Read().status(), error.status());
  EXPECT_EQ(stream->GetMetadata()["metrics"]["e2e_generation_latency_ms"], 0);
  EXPECT_EQ(stream->GetMetadata()["metrics"]["num_prompt_characters"], 3);
}

// kMax + kMax + 1 would overflow int32; the summed count stops at kMax instead of wrapping.
TEST_F(TtsClientTest, CharacterCountStopsAtItsLimit) {
  constexpr int kMax = std::numeric_limits<int32_t>::max();
  service_.synthesize_speech.Enqueue(
      {.responses = {Audio(std::string(2, '\x01'), kMax), Audio(std::string(2, '\x01'), kMax),
                     Audio(std::string(2, '\x01'), 1)}});
  std::unique_ptr<InputStream<SpeechChunk>> stream = Synthesize();
  int chunks = 0;
  while (stream->HasNext()) {
    ASSERT_TRUE(stream->Read().ok());
    ++chunks;
  }
  EXPECT_EQ(chunks, 3);
  EXPECT_EQ(stream->GetMetadata()["metrics"]["num_prompt_characters"], kMax);
}

// The service still holds the call when the stream is destroyed; tearing down the server
// afterwards must not wait on that call.
TEST_F(TtsClientTest, DestroyingAnUnfinishedStreamCancelsTheCall) {
  service_.synthesize_speech.Enqueue({.responses = {Audio(std::string(2, '\x01'))},
                                      .hold = absl::InfiniteDuration()});
  std::unique_ptr<InputStream<SpeechChunk>> stream = Synthesize();
  ASSERT_TRUE(stream->HasNext());
  stream.reset();  // Must neither hang nor crash; the server sees the cancellation.
  server_.reset();
}

// Cancels from another thread only once the service has the call, while the main thread waits in
// HasNext for a first response that never comes. The wait must end with a normal end of stream.
TEST_F(TtsClientTest, CancelEndsAWaitForTheFirstResponseWithoutAnError) {
  service_.synthesize_speech.Enqueue({.delay = absl::InfiniteDuration()});
  std::unique_ptr<InputStream<SpeechChunk>> stream = Synthesize();
  auto* cancellable = dynamic_cast<CancellableSpeechStream*>(stream.get());
  ASSERT_NE(cancellable, nullptr);
  std::thread canceller([&] {
    while (service_.synthesize_speech.call_count() == 0) absl::SleepFor(absl::Milliseconds(1));
    cancellable->Cancel();
  });
  // A deadline would end the wait too, but with "gRPC read failed: Deadline Exceeded".
  EXPECT_FALSE(stream->HasNext());
  canceller.join();
  EXPECT_EQ(stream->Read().status().message(), "No more tokens to read.");
}

TEST_F(TtsClientTest, ChecksConfigurationAndSpeaker) {
  EXPECT_EQ(client_->SynthesizeSpeech({"", std::nullopt}, {"x", std::nullopt}, std::nullopt)
                .status()
                .message(),
            "Speaker ID must not be empty for remote TTS.");
  // An ElevenLabs configuration given to a client whose default is own-voice is rejected before
  // any call is made.
  const SpeechSynthesisConfig eleven = ElevenLabsSpeechSynthesisConfig{};
  absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> wrong =
      client_->SynthesizeSpeech({"Cora", std::nullopt}, {"x", std::nullopt}, std::cref(eleven));
  EXPECT_EQ(wrong.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(wrong.status().message(), "Invalid config type!");
  EXPECT_EQ(service_.synthesize_speech.call_count(), 0u);

  // A given configuration replaces the default whole: sample rate 0 and model id "v3".
  service_.synthesize_speech.Enqueue({.responses = {Audio("\x01\x02")}});
  const SpeechSynthesisConfig override_config = OwnVoice(0, "v3");
  std::unique_ptr<InputStream<SpeechChunk>> stream = Synthesize(std::cref(override_config));
  ASSERT_TRUE(stream->HasNext());
  EXPECT_EQ(stream->Read()->sample_rate, 0);
  EXPECT_EQ(service_.synthesize_speech.calls()[0].requests[0].model_id(), "v3");

  EXPECT_THAT(client_->model_properties().supported_devices, ElementsAre(DeviceType::kCPU));
  EXPECT_TRUE(client_->model_properties().model_id.empty());
}

// An empty key fails with InvalidArgument before any channel is opened.
TEST_F(TtsClientTest, CreateChecksTheKeyAndReportsAnUnhealthyService) {
  absl::StatusOr<std::unique_ptr<TtsClient>> no_key = TtsClient::Create(OwnVoice(0), "", true);
  EXPECT_EQ(no_key.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(no_key.status().message(), "Velkara API key is empty!");

  // The loopback server speaks no TLS: the health check fails and no client is made.
  SetEnvVar(env::kVelkaraEndpoint, server_->target());
  absl::StatusOr<std::unique_ptr<TtsClient>> unhealthy = TtsClient::Create(OwnVoice(0), "k", true);
  EXPECT_EQ(unhealthy.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(unhealthy.status().message()),
              ::testing::StartsWith("Failed to check TTS server health: "));
  // Without the check no call is made at all.
  EXPECT_TRUE(TtsClient::Create(OwnVoice(0), "k", false).ok());
  // The call count is zero even after the failed check, because its TLS handshake never reached
  // the service.
  EXPECT_EQ(service_.list_voices.call_count(), 0u);
  unsetenv(env::kVelkaraEndpoint);
}

// A service whose answer holds bytes that are not a response message: the stream must report them
// rather than take them for the end of the call, even when the service then ends the call well.
class TtsClientRawServiceTest : public ::testing::Test {
 protected:
  // Only a client built over a channel is used here, since a stub's reader cannot tell a parse
  // failure from the end of the call.
  void SetUp() override {
    server_ = *LoopbackServer::Create({&service_});
    client_ = std::make_unique<TtsClient>(server_->NewChannel(), OwnVoice(24000), "secret-key");
  }

  RawTextToSpeechService service_;
  std::unique_ptr<LoopbackServer> server_;
  std::unique_ptr<TtsClient> client_;
};

TEST_F(TtsClientRawServiceTest, AResponseThatCannotBeParsedEndsTheStreamWithAnError) {
  struct Case {
    const char* name;
    std::vector<std::string> responses;
    std::size_t chunks;
    absl::Status error;
    // How long the service keeps the call open after its responses.
    absl::Duration hold = absl::ZeroDuration();
  };
  // One serialized response whose audio decodes to a single sample of 0.5.
  const std::string kAudio = Audio(std::string("\x00\x40", 2)).SerializeAsString();
  // Field 1, length-delimited, five bytes announced and two sent.
  const std::string kTruncated = std::string("\x0a\x05") + "ab";
  // A tag with field number zero, which no message has.
  const std::string kFieldZero(1, '\0');
  // A tag whose varint never ends.
  const std::string kUnendedTag = "\xff\xff";
  // The same message the channel constructor documents for a response that cannot be parsed.
  const absl::Status kParseError =
      absl::InternalError("gRPC read failed: Failed to parse the service's response.");
  // Reading stops at the first bad response: the chunks before it are delivered, then the error,
  // and any response after it is never read.
  const Case kCases[] = {
      {"well-formed audio", {kAudio, kAudio}, 2, {}},
      {"truncated field after audio", {kAudio, kTruncated}, 1, kParseError},
      {"field number zero between audio", {kAudio, kFieldZero, kAudio}, 1, kParseError},
      {"unended tag before any audio", {kUnendedTag, kAudio}, 0, kParseError},
      // Without cancelling the call, the end would wait for the deadline.
      {"truncated field while the service holds the call",
       {kAudio, kTruncated},
       1,
       kParseError,
       absl::InfiniteDuration()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    velkara::testing::ScriptedReply<grpc::ByteBuffer> reply;
    for (const std::string& bytes : c.responses) reply.responses.push_back(RawBytes(bytes));
    // The service itself ends the call well.
    reply.status = grpc::Status::OK;
    reply.hold = c.hold;
    service_.synthesize_speech.Enqueue(std::move(reply));
    absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> stream = client_->SynthesizeSpeech(
        {"Cora", std::nullopt}, {"Hello there.", std::nullopt}, std::nullopt);
    ASSERT_TRUE(stream.ok()) << stream.status();
    std::size_t chunks = 0;
    absl::Status error;
    while ((*stream)->HasNext()) {
      absl::StatusOr<SpeechChunk> chunk = (*stream)->Read();
      if (!chunk.ok()) {
        error = chunk.status();
        break;
      }
      EXPECT_THAT(chunk->waveform, ElementsAre(FloatEq(0.5f)));
      ++chunks;
    }
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(error, c.error);
    // After the end: the stored error again, or the end-of-stream message.
    EXPECT_FALSE((*stream)->HasNext());
    // After an error Read repeats that error; after a clean end it gives the end-of-stream status.
    EXPECT_EQ((*stream)->Read().status(),
              c.error.ok() ? absl::InvalidArgumentError("No more tokens to read.") : c.error);
  }
}

}  // namespace
}  // namespace velkara::library

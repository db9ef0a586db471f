// `SttV1Client::Create`'s TLS channel against a loopback TLS server whose self-signed "localhost"
// certificate is made by the test and trusted as gRPC's default root certificates.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/os_utils.h"
#include "library/speech/stt/cloud/stt_v1_client.h"
#include "tests/fakes/fake_speech_to_text_service.h"
#include "tests/fakes/tls_loopback_server.h"

namespace velkara::library {
namespace {

namespace stt = ::ai::velkara::speech_to_text::v1alpha;
using ::testing::Optional;

// Runs one recognition the way `Create` builds it: the endpoint comes from the environment, the
// TLS handshake must verify against the test's own certificate, and the key must reach the service
// as call metadata.
TEST(SttV1ClientTlsTest, CreateSpeaksTlsToTheConfiguredEndpoint) {
  testing::FakeSpeechToTextService service;
  stt::StreamTranscribeResponse response;
  stt::TranscriptionResult* result = response.add_transcription_results();
  result->add_alternatives()->set_transcript("over tls");
  result->set_is_final(true);
  // One final result queued for the first call, so the first `Read` should return "over tls".
  service.stream_transcribe.Enqueue({.responses = {response}});

  absl::StatusOr<std::unique_ptr<testing::TlsLoopbackServer>> server =
      testing::TlsLoopbackServer::Create(
          {&service}, std::filesystem::path(::testing::TempDir()) / "stt_v1_client_tls_test");
  ASSERT_TRUE(server.ok()) << server.status();
  (*server)->TrustAsDefaultRoots();
  // Set before `Create`, since `Create` picks the endpoint when it opens its channel.
  SetEnvVar(env::kVelkaraEndpoint, (*server)->target());
  absl::StatusOr<std::unique_ptr<SttV1Client>> client = SttV1Client::Create("tls-key", {});
  ASSERT_TRUE(client.ok()) << client.status();
  // 1600 samples at 16 kHz is 0.1 s, or 3200 bytes of PCM, so it goes out as one audio piece.
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> stream = (*client)->RecognizeSpeech(
      AudioChunk{.data = std::vector<float>(1600, 0.1f), .sample_rate = 16000}, std::nullopt);
  ASSERT_TRUE(stream.ok()) << stream.status();
  // `Create` makes no call, so this is the first point where the connection, TLS and the key are
  // exercised.
  ASSERT_TRUE((*stream)->HasNext());
  absl::StatusOr<std::string> transcript = (*stream)->Read();
  ASSERT_TRUE(transcript.ok()) << transcript.status();
  EXPECT_EQ(*transcript, "over tls");
  // The key travels as "Basic " followed by the key itself.
  EXPECT_THAT(service.stream_transcribe.calls().at(0).Metadata("authorization"),
              Optional(std::string("Basic tls-key")));
}

}  // namespace
}  // namespace velkara::library

// `TtsClient::Create`'s TLS channel and health check against a loopback TLS server whose
// self-signed certificate is trusted as gRPC's default root certificates (once per process).
#include <filesystem>
#include <memory>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/os_utils.h"
#include "library/speech/tts/cloud/tts_client.h"
#include "tests/fakes/fake_text_to_speech_service.h"
#include "tests/fakes/tls_loopback_server.h"

namespace velkara::library {
namespace {

using ai::velkara::tts::v1alpha::ListVoicesResponse;
using ai::velkara::tts::v1alpha::SynthesizeSpeechResponse;

// Runs the whole path once against one fake service whose queued replies are used in call order: a
// refused Create, an accepted Create, then one streamed synthesis.
TEST(TtsClientTlsTest, CreateChecksHealthOverTlsAndSynthesizes) {
  testing::FakeTextToSpeechService service;
  absl::StatusOr<std::unique_ptr<testing::TlsLoopbackServer>> server =
      testing::TlsLoopbackServer::Create(
          {&service}, std::filesystem::path(::testing::TempDir()) / "tts_client_tls_test");
  ASSERT_TRUE(server.ok()) << server.status();
  (*server)->TrustAsDefaultRoots();
  // Set before any Create, so both clients below reach the loopback server's target.
  SetEnvVar(env::kVelkaraEndpoint, (*server)->target());

  VelkaraSpeechSynthesisConfig config;
  // The configured rate is the one the synthesized chunk reports at the end.
  config.postprocessing.sample_rate = 16000;

  // A healthy service answers with at least one voice; an empty list refuses the client.
  service.list_voices.Enqueue({.responses = {ListVoicesResponse()}});
  absl::StatusOr<std::unique_ptr<TtsClient>> refused = TtsClient::Create(config, "tls-key", true);
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(refused.status().message(), "TTS server has no voices available.");

  ListVoicesResponse voices;
  voices.add_voices()->set_name("Cora");
  service.list_voices.Enqueue({.responses = {voices}});
  absl::StatusOr<std::unique_ptr<TtsClient>> client = TtsClient::Create(config, "tls-key", true);
  ASSERT_TRUE(client.ok()) << client.status();
  // Index 1 is the accepted Create's health check, because index 0 was the refused one. The key
  // goes out as a Basic authorization header.
  EXPECT_EQ(service.list_voices.calls().at(1).Metadata("authorization"), "Basic tls-key");

  SynthesizeSpeechResponse audio;
  // Two bytes with no RIFF header decode as one little-endian sample: 0x4000 is 16384, and 16384 /
  // 32768 gives the 0.5 checked below.
  audio.set_audio_content(std::string("\x00\x40", 2));
  service.synthesize_speech.Enqueue({.responses = {audio}});
  absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> stream =
      (*client)->SynthesizeSpeech({"Cora", std::nullopt}, {"Hi.", std::nullopt}, std::nullopt);
  ASSERT_TRUE(stream.ok()) << stream.status();
  // HasNext pulls the queued response into the reader, and Read then hands that chunk over.
  ASSERT_TRUE((*stream)->HasNext());
  absl::StatusOr<SpeechChunk> chunk = (*stream)->Read();
  ASSERT_TRUE(chunk.ok()) << chunk.status();
  EXPECT_THAT(chunk->waveform, ::testing::ElementsAre(0.5f));
  EXPECT_EQ(chunk->sample_rate, 16000);
}

}  // namespace
}  // namespace velkara::library

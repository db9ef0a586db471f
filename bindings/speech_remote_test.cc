// The remote speech clients made and called through the C interface, against the speech services'
// fakes on a loopback TLS server whose certificate is trusted as gRPC's default roots (once per
// process: this binary is that process).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/host_for_testing.h"
#include "bindings/velkara.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/os_utils.h"
#include "tests/fakes/fake_speech_to_text_service.h"
#include "tests/fakes/fake_text_to_speech_service.h"
#include "tests/fakes/tls_loopback_server.h"

namespace velkara::bindings {
namespace {

namespace stt = ::ai::velkara::speech_to_text::v1alpha;
using ::testing::Optional;
using velkara::testing::FakeSpeechToTextService;
using velkara::testing::FakeTextToSpeechService;
using velkara::testing::TlsLoopbackServer;

// Renders a status or status-or-value box through the C interface and frees the text, so failures
// can be printed in assertion messages.
std::string StatusText(void* status) { return TakeText(velkara_Status_ToString(status)); }

class RemoteSpeechTest : public ::testing::Test {
 protected:
  // The fakes and the server are made once for the suite, and the endpoint variable is set before
  // any test creates a client, so every remote client reaches the loopback server.
  static void SetUpTestSuite() {
    tts_service_ = new FakeTextToSpeechService();
    stt_service_ = new FakeSpeechToTextService();
    absl::StatusOr<std::unique_ptr<TlsLoopbackServer>> server = TlsLoopbackServer::Create(
        {tts_service_, stt_service_},
        std::filesystem::path(::testing::TempDir()) / "bindings_speech_remote_test");
    ASSERT_TRUE(server.ok()) << server.status();
    // Moved out of the unique_ptr into a static raw pointer, so the server lives across tests
    // until TearDownTestSuite deletes it.
    server_ = server->release();
    // Lets the clients' TLS connections accept the loopback server's certificate without any
    // per-client settings.
    server_->TrustAsDefaultRoots();
    library::SetEnvVar(library::env::kVelkaraEndpoint, server_->target());
  }
  // The server is deleted before the services it serves.
  static void TearDownTestSuite() {
    delete server_;
    delete stt_service_;
    delete tts_service_;
  }

  static FakeTextToSpeechService* tts_service_;
  static FakeSpeechToTextService* stt_service_;
  static TlsLoopbackServer* server_;
};

FakeTextToSpeechService* RemoteSpeechTest::tts_service_ = nullptr;
FakeSpeechToTextService* RemoteSpeechTest::stt_service_ = nullptr;
TlsLoopbackServer* RemoteSpeechTest::server_ = nullptr;

TEST_F(RemoteSpeechTest, SynthesisSendsTheInstructionOfTheFourArgumentForm) {
  FakeTextToSpeechService::ListVoicesResponse voices;
  voices.add_voices()->set_name("Cora");
  // Queued before the client is created: creation calls ListVoices, and that call's metadata is
  // checked below.
  tts_service_->list_voices.Enqueue({.responses = {voices}});
  void* factory = velkara_TTSFactory_new();
  void* config = velkara_RemoteTTSConfig_new();
  velkara_RemoteTTSConfig_api_key_set(config, "c-key");
  // The sample rate is set deep in the synthesis postprocessing settings, and each chunk read
  // later must carry 16000.
  velkara_SpeechSynthesisPostprocessingConfig_sample_rate_set(
      velkara_VelkaraSpeechSynthesisConfig_postprocessing_get(
          velkara_SpeechSynthesisConfig_velkara_config(
              velkara_RemoteTTSConfig_synthesis_config_get(config))),
      16000);
  // The factory returns a status-or-value box; the client is taken out and the box is freed on its
  // own.
  void* created = velkara_TTSFactory_CreateTTS_rcvelkara_RemoteTTSConfig(factory, config);
  ASSERT_TRUE(velkara_StatusOr_TTSInterface_ok(created)) << StatusText(created);
  void* tts = velkara_StatusOr_TTSInterface_value(created);
  velkara_StatusOr_TTSInterface_delete(created);
  // The API key reaches the service as a Basic authorization header.
  EXPECT_THAT(tts_service_->list_voices.calls().at(0).Metadata("authorization"),
              Optional(std::string("Basic c-key")));

  void* voice = velkara_Voice_new();
  velkara_Voice_speaker_id_set(voice, "Cora");
  FakeTextToSpeechService::SynthesizeSpeechResponse audio;
  // Two bytes of content, which the test expects back as a one-sample waveform.
  audio.set_audio_content(std::string("\x00\x40", 2));
  // The three-argument form (NULL text: empty), then the four-argument form.
  tts_service_->synthesize_speech.Enqueue({.responses = {audio}});
  // One queued response per synthesis call, because the fake answers the calls in order.
  tts_service_->synthesize_speech.Enqueue({.responses = {audio}});
  void* boxes[] = {
      velkara_TTSInterface_SynthesizeSpeech_rcvelkara_Voice_rcstd_string(tts, voice, nullptr),
      velkara_TTSInterface_SynthesizeSpeech_rcvelkara_Voice_rcstd_string_rcstd_string(
          tts, voice, "Hi.", "softly")};
  // Each box yields a stream whose first chunk is read and checked; the chunk, its box and the
  // stream are then each freed.
  for (void* box : boxes) {
    ASSERT_TRUE(velkara_StatusOr_InputStream_SpeechChunk_ok(box)) << StatusText(box);
    void* stream = velkara_StatusOr_InputStream_SpeechChunk_value(box);
    velkara_StatusOr_InputStream_SpeechChunk_delete(box);
    ASSERT_TRUE(velkara_InputStream_SpeechChunk_HasNext(stream));
    void* read = velkara_InputStream_SpeechChunk_Read(stream);
    ASSERT_TRUE(velkara_StatusOr_SpeechChunk_ok(read)) << StatusText(read);
    void* chunk = velkara_StatusOr_SpeechChunk_value(read);
    EXPECT_EQ(velkara_SpeechChunk_sample_rate_get(chunk), 16000);
    EXPECT_EQ(velkara_vector_float_size(velkara_SpeechChunk_waveform_get(chunk)), 1u);
    velkara_SpeechChunk_delete(chunk);
    velkara_StatusOr_SpeechChunk_delete(read);
    velkara_InputStream_SpeechChunk_delete(stream);
  }
  const auto calls = tts_service_->synthesize_speech.calls();
  ASSERT_EQ(calls.size(), 2u);
  // A NULL text reaches the service as empty, and the three-argument form sends an empty
  // instruction.
  EXPECT_EQ(calls[0].requests.at(0).input().text(), "");
  EXPECT_EQ(calls[0].requests.at(0).input().instruction(), "");
  EXPECT_EQ(calls[1].requests.at(0).input().text(), "Hi.");
  EXPECT_EQ(calls[1].requests.at(0).input().instruction(), "softly");
  EXPECT_EQ(calls[0].requests.at(0).voice().name(), "Cora");

  // The client's own refusal arrives in the box.
  velkara_Voice_speaker_id_set(voice, "");
  // The client itself refuses an empty speaker id, and the box carries that refusal text.
  void* refused =
      velkara_TTSInterface_SynthesizeSpeech_rcvelkara_Voice_rcstd_string(tts, voice, "Hi.");
  EXPECT_EQ(StatusText(refused), "INVALID_ARGUMENT: Speaker ID must not be empty for remote TTS.");
  velkara_StatusOr_InputStream_SpeechChunk_delete(refused);

  velkara_Voice_delete(voice);
  velkara_TTSInterface_delete(tts);
  velkara_RemoteTTSConfig_delete(config);
  velkara_TTSFactory_delete(factory);
}

TEST_F(RemoteSpeechTest, RecognitionStreamsTheServicesTranscript) {
  stt::StreamTranscribeResponse response;
  // One final result with a single alternative; the transcript read back must equal it whole.
  stt::TranscriptionResult* result = response.add_transcription_results();
  result->add_alternatives()->set_transcript("over the boundary");
  result->set_is_final(true);
  stt_service_->stream_transcribe.Enqueue({.responses = {response}});

  void* factory = velkara_STTFactory_new();
  void* config = velkara_RemoteSTTConfig_new();
  velkara_RemoteSTTConfig_api_key_set(config, "c-key");
  void* created = velkara_STTFactory_CreateSTT_rcvelkara_RemoteSTTConfig(factory, config);
  ASSERT_TRUE(velkara_StatusOr_STTInterface_ok(created)) << StatusText(created);
  void* client = velkara_StatusOr_STTInterface_value(created);
  velkara_StatusOr_STTInterface_delete(created);

  void* audio = velkara_AudioChunk_new();
  void* samples = velkara_vector_float_new();
  // 1600 samples at 16000 Hz make a tenth of a second of audio.
  for (int i = 0; i < 1600; ++i) velkara_vector_float_push_back(samples, 0.1f);
  velkara_AudioChunk_data_set(audio, samples);
  velkara_AudioChunk_sample_rate_set(audio, 16000);
  void* settings = velkara_SpeechRecognitionConfig_new();
  // The host's chunk is passed as it is; recognition works on a copy.
  void* box = velkara_STTInterface_RecognizeSpeech(client, audio, settings);
  ASSERT_TRUE(velkara_StatusOr_InputStream_string_ok(box)) << StatusText(box);
  void* stream = velkara_StatusOr_InputStream_string_value(box);
  velkara_StatusOr_InputStream_string_delete(box);
  std::string transcript;
  // Pieces are read until the stream reports none left, and each piece's text is freed by
  // TakeText.
  while (velkara_InputStream_string_HasNext(stream)) {
    void* piece = velkara_InputStream_string_Read(stream);
    ASSERT_TRUE(velkara_StatusOr_string_ok(piece)) << StatusText(piece);
    transcript += TakeText(velkara_StatusOr_string_value(piece));
    velkara_StatusOr_string_delete(piece);
  }
  EXPECT_EQ(transcript, "over the boundary");
  // Still 1600 samples, so the host's chunk is unchanged by recognition.
  EXPECT_EQ(velkara_vector_float_size(velkara_AudioChunk_data_get(audio)), 1600u);
  EXPECT_THAT(stt_service_->stream_transcribe.calls().at(0).Metadata("authorization"),
              Optional(std::string("Basic c-key")));

  velkara_InputStream_string_delete(stream);
  velkara_SpeechRecognitionConfig_delete(settings);
  // The samples vector is freed on its own, apart from the chunk it was set into.
  velkara_vector_float_delete(samples);
  velkara_AudioChunk_delete(audio);
  velkara_STTInterface_delete(client);
  velkara_RemoteSTTConfig_delete(config);
  velkara_STTFactory_delete(factory);
}

}  // namespace
}  // namespace velkara::bindings

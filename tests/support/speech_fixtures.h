#ifndef VELKARA_TESTS_SUPPORT_SPEECH_FIXTURES_H_
#define VELKARA_TESTS_SUPPORT_SPEECH_FIXTURES_H_

// What the speech node tests share: remote synthesis answers, a remote synthesis client on a
// loopback server, a voice sample and local pipeline on the synthetic model written at build time
// (its folder in "VELKARA_TTS_TEST_MODELS"), and a service that paces a long synthesis and records
// whether the client cancelled it.
//
// Example:
//   FakeTextToSpeechService service;
//   auto server = *LoopbackServer::Create({&service});
//   std::shared_ptr<const TTSInterface> tts = RemoteTts(*server);
//   service.synthesize_speech.Enqueue({.responses = {SpeechResponse(4, {{"h", 0.0f}})}});
//
// Thread-safety: the helpers are plain functions; `PacedTextToSpeechService` is thread-safe.

#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "ai/velkara/tts/v1alpha/text_to_speech_v1alpha.grpc.pb.h"
#include "library/speech/speech_interfaces.h"
#include "library/speech/tts/cloud/tts_client.h"
#include "library/speech/tts/tts_factory.h"
#include "tests/fakes/loopback_server.h"
#include "tests/fakes/scripted_method.h"

namespace velkara::testing {

inline constexpr int kRemoteSampleRate = 24000;

// One response of the remote service: `samples` 16-bit samples and the given phoneme timings.
inline ai::velkara::tts::v1alpha::SynthesizeSpeechResponse SpeechResponse(
    int samples, const std::vector<std::pair<std::string, float>>& phonemes = {}) {
  ai::velkara::tts::v1alpha::SynthesizeSpeechResponse response;
  std::string audio;
  for (int i = 0; i < samples; ++i) audio += std::string("\x00\x10", 2);
  response.set_audio_content(audio);
  for (const auto& [phoneme, start] : phonemes) {
    auto* stamp = response.mutable_phoneme_timing_info()->add_phoneme_timestamps();
    stamp->set_phoneme(phoneme);
    const auto nanos = static_cast<int64_t>(std::llround(static_cast<double>(start) * 1e9));
    stamp->mutable_start_time()->set_seconds(nanos / 1000000000);
    stamp->mutable_start_time()->set_nanos(static_cast<int32_t>(nanos % 1000000000));
  }
  return response;
}

// The remote synthesis client over an insecure channel to `server`.
inline std::shared_ptr<const TTSInterface> RemoteTts(const LoopbackServer& server) {
  SpeechSynthesisConfig config;
  config.velkara_config().postprocessing.sample_rate = kRemoteSampleRate;
  return std::make_shared<library::TtsClient>(
      ai::velkara::tts::v1alpha::TextToSpeech::NewStub(server.NewChannel()), config, "test-key");
}

// Writes a voice sample for "Cora" into `folder`: a second of a quiet tone at 22050 Hz.
inline bool WriteVoiceSample(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  SF_INFO info{};
  info.samplerate = 22050;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open((folder / "cora.wav").c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  std::vector<float> tone(22050);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.1f * std::sin(0.05f * i);
  sf_writef_float(file, tone.data(), static_cast<sf_count_t>(tone.size()));
  sf_close(file);
  return true;
}

// The local pipeline on the synthetic acoustic model, speaking with the voice sample of `voices`
// (see `WriteVoiceSample`) at 16 kHz.
inline absl::StatusOr<std::shared_ptr<const TTSInterface>> LocalTts(
    const std::filesystem::path& voices) {
  const char* models = std::getenv("VELKARA_TTS_TEST_MODELS");
  if (models == nullptr) return absl::FailedPreconditionError("VELKARA_TTS_TEST_MODELS is unset.");
  LocalTTSConfig config;
  config.model_path = (std::filesystem::path(models) / "tts_model.onnx").string();
  config.prompts_path = voices.string();
  config.synthesis_config.velkara_config().postprocessing.sample_rate = 16000;
  absl::StatusOr<std::unique_ptr<TTSInterface>> tts = TTSFactory().CreateTTS(config);
  if (!tts.ok()) return tts.status();
  return std::shared_ptr<const TTSInterface>(*std::move(tts));
}

// Answers every synthesis with `count` short responses, one every `pace`, and records how far each
// call got and whether the client cancelled it.
class PacedTextToSpeechService final : public ai::velkara::tts::v1alpha::TextToSpeech::Service {
 public:
  PacedTextToSpeechService(int count, absl::Duration pace) : count_(count), pace_(pace) {}

  grpc::Status SynthesizeSpeech(
      grpc::ServerContext* context,
      const ai::velkara::tts::v1alpha::SynthesizeSpeechRequest* /*request*/,
      grpc::ServerWriter<ai::velkara::tts::v1alpha::SynthesizeSpeechResponse>* writer) override {
    grpc::Status status = grpc::Status::OK;
    for (int i = 0; i < count_; ++i) {
      if ((i > 0 && !internal::WaitUnlessCancelled(context, pace_)) ||
          !writer->Write(SpeechResponse(4))) {
        status = grpc::Status(grpc::StatusCode::CANCELLED, "Call cancelled.");
        break;
      }
      written.fetch_add(1);
    }
    cancelled.store(context->IsCancelled());
    ended.store(true);
    return status;
  }

  std::atomic<int> written{0};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> ended{false};

 private:
  const int count_;
  const absl::Duration pace_;
};

}  // namespace velkara::testing

#endif  // VELKARA_TESTS_SUPPORT_SPEECH_FIXTURES_H_

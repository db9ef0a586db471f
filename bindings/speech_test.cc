// Speech records, factories and clients as a host uses them: the records' defaults and copies, the
// synthesis settings' two alternatives, the factories' refusals in their boxes, and recognition,
// synthesis and voice-activity detection on the tiny whisper model, the synthetic acoustic model
// and the scripted voice-activity model, and the remote clients against the services' fakes.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/host_for_testing.h"
#include "bindings/velkara.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/os_utils.h"
#include "library/core/hardware/device.h"
#include "library/core/model_interface.h"
#include "library/speech/speech_interfaces.h"
#include "library/speech/speech_types.h"
#include "tests/fakes/fake_speech_to_text_service.h"
#include "tests/fakes/fake_text_to_speech_service.h"
#include "tests/fakes/tls_loopback_server.h"
#include "tests/support/speech_fixtures.h"
#include "tools/tiny_models/tiny_whisper.h"

namespace velkara::bindings {
namespace {

namespace stt = ::ai::velkara::speech_to_text::v1alpha;
using ::testing::ElementsAre;
using ::testing::Optional;
using ::testing::Pair;
using velkara::testing::FakeSpeechToTextService;
using velkara::testing::FakeTextToSpeechService;
using velkara::testing::TlsLoopbackServer;

// The whole transcript of a recognition box, which is then freed with its stream.
std::string Transcript(void* box) {
  // A refused box is freed here and turned into a "failed: " line, so a test's string comparison
  // shows the refusal text instead of stopping.
  if (!velkara_StatusOr_InputStream_string_ok(box)) {
    std::string failure = "failed: " + StatusText(box);
    velkara_StatusOr_InputStream_string_delete(box);
    return failure;
  }
  // The stream is taken out before its box is deleted on the next line, and it is used after that.
  // The stream therefore lives on its own until the delete after the loop.
  void* stream = velkara_StatusOr_InputStream_string_value(box);
  velkara_StatusOr_InputStream_string_delete(box);
  std::string transcript;
  // Pieces are appended with no separator, so any spacing comes from the pieces themselves. The
  // tiny whisper model's three tokens give " w1001 w1002 w1003". A failed piece adds "failed: "
  // and its status inline, and reading goes on.
  while (velkara_InputStream_string_HasNext(stream)) {
    void* piece = velkara_InputStream_string_Read(stream);
    transcript += velkara_StatusOr_string_ok(piece) ? TakeText(velkara_StatusOr_string_value(piece))
                                                    : "failed: " + StatusText(piece);
    velkara_StatusOr_string_delete(piece);
  }
  // The stream is freed only once HasNext reports it is exhausted.
  velkara_InputStream_string_delete(stream);
  return transcript;
}

// Builds a host-side float list, one push_back per sample, so tests can hand audio to the records'
// setters. An empty input gives an empty list. The caller owns the handle and frees it with
// velkara_vector_float_delete.
void* Floats(const std::vector<float>& samples) {
  void* vector = velkara_vector_float_new();
  for (float sample : samples) velkara_vector_float_push_back(vector, sample);
  return vector;
}

// Each record is created through the C surface and read back through its getters. This pins the
// defaults a host sees before it sets anything.
TEST(SpeechRecordsTest, NewRecordsHoldTheirDefaults) {
  void* request = velkara_RequestParams_new();
  void* eleven_labs = velkara_ElevenLabsSpeechSynthesisConfig_new();
  void* vad_settings = velkara_VoiceActivityDetectionConfig_new();
  void* local_vad = velkara_LocalVADConfig_new();
  void* local_stt = velkara_LocalSTTConfig_new();
  void* synthesis = velkara_SpeechSynthesisConfig_new();
  void* postprocessing = velkara_SpeechSynthesisPostprocessingConfig_new();
  void* inference = velkara_SpeechSynthesisInferenceConfig_new();
  void* query = velkara_QueryParams_new();
  void* voice = velkara_Voice_new();
  void* chunk = velkara_SpeechChunk_new();
  void* audio = velkara_AudioChunk_new();
  void* phoneme = velkara_PhonemeTimestamp_new();

  // A fresh RequestParams names a model by default rather than starting empty.
  EXPECT_EQ(TakeText(velkara_RequestParams_model_id_get(request)), "eleven_monolingual_v2");
  EXPECT_EQ(velkara_RequestParams_apply_text_normalization_get(request), 0);
  // The same default shows up inside the ElevenLabs configuration's nested request params, so
  // nested records start with their own defaults too.
  EXPECT_EQ(TakeText(velkara_RequestParams_model_id_get(
                velkara_ElevenLabsSpeechSynthesisConfig_request_params_get(eleven_labs))),
            "eleven_monolingual_v2");
  EXPECT_FLOAT_EQ(velkara_VoiceActivityDetectionConfig_speech_threshold_get(vad_settings), 0.4f);
  // The LocalVADConfig's default_config is a VoiceActivityDetectionConfig carrying the same 0.4
  // threshold.
  EXPECT_FLOAT_EQ(velkara_VoiceActivityDetectionConfig_speech_threshold_get(
                      velkara_LocalVADConfig_default_config_get(local_vad)),
                  0.4f);
  // Every device field: the CPU, without an index (255 as an unsigned byte).
  for (void* device : {velkara_LocalVADConfig_device_get(local_vad),
                       velkara_LocalSTTConfig_device_get(local_stt)}) {
    EXPECT_EQ(static_cast<Device*>(device)->type, DeviceType::kCPU);
    EXPECT_EQ(static_cast<std::uint8_t>(static_cast<Device*>(device)->index), 255);
  }
  // Alternative 0 is the Velkara configuration. Asking for velkara_config on the next line
  // therefore does not switch alternatives.
  EXPECT_EQ(static_cast<SpeechSynthesisConfig*>(synthesis)->index(), 0u);
  void* velkara = velkara_SpeechSynthesisConfig_velkara_config(synthesis);
  EXPECT_EQ(TakeText(velkara_VelkaraSpeechSynthesisConfig_model_id_get(velkara)), "");
  EXPECT_EQ(velkara_SpeechSynthesisPostprocessingConfig_sample_rate_get(postprocessing), 0);
  EXPECT_FALSE(velkara_SpeechSynthesisPostprocessingConfig_trim_silence_get(postprocessing));
  EXPECT_EQ(velkara_SpeechSynthesisInferenceConfig_alpha_get(inference), 0.0f);
  EXPECT_EQ(velkara_SpeechSynthesisInferenceConfig_diffusion_steps_get(inference), 0);
  EXPECT_FALSE(velkara_QueryParams_enable_logging_get(query));
  EXPECT_EQ(velkara_QueryParams_output_format_get(query), 0);
  EXPECT_EQ(TakeText(velkara_Voice_speaker_id_get(voice)), "");
  EXPECT_FALSE(velkara_optional_string_has_value(velkara_Voice_language_code_get(voice)));
  EXPECT_EQ(velkara_vector_float_size(velkara_SpeechChunk_waveform_get(chunk)), 0u);
  EXPECT_EQ(velkara_SpeechChunk_sample_rate_get(chunk), 0);
  EXPECT_EQ(velkara_vector_float_size(velkara_AudioChunk_data_get(audio)), 0u);
  EXPECT_EQ(TakeText(velkara_PhonemeTimestamp_phoneme_get(phoneme)), "");
  EXPECT_EQ(velkara_PhonemeTimestamp_start_time_sec_get(phoneme), 0.0f);

  // Each handle goes back through its own type's delete function.
  velkara_RequestParams_delete(request);
  velkara_ElevenLabsSpeechSynthesisConfig_delete(eleven_labs);
  velkara_VoiceActivityDetectionConfig_delete(vad_settings);
  velkara_LocalVADConfig_delete(local_vad);
  velkara_LocalSTTConfig_delete(local_stt);
  velkara_SpeechSynthesisConfig_delete(synthesis);
  velkara_SpeechSynthesisPostprocessingConfig_delete(postprocessing);
  velkara_SpeechSynthesisInferenceConfig_delete(inference);
  velkara_QueryParams_delete(query);
  velkara_Voice_delete(voice);
  velkara_SpeechChunk_delete(chunk);
  velkara_AudioChunk_delete(audio);
  velkara_PhonemeTimestamp_delete(phoneme);
}

TEST(SpeechRecordsTest, SettersCopyAndViewsChangeTheRecord) {
  // NULL texts read back empty; a NULL record makes a setter do nothing.
  void* tts = velkara_LocalTTSConfig_new();
  // Setting NULL after "model.onnx" clears the path to empty rather than keeping the earlier
  // value.
  velkara_LocalTTSConfig_model_path_set(tts, "model.onnx");
  velkara_LocalTTSConfig_model_path_set(tts, nullptr);
  EXPECT_EQ(TakeText(velkara_LocalTTSConfig_model_path_get(tts)), "");
  // These calls on a NULL record only have to return; there is nothing to read back.
  velkara_LocalTTSConfig_prompts_path_set(nullptr, "ignored");
  velkara_SpeechSynthesisPostprocessingConfig_sample_rate_set(nullptr, 5);

  // Nested records are copied in: later changes to the source do not reach the configuration.
  void* settings = velkara_SpeechSynthesisConfig_new();
  // The source configuration gets 22050 before it is copied into the LocalTTSConfig.
  velkara_SpeechSynthesisPostprocessingConfig_sample_rate_set(
      velkara_VelkaraSpeechSynthesisConfig_postprocessing_get(
          velkara_SpeechSynthesisConfig_velkara_config(settings)),
      22050);
  velkara_LocalTTSConfig_synthesis_config_set(tts, settings);
  // This change of 8000 goes to the source only. The check below reads the copy and still finds
  // 22050.
  velkara_SpeechSynthesisPostprocessingConfig_sample_rate_set(
      velkara_VelkaraSpeechSynthesisConfig_postprocessing_get(
          velkara_SpeechSynthesisConfig_velkara_config(settings)),
      8000);
  // std::get would throw if the synthesis configuration were not on its Velkara alternative. The
  // check therefore also shows that the copy kept the alternative.
  EXPECT_EQ(
      std::get<VelkaraSpeechSynthesisConfig>(static_cast<LocalTTSConfig*>(tts)->synthesis_config)
          .postprocessing.sample_rate,
      22050);

  // A view that is its record's first member is accepted as its own kind.
  void* eleven_labs = velkara_SpeechSynthesisConfig_eleven_labs_config(settings);
  // The ElevenLabs view switched the settings to that alternative. Writing 4 through its nested
  // query params reaches the settings themselves, as the C++ read below shows.
  velkara_QueryParams_output_format_set(
      velkara_ElevenLabsSpeechSynthesisConfig_query_params_get(eleven_labs), 4);
  EXPECT_EQ(static_cast<SpeechSynthesisConfig*>(settings)
                ->eleven_labs_config()
                .query_params.output_format,
            4);

  // Lists and optionals: copied in, lent out, and changed in place through the view.
  void* chunk = velkara_SpeechChunk_new();
  void* samples = Floats({0.25f, -0.5f});
  // The setter copies the host list, so the 1.0 pushed onto the source afterwards never reaches
  // the chunk.
  velkara_SpeechChunk_waveform_set(chunk, samples);
  velkara_vector_float_push_back(samples, 1.0f);
  // The getter lends a view of the chunk's own waveform: it still has 2 samples, and a push
  // through it lands in the chunk. The result is 0.25, -0.5, 0.75, with no 1.0.
  void* waveform = velkara_SpeechChunk_waveform_get(chunk);
  EXPECT_EQ(velkara_vector_float_size(waveform), 2u);
  velkara_vector_float_push_back(waveform, 0.75f);
  EXPECT_THAT(static_cast<SpeechChunk*>(chunk)->waveform, ElementsAre(0.25f, -0.5f, 0.75f));
  void* phonemes = velkara_vector_SynthesizedSpeech_PhonemeTimestamp_new();
  void* phoneme = velkara_PhonemeTimestamp_new();
  velkara_vector_SynthesizedSpeech_PhonemeTimestamp_push_back(phonemes, phoneme);
  velkara_SpeechChunk_phoneme_timestamps_set(chunk, phonemes);
  // Clearing the source list after the set leaves the chunk's own one-element copy intact.
  velkara_vector_SynthesizedSpeech_PhonemeTimestamp_clear(phonemes);
  EXPECT_EQ(velkara_vector_SynthesizedSpeech_PhonemeTimestamp_size(
                velkara_SpeechChunk_phoneme_timestamps_get(chunk)),
            1u);
  // The pushed record is still the test's to free, apart from the list and the chunk.
  velkara_PhonemeTimestamp_delete(phoneme);

  void* voice = velkara_Voice_new();
  void* language = velkara_optional_string_new_rcstd_string("en-GB");
  // The optional is copied in, so resetting the source afterwards leaves "en-GB" on the voice.
  velkara_Voice_language_code_set(voice, language);
  velkara_optional_string_reset(language);
  EXPECT_EQ(TakeText(velkara_optional_string_value(velkara_Voice_language_code_get(voice))),
            "en-GB");
  // Setting the now-empty optional copies its emptiness too, which clears the voice's language
  // code.
  velkara_Voice_language_code_set(voice, language);
  EXPECT_FALSE(velkara_optional_string_has_value(velkara_Voice_language_code_get(voice)));

  // The recognition settings have no fields: setting them changes nothing.
  void* stt = velkara_RemoteSTTConfig_new();
  void* recognition = velkara_SpeechRecognitionConfig_new();
  velkara_RemoteSTTConfig_api_key_set(stt, "key");
  velkara_RemoteSTTConfig_default_config_set(stt, recognition);
  EXPECT_EQ(TakeText(velkara_RemoteSTTConfig_api_key_get(stt)), "key");
  // Even a record without fields is lent out as a non-null view.
  EXPECT_NE(velkara_RemoteSTTConfig_default_config_get(stt), nullptr);

  velkara_SpeechRecognitionConfig_delete(recognition);
  velkara_RemoteSTTConfig_delete(stt);
  velkara_optional_string_delete(language);
  velkara_Voice_delete(voice);
  velkara_vector_SynthesizedSpeech_PhonemeTimestamp_delete(phonemes);
  velkara_vector_float_delete(samples);
  velkara_SpeechChunk_delete(chunk);
  velkara_SpeechSynthesisConfig_delete(settings);
  velkara_LocalTTSConfig_delete(tts);
}

TEST(SpeechRecordsTest, AnAlternativeIsKeptUntilTheOtherIsAskedFor) {
  void* settings = velkara_SpeechSynthesisConfig_new();
  // Asking for the ElevenLabs alternative switches the settings to it and lends a view into the
  // settings. The view is not a separate record.
  void* eleven_labs = velkara_SpeechSynthesisConfig_eleven_labs_config(settings);
  void* request = velkara_ElevenLabsSpeechSynthesisConfig_request_params_get(eleven_labs);
  // The model id is changed through a second view, nested inside the first.
  velkara_RequestParams_model_id_set(request, "eleven_turbo");
  // Asked for again: the same alternative, unchanged.
  EXPECT_EQ(velkara_SpeechSynthesisConfig_eleven_labs_config(settings), eleven_labs);
  EXPECT_EQ(TakeText(velkara_RequestParams_model_id_get(request)), "eleven_turbo");

  // The other alternative discards it; asking for it again gives its defaults.
  void* velkara = velkara_SpeechSynthesisConfig_velkara_config(settings);
  // Asking for the Velkara view switched the index back to 0, replacing the ElevenLabs
  // alternative.
  EXPECT_EQ(static_cast<SpeechSynthesisConfig*>(settings)->index(), 0u);
  EXPECT_EQ(TakeText(velkara_VelkaraSpeechSynthesisConfig_model_id_get(velkara)), "");
  // The earlier views are not reused after the switch; a fresh view is fetched. Its request params
  // hold the default model id again, not "eleven_turbo".
  eleven_labs = velkara_SpeechSynthesisConfig_eleven_labs_config(settings);
  EXPECT_EQ(TakeText(velkara_RequestParams_model_id_get(
                velkara_ElevenLabsSpeechSynthesisConfig_request_params_get(eleven_labs))),
            "eleven_monolingual_v2");
  velkara_SpeechSynthesisConfig_delete(settings);
}

TEST(SpeechFactoriesTest, RefusalsArriveInTheBoxes) {
  // The VAD model path is needed only for cuda_vad. With a path set, that configuration's refusal
  // has to come from its CUDA device rather than from a missing model.
  const char* model = std::getenv("VELKARA_VAD_MODEL");
  ASSERT_NE(model, nullptr);
  void* stt_factory = velkara_STTFactory_new();
  void* tts_factory = velkara_TTSFactory_new();
  void* vad_factory = velkara_VADFactory_new();
  void* local_stt = velkara_LocalSTTConfig_new();
  void* remote_stt = velkara_RemoteSTTConfig_new();
  void* local_tts = velkara_LocalTTSConfig_new();
  void* remote_tts = velkara_RemoteTTSConfig_new();
  void* local_vad = velkara_LocalVADConfig_new();
  void* cuda_vad = velkara_LocalVADConfig_new();
  // The device is then overwritten through the C++ type as CUDA index 0. The refusal text below
  // names it "CUDA:0".
  velkara_LocalVADConfig_model_path_set(cuda_vad, model);
  *static_cast<Device*>(velkara_LocalVADConfig_device_get(cuda_vad)) =
      Device(DeviceType::kCUDA, 0, {});

  // One refusal: a label for SCOPED_TRACE, a call that returns the factory's box, and the exact
  // status text expected in it.
  struct Case {
    const char* what;
    std::function<void*()> create;
    std::string status;
  };
  // Every configuration here is a fresh default. Each factory therefore stops at the first
  // required field it finds empty: the model path for local clients and the API key for remote
  // ones.
  const Case kCases[] = {
      {"local STT",
       [&] {
         return velkara_STTFactory_CreateSTT_rcvelkara_LocalSTTConfig(stt_factory, local_stt);
       },
       "INVALID_ARGUMENT: Model path is not specified!"},
      {"remote STT",
       [&] {
         return velkara_STTFactory_CreateSTT_rcvelkara_RemoteSTTConfig(stt_factory, remote_stt);
       },
       "INVALID_ARGUMENT: Velkara API key is empty!"},
      {"local TTS",
       [&] {
         return velkara_TTSFactory_CreateTTS_rcvelkara_LocalTTSConfig(tts_factory, local_tts);
       },
       "INVALID_ARGUMENT: Model path is not specified!"},
      {"remote TTS",
       [&] {
         return velkara_TTSFactory_CreateTTS_rcvelkara_RemoteTTSConfig(tts_factory, remote_tts);
       },
       "INVALID_ARGUMENT: Velkara API key is empty!"},
      {"VAD without a model", [&] { return velkara_VADFactory_CreateVAD(vad_factory, local_vad); },
       "INVALID_ARGUMENT: Model path is not specified!"},
      {"VAD on a GPU", [&] { return velkara_VADFactory_CreateVAD(vad_factory, cuda_vad); },
       "INVALID_ARGUMENT: Local VAD can only be created on CPU! Got: CUDA:0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    void* box = c.create();
    // A refusal still arrives as a box, never as a NULL pointer.
    ASSERT_NE(box, nullptr);
    // Every creation box is also a status box.
    EXPECT_FALSE(velkara_Status_ok(box));
    EXPECT_EQ(StatusText(box), c.status);
    // Since the box is also a status box, the generic Status delete frees every creation box kind
    // listed here.
    velkara_Status_delete(box);
  }

  velkara_LocalVADConfig_delete(cuda_vad);
  velkara_LocalVADConfig_delete(local_vad);
  velkara_RemoteTTSConfig_delete(remote_tts);
  velkara_LocalTTSConfig_delete(local_tts);
  velkara_RemoteSTTConfig_delete(remote_stt);
  velkara_LocalSTTConfig_delete(local_stt);
  velkara_VADFactory_delete(vad_factory);
  velkara_TTSFactory_delete(tts_factory);
  velkara_STTFactory_delete(stt_factory);
}

// The properties a client reports, freed as the host frees them.
ModelProperties TakeProperties(void* handle) {
  // The properties are copied out before the handle is freed, so the returned value outlives it.
  ModelProperties copy = *static_cast<ModelProperties*>(handle);
  velkara_ModelProperties_delete(handle);
  return copy;
}

TEST(SpeechClientsTest, RecognitionReadsACopyOfTheHostsAudio) {
  const std::string model = (std::filesystem::path(::testing::TempDir()) / "c_stt.bin").string();
  // The tiny whisper model is asked for a three-token transcript, which decodes to the three words
  // checked below.
  ASSERT_TRUE(velkara::testing::MakeTinyWhisper(model, {.transcript_tokens = 3}).ok());
  void* factory = velkara_STTFactory_new();
  void* config = velkara_LocalSTTConfig_new();
  velkara_LocalSTTConfig_model_path_set(config, model.c_str());
  void* created = velkara_STTFactory_CreateSTT_rcvelkara_LocalSTTConfig(factory, config);
  // On failure, the refusal text is streamed into the assertion message.
  ASSERT_TRUE(velkara_StatusOr_STTInterface_ok(created)) << StatusText(created);
  // The client outlives the box it came in.
  void* stt = velkara_StatusOr_STTInterface_value(created);
  velkara_StatusOr_STTInterface_delete(created);
  // The same client handle is accepted by both the STT and the generic model accessor, and both
  // report CPU support.
  EXPECT_TRUE(TakeProperties(velkara_STTInterface_model_properties(stt))
                  .supported_devices.contains(DeviceType::kCPU));
  EXPECT_TRUE(TakeProperties(velkara_ModelInterface_model_properties(stt))
                  .supported_devices.contains(DeviceType::kCPU));

  // 8 kHz audio, which the recogniser resamples to 16 kHz: the host's chunk stays as it was.
  void* audio = velkara_AudioChunk_new();
  // 8000 samples of 0.1 at 8000 Hz make one second of audio.
  void* samples = Floats(std::vector<float>(8000, 0.1f));
  velkara_AudioChunk_data_set(audio, samples);
  velkara_AudioChunk_sample_rate_set(audio, 8000);
  void* recognition = velkara_SpeechRecognitionConfig_new();
  EXPECT_EQ(Transcript(velkara_STTInterface_RecognizeSpeech(stt, audio, recognition)),
            " w1001 w1002 w1003");
  // After recognition, the host's chunk still holds 8000 samples at 8000 Hz, so the resampling
  // worked on the library's own copy.
  EXPECT_EQ(velkara_vector_float_size(velkara_AudioChunk_data_get(audio)), 8000u);
  EXPECT_EQ(velkara_AudioChunk_sample_rate_get(audio), 8000);

  // An empty chunk: the recogniser's refusal in the box.
  void* empty = velkara_AudioChunk_new();
  // The box is not read for a stream here. StatusText reads the refusal straight from it, and it
  // is freed with the StatusOr delete function.
  void* box = velkara_STTInterface_RecognizeSpeech(stt, empty, recognition);
  EXPECT_EQ(StatusText(box), "INVALID_ARGUMENT: Audio chunk is empty.");
  velkara_StatusOr_InputStream_string_delete(box);

  velkara_AudioChunk_delete(empty);
  velkara_SpeechRecognitionConfig_delete(recognition);
  velkara_vector_float_delete(samples);
  velkara_AudioChunk_delete(audio);
  velkara_STTInterface_delete(stt);
  velkara_LocalSTTConfig_delete(config);
  velkara_STTFactory_delete(factory);
  // The generated model file is removed so reruns start from a fresh file.
  std::filesystem::remove(model);
}

TEST(SpeechClientsTest, LocalSynthesisSpeaksWithPhonemes) {
  const std::filesystem::path voices = std::filesystem::path(::testing::TempDir()) / "c_voices";
  // WriteVoiceSample fills the prompts directory that prompts_path points the local pipeline at.
  ASSERT_TRUE(velkara::testing::WriteVoiceSample(voices));
  void* factory = velkara_TTSFactory_new();
  void* config = velkara_LocalTTSConfig_new();
  const std::string model =
      (std::filesystem::path(std::getenv("VELKARA_TTS_TEST_MODELS")) / "tts_model.onnx").string();
  velkara_LocalTTSConfig_model_path_set(config, model.c_str());
  velkara_LocalTTSConfig_prompts_path_set(config, voices.c_str());
  // The sample rate is set through views, on the Velkara alternative inside the configuration
  // itself. The synthesised chunk reports the same 16000 below.
  velkara_SpeechSynthesisPostprocessingConfig_sample_rate_set(
      velkara_VelkaraSpeechSynthesisConfig_postprocessing_get(
          velkara_SpeechSynthesisConfig_velkara_config(
              velkara_LocalTTSConfig_synthesis_config_get(config))),
      16000);
  void* created = velkara_TTSFactory_CreateTTS_rcvelkara_LocalTTSConfig(factory, config);
  ASSERT_TRUE(velkara_StatusOr_TTSInterface_ok(created)) << StatusText(created);
  void* tts = velkara_StatusOr_TTSInterface_value(created);
  velkara_StatusOr_TTSInterface_delete(created);

  void* voice = velkara_Voice_new();
  velkara_Voice_speaker_id_set(voice, "Cora");
  // The four-argument form: the local pipeline ignores the instruction.
  void* box = velkara_TTSInterface_SynthesizeSpeech_rcvelkara_Voice_rcstd_string_rcstd_string(
      tts, voice, "Hello, world.", "cheerfully");
  ASSERT_TRUE(velkara_StatusOr_InputStream_SpeechChunk_ok(box)) << StatusText(box);
  void* stream = velkara_StatusOr_InputStream_SpeechChunk_value(box);
  // The stream keeps working after its box is freed, as in Transcript.
  velkara_StatusOr_InputStream_SpeechChunk_delete(box);
  ASSERT_TRUE(velkara_InputStream_SpeechChunk_HasNext(stream));
  void* read = velkara_InputStream_SpeechChunk_Read(stream);
  ASSERT_TRUE(velkara_StatusOr_SpeechChunk_ok(read)) << StatusText(read);
  void* chunk = velkara_StatusOr_SpeechChunk_value(read);
  // The chunk taken out of the read box stays usable after the box is freed, and it is freed
  // separately below.
  velkara_StatusOr_SpeechChunk_delete(read);
  EXPECT_EQ(velkara_SpeechChunk_sample_rate_get(chunk), 16000);
  EXPECT_GT(velkara_vector_float_size(velkara_SpeechChunk_waveform_get(chunk)), 0u);
  void* phonemes = velkara_SpeechChunk_phoneme_timestamps_get(chunk);
  ASSERT_GT(velkara_vector_SynthesizedSpeech_PhonemeTimestamp_size(phonemes), 0u);
  void* first = velkara_vector_SynthesizedSpeech_PhonemeTimestamp_get(phonemes, 0);
  EXPECT_NE(TakeText(velkara_PhonemeTimestamp_phoneme_get(first)), "");
  EXPECT_FLOAT_EQ(velkara_PhonemeTimestamp_start_time_sec_get(first), 0.3f);
  velkara_SpeechChunk_delete(chunk);
  // The pipeline yields exactly one chunk for this sentence: the stream is exhausted after one
  // read.
  EXPECT_FALSE(velkara_InputStream_SpeechChunk_HasNext(stream));
  velkara_InputStream_SpeechChunk_delete(stream);

  velkara_Voice_delete(voice);
  velkara_TTSInterface_delete(tts);
  velkara_LocalTTSConfig_delete(config);
  velkara_TTSFactory_delete(factory);
  std::filesystem::remove_all(voices);
}

// The scripted detector: a window's speech probability is its loudest sample.
class VoiceActivityTest : public ::testing::Test {
 protected:
  // SetUp builds a fresh client for every test from the scripted model under
  // VELKARA_VAD_TEST_MODELS. It also builds the 2048-sample signal the tests share.
  void SetUp() override {
    factory_ = velkara_VADFactory_new();
    config_ = velkara_LocalVADConfig_new();
    const std::string model = std::string(std::getenv("VELKARA_VAD_TEST_MODELS")) + "/vad_max.onnx";
    velkara_LocalVADConfig_model_path_set(config_, model.c_str());
    void* created = velkara_VADFactory_CreateVAD(factory_, config_);
    // A failed creation ends SetUp here, so the test body does not run, and vad_ stays nullptr.
    ASSERT_TRUE(velkara_StatusOr_VADInterface_ok(created)) << StatusText(created);
    vad_ = velkara_StatusOr_VADInterface_value(created);
    velkara_StatusOr_VADInterface_delete(created);
    // Four windows of 512 samples at 16 kHz; the third is loud.
    samples_.assign(2048, 0.0f);
    // Samples 1024 to 1535 are set to 0.5; all others stay 0.
    std::fill(samples_.begin() + 1024, samples_.begin() + 1536, 0.5f);
  }
  // The client is freed before the configuration and the factory it came from.
  void TearDown() override {
    velkara_VADInterface_delete(vad_);
    velkara_LocalVADConfig_delete(config_);
    velkara_VADFactory_delete(factory_);
  }

  void* factory_ = nullptr;
  void* config_ = nullptr;
  void* vad_ = nullptr;
  std::vector<float> samples_;
};

TEST_F(VoiceActivityTest, DetectsSpeechWithTheGivenThreshold) {
  void* audio = velkara_AudioChunk_new();
  void* samples = Floats(samples_);
  velkara_AudioChunk_data_set(audio, samples);
  velkara_AudioChunk_sample_rate_set(audio, 16000);
  void* settings = velkara_VoiceActivityDetectionConfig_new();
  struct Case {
    float threshold;
    int first_speech;
  };
  // At threshold 0.4, only the third window's loudest sample of 0.5 counts as speech, so the first
  // speech is at sample 1024. At 0.9, no window reaches it and the result is -1.
  for (const Case& c : {Case{0.4f, 1024}, Case{0.9f, -1}}) {
    // One settings record is reused; each case overwrites its threshold before the call.
    velkara_VoiceActivityDetectionConfig_speech_threshold_set(settings, c.threshold);
    void* box = velkara_VADInterface_DetectVoiceActivity(vad_, audio, settings);
    ASSERT_TRUE(velkara_StatusOr_int_ok(box)) << StatusText(box);
    EXPECT_EQ(velkara_StatusOr_int_value(box), c.first_speech);
    velkara_StatusOr_int_delete(box);
  }
  velkara_VoiceActivityDetectionConfig_delete(settings);
  velkara_vector_float_delete(samples);
  velkara_AudioChunk_delete(audio);
}

TEST_F(VoiceActivityTest, SilencesStayTheLibrarysUntilTheThreadsNextCall) {
  using Silences = absl::StatusOr<std::vector<std::pair<int, int>>>;
  // The host's cells: two sample positions and optional settings.
  std::vector<float>::const_iterator begin = samples_.cbegin();
  std::vector<float>::const_iterator end = samples_.cend();
  const VoiceActivityDetectionConfig strict{.speech_threshold = 0.9f};
  // The optional holds only a reference to strict, so strict has to outlive both calls that use
  // it.
  VADInterface::OptionalConfig settings = std::cref(strict);

  // The result is a pointer the library keeps and the test never frees. With the default settings
  // it holds the silent ranges as begin and end sample positions.
  const auto* found = static_cast<const Silences*>(
      velkara_VADInterface_DetectSilence_std_vector_Sl_float_Sg__const_iterator_std_vector_Sl_float_Sg__const_iterator_i(
          vad_, &begin, &end, 16000));
  ASSERT_NE(found, nullptr);
  ASSERT_TRUE(found->ok()) << found->status();
  // With the default threshold, the silences are the first two windows, 0 to 1024, and the last
  // window, 1536 to 2048. The loud third window splits them.
  EXPECT_THAT(**found, ElementsAre(Pair(0, 1024), Pair(1536, 2048)));

  // The next call on this thread replaces the result in place.
  const auto* strict_result = static_cast<const Silences*>(
      velkara_VADInterface_DetectSilence_std_vector_Sl_float_Sg__const_iterator_std_vector_Sl_float_Sg__const_iterator_i_std_optional_Sl_std_reference_wrapper_Sl_velkara_VoiceActivityDetectionConfig_SS_const_Sg__Sg_(
          vad_, &begin, &end, 16000, &settings));
  // The second call on this thread reused the same result object.
  EXPECT_EQ(strict_result, found);
  ASSERT_TRUE(strict_result->ok()) << strict_result->status();
  // At threshold 0.9, no window is speech, so a single silence covers all 2048 samples.
  EXPECT_THAT(**strict_result, ElementsAre(Pair(0, 2048)));

  // The detector's refusal arrives in the result; a reversed range is refused before it.
  const auto* refused = static_cast<const Silences*>(
      velkara_VADInterface_DetectSilence_std_vector_Sl_float_Sg__const_iterator_std_vector_Sl_float_Sg__const_iterator_i(
          vad_, &begin, &end, 44100));
  // A rate of 44100 is refused by the detector itself, so the refusal comes back as a status
  // inside the result rather than as NULL.
  EXPECT_EQ(refused->status().code(), absl::StatusCode::kInvalidArgument);
  // With begin and end swapped, the call returns NULL and no result at all.
  EXPECT_EQ(
      velkara_VADInterface_DetectSilence_std_vector_Sl_float_Sg__const_iterator_std_vector_Sl_float_Sg__const_iterator_i(
          vad_, &end, &begin, 16000),
      nullptr);
}

// The remote clients against the speech services' fakes on a loopback TLS server whose certificate
// is trusted as gRPC's default roots, which gRPC reads once per process.
class RemoteSpeechTest : public ::testing::Test {
 protected:
  // The fakes and the server are created once per suite and held in statics, because the server's
  // certificate can be made gRPC's default roots only once per process.
  static void SetUpTestSuite() {
    tts_service_ = new FakeTextToSpeechService();
    stt_service_ = new FakeSpeechToTextService();
    absl::StatusOr<std::unique_ptr<TlsLoopbackServer>> server = TlsLoopbackServer::Create(
        {tts_service_, stt_service_},
        std::filesystem::path(::testing::TempDir()) / "bindings_speech_remote_test");
    // A fatal failure here fails the whole suite, since every test needs the server.
    ASSERT_TRUE(server.ok()) << server.status();
    // The unique_ptr gives up ownership to the static pointer. TearDownTestSuite deletes the
    // server.
    server_ = server->release();
    server_->TrustAsDefaultRoots();
    // Remote clients created after this read the endpoint variable and connect to the loopback
    // server.
    library::SetEnvVar(library::env::kVelkaraEndpoint, server_->target());
  }
  // The server is deleted before the two services it was serving.
  static void TearDownTestSuite() {
    delete server_;
    delete stt_service_;
    delete tts_service_;
  }

  static FakeTextToSpeechService* tts_service_;
  static FakeSpeechToTextService* stt_service_;
  static TlsLoopbackServer* server_;
};

// The static members need these out-of-class definitions. They start NULL until SetUpTestSuite
// runs.
FakeTextToSpeechService* RemoteSpeechTest::tts_service_ = nullptr;
FakeSpeechToTextService* RemoteSpeechTest::stt_service_ = nullptr;
TlsLoopbackServer* RemoteSpeechTest::server_ = nullptr;

TEST_F(RemoteSpeechTest, SynthesisSendsTheInstructionOfTheFourArgumentForm) {
  FakeTextToSpeechService::ListVoicesResponse voices;
  voices.add_voices()->set_name("Cora");
  // The remote client lists voices while it is created, so a response naming "Cora" is queued
  // beforehand. The check after CreateTTS finds that call already made.
  tts_service_->list_voices.Enqueue({.responses = {voices}});
  void* factory = velkara_TTSFactory_new();
  void* config = velkara_RemoteTTSConfig_new();
  // The key is sent as "Basic c-key" authorization metadata, checked on the voice listing call.
  velkara_RemoteTTSConfig_api_key_set(config, "c-key");
  velkara_SpeechSynthesisPostprocessingConfig_sample_rate_set(
      velkara_VelkaraSpeechSynthesisConfig_postprocessing_get(
          velkara_SpeechSynthesisConfig_velkara_config(
              velkara_RemoteTTSConfig_synthesis_config_get(config))),
      16000);
  void* created = velkara_TTSFactory_CreateTTS_rcvelkara_RemoteTTSConfig(factory, config);
  ASSERT_TRUE(velkara_StatusOr_TTSInterface_ok(created)) << StatusText(created);
  void* tts = velkara_StatusOr_TTSInterface_value(created);
  velkara_StatusOr_TTSInterface_delete(created);
  EXPECT_THAT(tts_service_->list_voices.calls().at(0).Metadata("authorization"),
              Optional(std::string("Basic c-key")));

  void* voice = velkara_Voice_new();
  velkara_Voice_speaker_id_set(voice, "Cora");
  FakeTextToSpeechService::SynthesizeSpeechResponse audio;
  // The service's audio content is this two-byte string. Each synthesis below reports it as a
  // single sample at the configured 16000 Hz.
  audio.set_audio_content(std::string("\x00\x40", 2));
  // The three-argument form (NULL text: empty), then the four-argument form.
  tts_service_->synthesize_speech.Enqueue({.responses = {audio}});
  tts_service_->synthesize_speech.Enqueue({.responses = {audio}});
  // Each call is read to its first chunk before the next starts, so the service sees them in order.
  const std::function<void*()> calls_in_order[] = {
      [&] {
        // A NULL text reaches the service as an empty text, with an empty instruction, as the
        // first recorded request shows.
        return velkara_TTSInterface_SynthesizeSpeech_rcvelkara_Voice_rcstd_string(tts, voice,
                                                                                  nullptr);
      },
      [&] {
        return velkara_TTSInterface_SynthesizeSpeech_rcvelkara_Voice_rcstd_string_rcstd_string(
            tts, voice, "Hi.", "softly");
      }};
  for (const auto& call : calls_in_order) {
    void* box = call();
    ASSERT_TRUE(velkara_StatusOr_InputStream_SpeechChunk_ok(box)) << StatusText(box);
    void* stream = velkara_StatusOr_InputStream_SpeechChunk_value(box);
    velkara_StatusOr_InputStream_SpeechChunk_delete(box);
    ASSERT_TRUE(velkara_InputStream_SpeechChunk_HasNext(stream));
    void* read = velkara_InputStream_SpeechChunk_Read(stream);
    ASSERT_TRUE(velkara_StatusOr_SpeechChunk_ok(read)) << StatusText(read);
    // Here the chunk is taken out before the read box is freed. As in the local test, the chunk is
    // its own handle.
    void* chunk = velkara_StatusOr_SpeechChunk_value(read);
    EXPECT_EQ(velkara_SpeechChunk_sample_rate_get(chunk), 16000);
    EXPECT_EQ(velkara_vector_float_size(velkara_SpeechChunk_waveform_get(chunk)), 1u);
    velkara_SpeechChunk_delete(chunk);
    velkara_StatusOr_SpeechChunk_delete(read);
    velkara_InputStream_SpeechChunk_delete(stream);
  }
  // The fake's record of calls is read only after both streams are freed. Calls[0] is the
  // three-argument form and calls[1] the four-argument form.
  const auto calls = tts_service_->synthesize_speech.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].requests.at(0).input().text(), "");
  EXPECT_EQ(calls[0].requests.at(0).input().instruction(), "");
  EXPECT_EQ(calls[1].requests.at(0).input().text(), "Hi.");
  EXPECT_EQ(calls[1].requests.at(0).input().instruction(), "softly");
  // The voice name sent to the service is the Voice's speaker id.
  EXPECT_EQ(calls[0].requests.at(0).voice().name(), "Cora");

  // The client's own refusal arrives in the box.
  velkara_Voice_speaker_id_set(voice, "");
  void* refused =
      velkara_TTSInterface_SynthesizeSpeech_rcvelkara_Voice_rcstd_string(tts, voice, "Hi.");
  // With an empty speaker id, the remote client refuses inside its box, and the StatusOr delete
  // still frees that box.
  EXPECT_EQ(StatusText(refused), "INVALID_ARGUMENT: Speaker ID must not be empty for remote TTS.");
  velkara_StatusOr_InputStream_SpeechChunk_delete(refused);

  velkara_Voice_delete(voice);
  velkara_TTSInterface_delete(tts);
  velkara_RemoteTTSConfig_delete(config);
  velkara_TTSFactory_delete(factory);
}

TEST_F(RemoteSpeechTest, RecognitionStreamsTheServicesTranscript) {
  stt::StreamTranscribeResponse response;
  // One final result with a single alternative, whose transcript the client should pass on
  // unchanged.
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
  // 1600 samples at 16 kHz make a tenth of a second of audio.
  for (int i = 0; i < 1600; ++i) velkara_vector_float_push_back(samples, 0.1f);
  velkara_AudioChunk_data_set(audio, samples);
  velkara_AudioChunk_sample_rate_set(audio, 16000);
  void* settings = velkara_SpeechRecognitionConfig_new();
  // The transcript is the service's text exactly, with no spacing added, since Transcript joins
  // pieces as they arrive.
  EXPECT_EQ(Transcript(velkara_STTInterface_RecognizeSpeech(client, audio, settings)),
            "over the boundary");
  // Sending the audio to the service leaves the host's 1600 samples in place.
  EXPECT_EQ(velkara_vector_float_size(velkara_AudioChunk_data_get(audio)), 1600u);
  // The recognition call carries the same Basic authorization metadata as synthesis.
  EXPECT_THAT(stt_service_->stream_transcribe.calls().at(0).Metadata("authorization"),
              Optional(std::string("Basic c-key")));

  velkara_SpeechRecognitionConfig_delete(settings);
  velkara_vector_float_delete(samples);
  velkara_AudioChunk_delete(audio);
  velkara_STTInterface_delete(client);
  velkara_RemoteSTTConfig_delete(config);
  velkara_STTFactory_delete(factory);
}

}  // namespace
}  // namespace velkara::bindings

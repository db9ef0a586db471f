#include "library/speech/stt/local/whisper_cpp_client.h"

#include <limits>
#include <sstream>
#include <utility>

#include "absl/status/status.h"
#include "library/backends/whispercpp/headers.h"
#include "library/common/audio_utils.h"
#include "library/common/logging.h"
#include "library/speech/stt/local/asr_local_text_stream_reader.h"
#include "whisper.h"

namespace velkara::library {
namespace {

constexpr int kWhisperSampleRate = 16000;

absl::StatusOr<std::unique_ptr<WhisperDecoder>> MakeWhisperCppDecoder(whisper_context* context) {
  absl::StatusOr<std::unique_ptr<WhisperCppDecoder>> decoder = WhisperCppDecoder::Create(
      context, WhisperCppDecoder::StatePtr(whisper_init_state(context), whisper_free_state),
      WhisperCppThreadCount(context));
  if (!decoder.ok()) return decoder.status();
  return std::unique_ptr<WhisperDecoder>(*std::move(decoder));
}

}  // namespace

namespace whisper_cpp_internal {

absl::StatusOr<whisper_context_params> ContextParamsFor(const Device& device) {
  whisper_context_params params = whisper_context_default_params();
  switch (device.type) {
    case DeviceType::kCPU:
      params.use_gpu = false;
      break;
    case DeviceType::kCUDA:
      params.use_gpu = true;
      params.gpu_device = device.index;
      break;
    case DeviceType::kMetal:
      params.use_gpu = true;
      break;
    default: {
      std::ostringstream text;
      text << device;
      return absl::InvalidArgumentError("Unsupported device for local STT: " + text.str());
    }
  }
  params.flash_attn = true;
  return params;
}

}  // namespace whisper_cpp_internal

absl::StatusOr<std::unique_ptr<WhisperCppClient>> WhisperCppClient::Create(
    std::string_view model_path, const Device& device,
    const SpeechRecognitionConfig& default_config) {
  return CreateWithDecoderFactory(model_path, device, default_config, MakeWhisperCppDecoder);
}

absl::StatusOr<std::unique_ptr<WhisperCppClient>> WhisperCppClient::CreateWithDecoderFactory(
    std::string_view model_path, const Device& device,
    const SpeechRecognitionConfig& default_config, DecoderFactory decoder_factory) {
  VLOG(1) << "WhisperCppClient::Create: Loading model " << model_path << " on " << device << ".";
  absl::StatusOr<whisper_context_params> params = whisper_cpp_internal::ContextParamsFor(device);
  if (!params.ok()) return params.status();
  ConfigureWhisperCppLogging();
  const std::string path(model_path);
  // Every recognition decodes on a state of its own, so the context needs no default state.
  whisper_context* context = whisper_init_from_file_with_params_no_state(path.c_str(), *params);
  if (context == nullptr) return absl::InternalError("Failed to initialize Whisper model.");
  return std::unique_ptr<WhisperCppClient>(
      new WhisperCppClient(context, default_config, std::move(decoder_factory)));
}

WhisperCppClient::WhisperCppClient(whisper_context* context,
                                   const SpeechRecognitionConfig& default_config,
                                   DecoderFactory decoder_factory)
    : context_(context),
      default_config_(default_config),
      decoder_factory_(std::move(decoder_factory)) {
  VLOG(1) << "WhisperCppClient: Successfully created local STT client.";
}

WhisperCppClient::~WhisperCppClient() { whisper_free(context_); }

ModelProperties WhisperCppClient::model_properties() const {
  return {.supported_devices = {DeviceType::kCPU, DeviceType::kCUDA, DeviceType::kMetal},
          .model_id = ""};
}

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> WhisperCppClient::RecognizeSpeech(
    AudioChunk&& audio, OptionalConfig /*config*/) const {
  VLOG(1) << "WhisperCppClient::RecognizeSpeech: Recognizing " << audio.data.size()
          << " samples at " << audio.sample_rate << " Hz.";
  if (audio.data.empty()) return absl::InvalidArgumentError("Audio chunk is empty.");
  if (absl::Status resampled = Resample(audio.sample_rate, kWhisperSampleRate, &audio.data);
      !resampled.ok()) {
    return resampled;
  }
  // whisper.cpp counts samples in an int.
  if (audio.data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return absl::InvalidArgumentError("Audio chunk is too long.");
  }

  absl::StatusOr<std::unique_ptr<WhisperDecoder>> decoder = [&] {
    std::lock_guard<std::mutex> lock(decoder_creation_mutex_);
    return decoder_factory_(context_);
  }();
  if (!decoder.ok()) return decoder.status();
  VLOG(2) << "WhisperCppClient::RecognizeSpeech: Computing the spectrogram of " << audio.data.size()
          << " samples.";
  if (!(*decoder)->ComputeMel(audio.data)) {
    return absl::InternalError("Failed to convert PCM to mel.");
  }
  VLOG(2) << "WhisperCppClient::RecognizeSpeech: Encoding the first of "
          << (*decoder)->window_count() << " window(s).";
  if (!(*decoder)->EncodeWindow(0)) return absl::InternalError("Failed to encode.");
  absl::StatusOr<std::unique_ptr<AsrLocalTextStreamReader>> reader =
      AsrLocalTextStreamReader::Create(*std::move(decoder));
  if (!reader.ok()) return reader.status();
  return std::unique_ptr<InputStream<std::string>>(*std::move(reader));
}

}  // namespace velkara::library

#include "library/speech/stt/local/whisper_cpp_client.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <utility>

#include "absl/status/status.h"
#include "library/backends/whispercpp/headers.h"
#include "library/common/audio_utils.h"
#include "library/common/logging.h"
#include "library/core/hardware/cpu.h"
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

// A kept decoder lent to one recognition: it forwards every step and, when the recognition's stream
// lets it go, hands the decoder back to the client, unless a step failed and may have left the
// state unfit for the next recognition.
class WhisperCppClient::LentDecoder : public WhisperDecoder {
 public:
  LentDecoder(const WhisperCppClient& owner, std::unique_ptr<WhisperDecoder> decoder)
      : owner_(owner), decoder_(std::move(decoder)) {}
  ~LentDecoder() override {
    if (!failed_) owner_.ReturnDecoder(std::move(decoder_));
  }

  const WhisperSpecialTokens& special_tokens() const override { return decoder_->special_tokens(); }
  int vocabulary_size() const override { return decoder_->vocabulary_size(); }
  int text_context_size() const override { return decoder_->text_context_size(); }
  bool is_multilingual() const override { return decoder_->is_multilingual(); }
  bool ComputeMel(const std::vector<float>& samples) override {
    return Check(decoder_->ComputeMel(samples));
  }
  int window_count() const override { return decoder_->window_count(); }
  bool EncodeWindow(int window) override { return Check(decoder_->EncodeWindow(window)); }
  int DetectLanguage() override {
    const int language = decoder_->DetectLanguage();
    Check(language >= 0);
    return language;
  }
  std::int32_t LanguageToken(int language_id) const override {
    return decoder_->LanguageToken(language_id);
  }
  const char* LanguageCode(int language_id) const override {
    return decoder_->LanguageCode(language_id);
  }
  bool Decode(absl::Span<const std::int32_t> tokens, int n_past) override {
    return Check(decoder_->Decode(tokens, n_past));
  }
  const float* Logits() override {
    const float* logits = decoder_->Logits();
    Check(logits != nullptr);
    return logits;
  }
  std::string_view TokenText(std::int32_t token) const override {
    return decoder_->TokenText(token);
  }

 private:
  bool Check(bool ok) {
    failed_ = failed_ || !ok;
    return ok;
  }

  const WhisperCppClient& owner_;
  std::unique_ptr<WhisperDecoder> decoder_;
  bool failed_ = false;
};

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
    const SpeechRecognitionConfig& default_config, DecoderFactory decoder_factory,
    std::optional<int> idle_decoder_limit) {
  VLOG(1) << "WhisperCppClient::Create: Loading model " << model_path << " on " << device << ".";
  if (idle_decoder_limit.has_value() && *idle_decoder_limit < 1) {
    return absl::InvalidArgumentError("Idle decoder limit must be at least 1.");
  }
  absl::StatusOr<whisper_context_params> params = whisper_cpp_internal::ContextParamsFor(device);
  if (!params.ok()) return params.status();
  ConfigureWhisperCppLogging();
  const std::string path(model_path);
  // Every recognition decodes on a state of its own, so the context needs no default state.
  whisper_context* context = whisper_init_from_file_with_params_no_state(path.c_str(), *params);
  if (context == nullptr) return absl::InternalError("Failed to initialize Whisper model.");
  // As many recognitions as can compute at once, each call on the thread count its decoder uses.
  const int limit = idle_decoder_limit.value_or(
      std::max(1, UsableProcessorCount() / WhisperCppThreadCount(context)));
  return std::unique_ptr<WhisperCppClient>(
      new WhisperCppClient(context, default_config, std::move(decoder_factory), limit));
}

WhisperCppClient::WhisperCppClient(whisper_context* context,
                                   const SpeechRecognitionConfig& default_config,
                                   DecoderFactory decoder_factory, int idle_decoder_limit)
    : context_(context),
      default_config_(default_config),
      decoder_factory_(std::move(decoder_factory)),
      idle_decoder_limit_(idle_decoder_limit) {
  VLOG(1) << "WhisperCppClient: Successfully created local STT client; it keeps at most "
          << idle_decoder_limit_ << " idle decoding state(s).";
}

WhisperCppClient::~WhisperCppClient() {
  std::vector<std::unique_ptr<WhisperDecoder>> idle;
  {
    std::lock_guard<std::mutex> lock(idle_mutex_);
    idle.swap(idle_decoders_);
  }
  // The states must go before the context they were made from.
  idle.clear();
  whisper_free(context_);
}

absl::StatusOr<std::unique_ptr<WhisperDecoder>> WhisperCppClient::LendDecoder() const {
  std::unique_ptr<WhisperDecoder> decoder;
  {
    std::lock_guard<std::mutex> lock(idle_mutex_);
    if (!idle_decoders_.empty()) {
      // The most recently used one, whose memory is likeliest still in the caches.
      decoder = std::move(idle_decoders_.back());
      idle_decoders_.pop_back();
    }
  }
  if (decoder == nullptr) {
    std::lock_guard<std::mutex> lock(decoder_creation_mutex_);
    absl::StatusOr<std::unique_ptr<WhisperDecoder>> made = decoder_factory_(context_);
    if (!made.ok()) return made.status();
    decoder = *std::move(made);
    decoders_made_.fetch_add(1, std::memory_order_relaxed);
    VLOG(1) << "WhisperCppClient::RecognizeSpeech: Made a decoding state.";
  }
  return std::make_unique<LentDecoder>(*this, std::move(decoder));
}

void WhisperCppClient::ReturnDecoder(std::unique_ptr<WhisperDecoder> decoder) const {
  std::unique_ptr<WhisperDecoder> surplus;
  {
    std::lock_guard<std::mutex> lock(idle_mutex_);
    if (static_cast<int>(idle_decoders_.size()) >= idle_decoder_limit_) {
      // The least recently used goes; the returned one is likeliest still in the caches.
      surplus = std::move(idle_decoders_.front());
      idle_decoders_.erase(idle_decoders_.begin());
    }
    idle_decoders_.push_back(std::move(decoder));
  }
  // Freed outside the lock, so that recognitions starting meanwhile need not wait for it.
  if (surplus != nullptr) {
    VLOG(1) << "WhisperCppClient: Freeing a decoding state past the limit of "
            << idle_decoder_limit_ << " idle.";
    surplus.reset();
  }
}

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

  absl::StatusOr<std::unique_ptr<WhisperDecoder>> decoder = LendDecoder();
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

#include "library/speech/stt/local/whisper_cpp_client.h"

#include <limits>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// A kept decoder lent to one recognition: it forwards every step and, when the recognition lets it
// go (its decoding has ended or its stream is destroyed), hands the decoder back to the client,
// unless a step failed and may have left the state unfit for the next recognition.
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
    absl::Duration decoder_idle_time) {
  VLOG(1) << "WhisperCppClient::Create: Loading model " << model_path << " on " << device << ".";
  // The reaper adds the idle time to clock readings, which must not overflow.
  if (decoder_idle_time < absl::ZeroDuration() || decoder_idle_time > absl::Hours(24)) {
    return absl::InvalidArgumentError("Decoder idle time must be from zero to one day.");
  }
  absl::StatusOr<whisper_context_params> params = whisper_cpp_internal::ContextParamsFor(device);
  if (!params.ok()) return params.status();
  ConfigureWhisperCppLogging();
  const std::string path(model_path);
  // Every recognition decodes on a state of its own, so the context needs no default state.
  whisper_context* context = whisper_init_from_file_with_params_no_state(path.c_str(), *params);
  if (context == nullptr) return absl::InternalError("Failed to initialize Whisper model.");
  return std::unique_ptr<WhisperCppClient>(new WhisperCppClient(
      context, default_config, std::move(decoder_factory),
      std::chrono::duration_cast<Clock::duration>(absl::ToChronoNanoseconds(decoder_idle_time))));
}

WhisperCppClient::WhisperCppClient(whisper_context* context,
                                   const SpeechRecognitionConfig& default_config,
                                   DecoderFactory decoder_factory,
                                   Clock::duration decoder_idle_time)
    : context_(context),
      default_config_(default_config),
      decoder_factory_(std::move(decoder_factory)),
      decoder_idle_time_(decoder_idle_time) {
  VLOG(1) << "WhisperCppClient: Successfully created local STT client.";
}

WhisperCppClient::~WhisperCppClient() {
  std::deque<IdleDecoder> idle;
  std::thread reaper;
  {
    std::lock_guard<std::mutex> lock(idle_mutex_);
    stopping_ = true;
    idle.swap(idle_decoders_);
    reaper = std::move(reaper_);
  }
  reaper_wake_.notify_all();
  // The reaper may be freeing states it took from the list; they too must go before the context.
  if (reaper.joinable()) reaper.join();
  idle.clear();
  whisper_free(context_);
}

absl::StatusOr<std::unique_ptr<WhisperDecoder>> WhisperCppClient::LendDecoder() const {
  std::unique_ptr<WhisperDecoder> decoder;
  {
    std::lock_guard<std::mutex> lock(idle_mutex_);
    if (!idle_decoders_.empty()) {
      // The most recently used one, whose memory is likeliest still in the caches; the longest
      // idle ones are left to run out their idle time.
      decoder = std::move(idle_decoders_.back().decoder);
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
  bool wake = false;
  // Freed outside the lock when no reaper can be started to free it later.
  std::unique_ptr<WhisperDecoder> surplus;
  {
    std::lock_guard<std::mutex> lock(idle_mutex_);
    idle_decoders_.push_back({std::move(decoder), Clock::now()});
    // With one idle decoder the reaper waits without a deadline; with more it already waits for
    // the oldest, which a later return does not change.
    if (idle_decoders_.size() == 2) {
      wake = true;
      if (!reaper_.joinable()) {
        try {
          reaper_ = std::thread([this] { FreeIdleDecoders(); });
        } catch (const std::system_error& e) {
          // Called as a recognition lets its state go, which must not fail: the oldest state goes
          // at once instead, as it would have once idle.
          LOG(ERROR) << "WhisperCppClient: Failed to start the thread that frees idle decoding "
                        "states; freeing the surplus at once: "
                     << e.what();
          surplus = std::move(idle_decoders_.front().decoder);
          idle_decoders_.pop_front();
          wake = false;
        }
      }
    }
  }
  if (wake) reaper_wake_.notify_one();
}

void WhisperCppClient::FreeIdleDecoders() const {
  std::unique_lock<std::mutex> lock(idle_mutex_);
  while (!stopping_) {
    if (idle_decoders_.size() < 2) {
      reaper_wake_.wait(lock);
      continue;
    }
    const Clock::time_point now = Clock::now();
    const Clock::time_point due = idle_decoders_.front().since + decoder_idle_time_;
    if (now < due) {
      reaper_wake_.wait_until(lock, due);
      continue;
    }
    std::vector<std::unique_ptr<WhisperDecoder>> expired;
    while (idle_decoders_.size() > 1 && idle_decoders_.front().since + decoder_idle_time_ <= now) {
      expired.push_back(std::move(idle_decoders_.front().decoder));
      idle_decoders_.pop_front();
    }
    VLOG(1) << "WhisperCppClient: Freeing " << expired.size() << " idle decoding state(s).";
    // Recognitions starting or ending meanwhile need not wait for the frees.
    lock.unlock();
    expired.clear();
    lock.lock();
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

#include "library/speech/tts/local/tts_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "library/common/audio_utils.h"
#include "library/common/logging.h"
#include "library/core/local_model/tensor.h"
#include "library/speech/tts/blocking_tts_stream.h"
#include "library/speech/tts/local/lip_sync.h"

namespace velkara::library {

struct CarrierPhrase {
  std::string head_phonemes;
  std::string tail_phonemes;
  // Code points dropped from each end of the wrapped lip-sync text: the tail's leading space stays
  // with the text's own phonemes.
  int head_length;
  int tail_length;
  // The bytes of the tail's code points that stay. The lip-sync phonemes are read from the text and
  // from these bytes apart, not from the wrapped text: that gives the same code points because the
  // head is dropped whole and both phrases meet the text on an ASCII byte, so no code point
  // straddles a join.
  std::size_t kept_tail_bytes;
};

namespace {

// The spoken carrier phrases around every request, by language.
const absl::flat_hash_map<Language, CarrierPhrase>& GetCarrierPhrases() {
  static const auto* const phrases = new absl::flat_hash_map<Language, CarrierPhrase>({
      {Language::English(), {"aɪ wˈɔnt tə sˈeɪ. ", " ðɪs ɪz ðə stˈoːɹi.", 18, 18, 1}},
  });
  return *phrases;
}

const CarrierPhrase* FindCarrierPhrase(const Language& language) {
  const auto& phrases = GetCarrierPhrases();
  const auto it = phrases.find(language);
  return it == phrases.end() ? nullptr : &it->second;
}

// The rate of the acoustic model's output and of the voice samples.
constexpr int kModelSampleRate = 24000;
constexpr float kTrimSilenceTopDb = 50.0f;

// The bytes of the tail's code points that stay with the text's lip-sync phonemes.
std::string_view KeptTail(const CarrierPhrase& phrase) {
  return std::string_view(phrase.tail_phonemes.data(), phrase.kept_tail_bytes);
}

// The lip-sync phonemes of a request, the code points of its phonemes and of the tail's kept bytes:
// their count, and the timestamps of those from the fourth on with their times unset.
std::size_t ReadLipSyncPhonemes(std::string_view phonemes, std::string_view kept_tail,
                                std::vector<PhonemeTimestamp>& timestamps) {
  // At most one phoneme per byte.
  const std::size_t most = phonemes.size() + kept_tail.size();
  if (most > 3) timestamps.reserve(most - 3);
  std::size_t count = 0;
  for (const std::string_view part : {phonemes, kept_tail}) {
    for (std::size_t i = 0; i < part.size(); ++count) {
      const std::string_view phoneme = NextLipSyncPhoneme(part, i);
      if (count < 3) continue;
      // A code point's bytes or a space fit the string's own buffer: appended in place, byte by
      // byte, they need no copy of a temporary string and no call.
      std::string& text = timestamps.emplace_back().phoneme;
      for (const char byte : phoneme) text.push_back(byte);
    }
  }
  return count;
}

// Stops the process when `language` has no carrier phrase.
const CarrierPhrase& CarrierPhraseOf(const Language& language) {
  const CarrierPhrase* phrase = FindCarrierPhrase(language);
  CHECK(phrase != nullptr) << "language";
  return *phrase;
}

std::string LanguageName(const Language& language) {
  return language.variant.has_value() ? absl::StrCat(language.code, "/", *language.variant)
                                      : language.code;
}

double SecondsSince(absl::Time start) { return absl::ToDoubleSeconds(absl::Now() - start); }

// The elements of a float32 output: taken whole when the model layer kept them in a vector,
// copied otherwise.
std::vector<float> TakeFloats(TensorInterface& tensor) {
  if (auto* floats = dynamic_cast<FloatTensor*>(&tensor)) return floats->TakeData();
  const auto* data = static_cast<const float*>(tensor.GetRawData());
  return std::vector<float>(data, data + tensor.numel());
}

// A model input made in storage that the request's frame holds (`InputTensorStorage`): deleting
// it through the vector that lends it to the model runs its destructor and leaves the storage,
// which goes with the frame. It cannot be made on the heap.
class FrameTensor : public TensorInterface {
 public:
  static void* operator new(std::size_t, void* storage) { return storage; }
  static void* operator new(std::size_t) = delete;
  static void operator delete(void*) {}
};

// A scalar input holding its one value inline. The name must live as long as the tensor.
class InlineScalar final : public FrameTensor {
 public:
  template <typename T>
  InlineScalar(const std::string& name, DataType type, T value, bool is_scalar)
      : name_(name), type_(type), is_scalar_(is_scalar) {
    static_assert(sizeof(T) == sizeof(value_), "one 8-byte element");
    std::memcpy(value_, &value, sizeof(value_));
  }

  const std::string& name() const override { return name_; }
  DataType type() const override { return type_; }
  const std::vector<int64_t>& shape() const override {
    static const auto* const kNoShape = new std::vector<int64_t>();
    return *kNoShape;
  }
  uint64_t numel() const override { return 1; }
  bool IsScalar() const override { return is_scalar_; }
  void* GetRawData() override { return value_; }
  const void* GetRawData() const override { return value_; }

 private:
  const std::string& name_;
  const DataType type_;
  const bool is_scalar_;
  alignas(8) unsigned char value_[8];
};

// A row [1, n] over a buffer that the caller keeps alive and unchanged while the model reads it,
// as a `TensorView` lends one. The name must live as long as the tensor.
class LentRow final : public FrameTensor {
 public:
  LentRow(const std::string& name, DataType type, std::vector<int64_t> shape, uint64_t numel,
          const void* data)
      : name_(name),
        type_(type),
        shape_(std::move(shape)),
        numel_(numel),
        // Only read: models only read their inputs.
        data_(const_cast<void*>(data)) {}

  const std::string& name() const override { return name_; }
  DataType type() const override { return type_; }
  const std::vector<int64_t>& shape() const override { return shape_; }
  uint64_t numel() const override { return numel_; }
  bool IsScalar() const override { return false; }
  void* GetRawData() override { return data_; }
  const void* GetRawData() const override { return data_; }

 private:
  const std::string& name_;
  const DataType type_;
  const std::vector<int64_t> shape_;
  const uint64_t numel_;
  void* const data_;
};

// The model's input names, in its input order.
enum InputIndex {
  kTokens,
  kHeadWrapLength,
  kTailWrapLength,
  kVoicePromptWaveform,
  kAlpha,
  kBeta,
  kDiffusionSteps,
  kSpeechTempo,
  kInputCount,
};
const std::string& InputName(InputIndex index) {
  static const auto* const names = new std::string[kInputCount]{
      "tokens", "head_wrap_length", "tail_wrap_length", "voice_prompt_waveform", "alpha",
      "beta",   "diffusion_steps",  "speech_tempo"};
  return names[index];
}

}  // namespace

// Room for one request's model inputs, in the frame that runs the model: declared before the
// vector that lends them to the model, so that it outlives them.
struct InputTensorStorage {
  alignas(LentRow) unsigned char rows[2][sizeof(LentRow)];
  alignas(InlineScalar) unsigned char scalars[kInputCount - 2][sizeof(InlineScalar)];
};

const Language& Language::English() {
  static const Language* const english = new Language{"en", "en"};
  return *english;
}

absl::StatusOr<std::unique_ptr<TtsPipeline>> TtsPipeline::Create(
    const SpeechSynthesisConfig& config, std::unique_ptr<const LocalModelInterface> tts_model,
    std::unique_ptr<const PhonemizerInterface> phonemizer,
    std::unique_ptr<const TokenizerInterface> tokenizer,
    std::unique_ptr<const NormalizerInterface> normalizer,
    std::unique_ptr<const VoiceSampleStoreInterface> voice_sample_store, const Language& language) {
  VLOG(1) << "TtsPipeline::Create: Creating TTS pipeline.";
  const auto* own = std::get_if<VelkaraSpeechSynthesisConfig>(&config);
  if (own == nullptr) return absl::InvalidArgumentError("Invalid config type!");
  if (FindCarrierPhrase(language) == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat("Local TTS does not support the language: ", LanguageName(language), "."));
  }
  return std::make_unique<TtsPipeline>(*own, std::move(tts_model), std::move(phonemizer),
                                       std::move(tokenizer), std::move(normalizer),
                                       std::move(voice_sample_store), language);
}

TtsPipeline::TtsPipeline(const VelkaraSpeechSynthesisConfig& config,
                         std::unique_ptr<const LocalModelInterface> tts_model,
                         std::unique_ptr<const PhonemizerInterface> phonemizer,
                         std::unique_ptr<const TokenizerInterface> tokenizer,
                         std::unique_ptr<const NormalizerInterface> normalizer,
                         std::unique_ptr<const VoiceSampleStoreInterface> voice_sample_store,
                         const Language& language)
    : tts_model_(std::move(tts_model)),
      phonemizer_(std::move(phonemizer)),
      tokenizer_(std::move(tokenizer)),
      normalizer_(std::move(normalizer)),
      voice_sample_store_(std::move(voice_sample_store)),
      language_(language),
      phrase_(CarrierPhraseOf(language_)),
      config_(config) {
  CHECK(tts_model_ != nullptr) << "tts_model";
  CHECK(phonemizer_ != nullptr) << "phonemizer";
  CHECK(tokenizer_ != nullptr) << "tokenizer";
  CHECK(normalizer_ != nullptr) << "normalizer";
  CHECK(voice_sample_store_ != nullptr) << "voice_sample_store";
  VLOG(1) << "TtsPipeline: Successfully created TTS pipeline.";
}

ModelProperties TtsPipeline::model_properties() const {
  ModelProperties properties;
  properties.supported_devices = {DeviceType::kCPU, DeviceType::kCUDA};
  return properties;
}

absl::StatusOr<TtsPipeline::GatheredInputs> TtsPipeline::GatherInputs(const std::string& text,
                                                                      bool normalize_text) const {
  VLOG(1) << "TtsPipeline::GatherInputs: Gathering inputs with text length " << text.size()
          << " and normalize_text=" << normalize_text << ".";
  absl::StatusOr<std::string> normalized;
  if (normalize_text) {
    VLOG(2) << "TtsPipeline::GatherInputs: Normalizing text.";
    normalized = normalizer_->Normalize(text);
    if (!normalized.ok()) return normalized.status();
  }
  const std::string prepared = absl::StrCat(normalize_text ? *normalized : text, "...");
  VLOG(2) << "TtsPipeline::GatherInputs: Phonemizing text.";
  absl::StatusOr<std::string> phonemes = phonemizer_->Phonemize(prepared);
  if (!phonemes.ok()) return phonemes.status();

  const std::string wrapped = absl::StrCat(phrase_.head_phonemes, *phonemes, phrase_.tail_phonemes);
  if (wrapped.size() > kMaxWrappedPhonemeBytes) {
    return absl::InvalidArgumentError(
        absl::StrCat("Text is too long: ", wrapped.size(), " > ", kMaxWrappedPhonemeBytes));
  }
  VLOG(2) << "TtsPipeline::GatherInputs: Tokenizing text.";
  GatheredInputs gathered;
  if (absl::Status status = tokenizer_->TokenizeWide(wrapped, gathered.tokens); !status.ok()) {
    return status;
  }

  gathered.phoneme_count = ReadLipSyncPhonemes(*phonemes, KeptTail(phrase_), gathered.timestamps);
  VLOG(1) << "TtsPipeline::GatherInputs: Gathered " << gathered.phoneme_count << " codepoints and "
          << gathered.tokens.size() << " tokens.";
  return gathered;
}

absl::StatusOr<std::vector<std::unique_ptr<TensorInterface>>> TtsPipeline::CreateInputTensors(
    const std::vector<int64_t>& tokens, const std::vector<float>& voice_prompt,
    const SpeechSynthesisInferenceConfig& inference, InputTensorStorage& storage) const {
  VLOG(1) << "TtsPipeline::CreateInputTensors: Creating input tensors with " << tokens.size()
          << " tokens and voice prompt of size " << voice_prompt.size() << ".";
  // The ids and the voice prompt are lent, not copied: the caller keeps both alive and unchanged
  // until the model has run. The small values below live only here, so each tensor holds its own.
  std::vector<std::unique_ptr<TensorInterface>> tensors;
  tensors.reserve(kInputCount);
  int rows = 0;
  int scalars = 0;
  auto lend = [&](InputIndex index, const auto& values, DataType type) {
    std::vector<int64_t> shape = {1, static_cast<int64_t>(values.size())};
    absl::StatusOr<TensorExtent> extent =
        CheckTensor(InputName(index), shape, type, values.data(), /*is_scalar=*/false);
    if (!extent.ok()) return extent.status();
    tensors.emplace_back(new (storage.rows[rows++]) LentRow(
        InputName(index), type, std::move(shape), extent->numel, values.data()));
    return absl::OkStatus();
  };
  auto hold = [&](InputIndex index, DataType type, auto value, bool is_scalar) {
    tensors.emplace_back(new (storage.scalars[scalars++])
                             InlineScalar(InputName(index), type, value, is_scalar));
  };
  if (absl::Status status = lend(kTokens, tokens, DataType::kInt64); !status.ok()) return status;
  hold(kHeadWrapLength, DataType::kInt64, int64_t{phrase_.head_length}, false);
  hold(kTailWrapLength, DataType::kInt64, int64_t{phrase_.tail_length}, false);
  if (absl::Status status = lend(kVoicePromptWaveform, voice_prompt, DataType::kFloat32);
      !status.ok()) {
    return status;
  }
  hold(kAlpha, DataType::kFloat64, double{inference.alpha}, true);
  hold(kBeta, DataType::kFloat64, double{inference.beta}, true);
  hold(kDiffusionSteps, DataType::kInt64, int64_t{inference.diffusion_steps}, true);
  hold(kSpeechTempo, DataType::kFloat64, double{inference.speech_tempo}, true);
  VLOG(2) << "TtsPipeline::CreateInputTensors: Created " << tensors.size() << " input tensors.";
  return tensors;
}

absl::StatusOr<int64_t> TtsPipeline::PostprocessWaveform(int sample_rate, bool trim_silence,
                                                         std::vector<float>& waveform) const {
  VLOG(2) << "TtsPipeline::PostprocessWaveform: Postprocessing waveform with sample rate "
          << sample_rate << " and trim_silence=" << trim_silence << ".";
  if (sample_rate <= 0) return absl::InvalidArgumentError("Target sample rate must be positive.");
  if (sample_rate > kModelSampleRate) {
    LOG(WARNING) << "Target sample rate is higher than the default sample rate of "
                 << kModelSampleRate << " Hz. This won't help the sound quality.";
  }
  if (absl::Status status = Resample(kModelSampleRate, sample_rate, &waveform); !status.ok()) {
    return status;
  }
  if (!trim_silence) return 0;
  VLOG(2) << "TtsPipeline::PostprocessWaveform: Trimming silence with top_db=" << kTrimSilenceTopDb
          << ".";
  absl::StatusOr<std::pair<int64_t, int64_t>> kept = TrimSilence(kTrimSilenceTopDb, &waveform);
  if (!kept.ok()) return kept.status();
  return kept->first;
}

std::vector<PhonemeTimestamp> TtsPipeline::MakeTimestamps(GatheredInputs& gathered,
                                                          const std::vector<float>& times,
                                                          double offset) {
  // The first three phonemes never get a time.
  const std::size_t count = gathered.phoneme_count;
  if (count <= 2) return {};
  if (times.size() != count) {
    LOG(ERROR) << "Invalid phoneme timestamps size. TTS model returned [" << times.size()
               << "] timestamps, but the text to synthesize contained only [" << count
               << "] phonemes.";
    return {};
  }
  for (std::size_t i = 0; i < gathered.timestamps.size(); ++i) {
    double time = std::max(static_cast<double>(times[i + 3]) - offset, 0.0);
    if (std::isnan(time)) time = 0.0;
    gathered.timestamps[i].start_time_sec = static_cast<float>(time);
  }
  return std::move(gathered.timestamps);
}

absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> TtsPipeline::SynthesizeSpeech(
    const Voice& voice, const SpeechSynthesisInput& input,
    std::optional<std::reference_wrapper<const SpeechSynthesisConfig>> config) const {
  VLOG(1) << "TtsPipeline::SynthesizeSpeech: Processing speech synthesis for speaker "
          << voice.speaker_id << " with text length " << input.text.size() << ".";
  absl::StatusOr<std::reference_wrapper<const VoiceSample>> sample =
      voice_sample_store_->GetVoiceSample(voice.speaker_id);
  if (!sample.ok()) return sample.status();
  const absl::Time t0 = absl::Now();

  // The override replaces the defaults whole; both outlive the call, so neither is copied.
  const VelkaraSpeechSynthesisConfig* chosen = &config_;
  if (config.has_value()) {
    chosen = std::get_if<VelkaraSpeechSynthesisConfig>(&config->get());
    if (chosen == nullptr) return absl::InvalidArgumentError("Invalid config type!");
  }
  const VelkaraSpeechSynthesisConfig& settings = *chosen;

  VLOG(2) << "TtsPipeline::SynthesizeSpeech: Gathering inputs.";
  absl::Time step = absl::Now();
  absl::StatusOr<GatheredInputs> gathered =
      GatherInputs(input.text, settings.preprocessing.normalize_text);
  if (!gathered.ok()) return gathered.status();
  VLOG(1) << "TtsPipeline::SynthesizeSpeech: Inputs gathered in [" << SecondsSince(step)
          << "] seconds.";

  VLOG(2) << "TtsPipeline::SynthesizeSpeech: Creating input tensors.";
  InputTensorStorage storage;
  absl::StatusOr<std::vector<std::unique_ptr<TensorInterface>>> inputs =
      CreateInputTensors(gathered->tokens, sample->get().waveform, settings.inference, storage);
  if (!inputs.ok()) return inputs.status();

  VLOG(2) << "TtsPipeline::SynthesizeSpeech: Running TTS inference.";
  step = absl::Now();
  absl::StatusOr<std::vector<std::unique_ptr<TensorInterface>>> outputs =
      tts_model_->Forward(*inputs);
  if (!outputs.ok()) return outputs.status();
  VLOG(1) << "TtsPipeline::SynthesizeSpeech: TTS inference took [" << SecondsSince(step)
          << "] seconds.";
  if (outputs->size() < 2) {
    return absl::InvalidArgumentError(
        absl::StrCat("TTS model expected 2 outputs, but got ", outputs->size()));
  }
  if ((*outputs)[0]->type() != DataType::kFloat32 || (*outputs)[1]->type() != DataType::kFloat32) {
    return absl::InvalidArgumentError("TTS model outputs must be float32 tensors");
  }
  std::vector<float> waveform = TakeFloats(*(*outputs)[0]);
  const std::vector<float> times = TakeFloats(*(*outputs)[1]);
  VLOG(2) << "TtsPipeline::SynthesizeSpeech: Processing waveform data of size " << waveform.size()
          << " and phoneme timestamps of size " << times.size() << ".";

  const int sample_rate = settings.postprocessing.sample_rate;
  VLOG(2) << "TtsPipeline::SynthesizeSpeech: Postprocessing waveform with sample rate "
          << sample_rate << ".";
  step = absl::Now();
  absl::StatusOr<int64_t> start =
      PostprocessWaveform(sample_rate, settings.postprocessing.trim_silence, waveform);
  if (!start.ok()) return start.status();
  VLOG(1) << "TtsPipeline::SynthesizeSpeech: Postprocessed waveform in [" << SecondsSince(step)
          << "] seconds.";

  std::vector<PhonemeTimestamp> timestamps =
      MakeTimestamps(*gathered, times, static_cast<double>(*start) / sample_rate);

  VLOG(1) << "TtsPipeline::SynthesizeSpeech: Creating blocking TTS stream.";
  auto stream = std::make_unique<BlockingTTSStream>();
  stream->Write(SpeechChunk{std::move(waveform), sample_rate, std::move(timestamps)});
  const int64_t first_chunk_ms = absl::ToInt64Milliseconds(absl::Now() - t0);
  const int64_t e2e_ms = absl::ToInt64Milliseconds(absl::Now() - t0);
  // Kept as numbers: the stream makes the JSON only when its metadata is read.
  stream->SetMetadata(
      BlockingTTSStream::SynthesisMetrics{input.text.size(), first_chunk_ms, e2e_ms});
  stream->Close();
  return stream;
}

}  // namespace velkara::library

// The pipeline on the real phonemiser, tokeniser and ONNX Runtime session, against the same steps
// written directly on the libraries: what the model is given and what the reader gets must be the
// same, the audio to the byte.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "library/backends/onnx/onnx_model.h"
#include "library/backends/onnx/ort_environment.h"
#include "library/speech/tts/local/lip_sync.h"
#include "library/speech/tts/local/tokenizer.h"
#include "library/speech/tts/local/tts_normalizer.h"
#include "library/speech/tts/local/tts_phonemizer.h"
#include "library/speech/tts/local/tts_pipeline.h"
#include "library/speech/tts/local/unicode_strings.h"
#include "library/speech/tts/voice_samples/voice_samples.h"
#include "onnxruntime_cxx_api.h"

namespace velkara::library {
namespace {

// The carrier head has 18 code points and the tail has 19. Both wrap lengths below are 18, so the
// tail's leading space stays among the text's lip-sync phonemes.
constexpr char kHead[] = "aɪ wˈɔnt tə sˈeɪ. ";
constexpr char kTail[] = " ðɪs ɪz ðə stˈoːɹi.";
constexpr int kRate = 24000;

// Model and vocabulary fixtures are read from the directory named by VELKARA_TTS_TEST_MODELS, so
// that variable must be set before the test runs.
std::string Fixture(const char* name) {
  return (std::filesystem::path(std::getenv("VELKARA_TTS_TEST_MODELS")) / name).string();
}

// Passes every call on to the real model and keeps a copy of the bytes of each input it was lent.
class RecordingModel : public LocalModelInterface {
 public:
  explicit RecordingModel(std::unique_ptr<LocalModelInterface> model) : model_(std::move(model)) {}

  // The bytes are copied before forwarding because the pipeline's tensors borrow per-request
  // storage. Each size is element count times element width, so 40 int64 tokens give 320 bytes.
  absl::StatusOr<std::vector<std::unique_ptr<TensorInterface>>> Forward(
      std::vector<std::unique_ptr<TensorInterface>>& inputs) const override {
    std::vector<std::string> bytes;
    for (const auto& input : inputs) {
      const std::size_t size = input->numel() * *GetDataTypeSize(input->type());
      bytes.emplace_back(static_cast<const char*>(input->GetRawData()), size);
    }
    {
      // Each call replaces the previous record, so recorded() holds only the latest Forward. The
      // lock keeps that record whole when requests run on several threads.
      std::lock_guard<std::mutex> lock(mu_);
      recorded_ = std::move(bytes);
    }
    // The inputs are recorded before the real model runs, so they are kept even when the model
    // call fails.
    return model_->Forward(inputs);
  }

  std::vector<std::string> recorded() const {
    std::lock_guard<std::mutex> lock(mu_);
    return recorded_;
  }

 private:
  const std::unique_ptr<LocalModelInterface> model_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> recorded_;
};

// Reinterprets count elements as raw bytes, so that values are compared exactly as they lie in
// memory and not after any conversion.
template <typename T>
std::string Bytes(const T* data, std::size_t count) {
  return std::string(reinterpret_cast<const char*>(data), count * sizeof(T));
}

// The plain steps: phonemise, wrap, tokenise, run the session with the pipeline's options, copy the
// two outputs out.
struct PlainRun {
  std::vector<std::string> inputs;
  std::vector<float> waveform;
  std::vector<float> times;
  std::vector<std::string> phonemes;
};

PlainRun RunPlainly(const std::string& text, const VelkaraSpeechSynthesisConfig& config,
                    const std::vector<float>& prompt) {
  PlainRun run;
  const std::unique_ptr<TtsPhonemizer> phonemizer = *TtsPhonemizer::Create();
  // The plain steps append "..." and skip normalisation, and the test expects the pipeline's
  // recorded tokens to equal these. Tokens are widened from int32 ids to the model's int64 input.
  const std::string wrapped = kHead + *phonemizer->Phonemize(text + "...") + kTail;
  const std::vector<int32_t> ids =
      *(*TtsTokenizer::Create(Fixture("tokens.json")))->Tokenize(wrapped);
  std::vector<int64_t> tokens(ids.begin(), ids.end());
  // Both wrap lengths are 18 code points. The config's float settings become double tensors, so
  // alpha 0.3f is passed as the double nearest 0.3f, not 0.3.
  int64_t head = 18, tail = 18, steps = config.inference.diffusion_steps;
  double alpha = config.inference.alpha, beta = config.inference.beta,
         tempo = config.inference.speech_tempo;

  Ort::Env env = NewOrtEnvironment("plain");
  // The byte-exact comparison relies on these options (one intra-op thread, parallel execution,
  // extended optimisation) matching the session the wrapped model was created with. Otherwise the
  // float outputs may differ.
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  options.SetExecutionMode(ExecutionMode::ORT_PARALLEL);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_EXTENDED);
  Ort::Session session(env, Fixture("tts_model.onnx").c_str(), options);
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // Tokens and voice prompt are rank-2 with a batch of 1. The six settings below are rank-0
  // tensors: a null shape with zero dimensions.
  const int64_t token_shape[] = {1, static_cast<int64_t>(tokens.size())};
  const int64_t prompt_shape[] = {1, static_cast<int64_t>(prompt.size())};
  std::vector<Ort::Value> values;
  values.push_back(
      Ort::Value::CreateTensor<int64_t>(memory, tokens.data(), tokens.size(), token_shape, 2));
  values.push_back(Ort::Value::CreateTensor<int64_t>(memory, &head, 1, nullptr, 0));
  values.push_back(Ort::Value::CreateTensor<int64_t>(memory, &tail, 1, nullptr, 0));
  values.push_back(Ort::Value::CreateTensor<float>(memory, const_cast<float*>(prompt.data()),
                                                   prompt.size(), prompt_shape, 2));
  values.push_back(Ort::Value::CreateTensor<double>(memory, &alpha, 1, nullptr, 0));
  values.push_back(Ort::Value::CreateTensor<double>(memory, &beta, 1, nullptr, 0));
  values.push_back(Ort::Value::CreateTensor<int64_t>(memory, &steps, 1, nullptr, 0));
  values.push_back(Ort::Value::CreateTensor<double>(memory, &tempo, 1, nullptr, 0));
  // The order matters: the recorded inputs are compared position by position with run.inputs,
  // which is built in this same order.
  const char* const input_names[] = {
      "tokens", "head_wrap_length", "tail_wrap_length", "voice_prompt_waveform", "alpha",
      "beta",   "diffusion_steps",  "speech_tempo"};
  const char* const output_names[] = {"waveform", "times"};
  std::vector<Ort::Value> outputs = session.Run(Ort::RunOptions{nullptr}, input_names,
                                                values.data(), values.size(), output_names, 2);

  run.inputs = {Bytes(tokens.data(), tokens.size()),
                Bytes(&head, 1),
                Bytes(&tail, 1),
                Bytes(prompt.data(), prompt.size()),
                Bytes(&alpha, 1),
                Bytes(&beta, 1),
                Bytes(&steps, 1),
                Bytes(&tempo, 1)};
  const float* audio = outputs[0].GetTensorData<float>();
  run.waveform.assign(audio, audio + outputs[0].GetTensorTypeAndShapeInfo().GetElementCount());
  const float* times = outputs[1].GetTensorData<float>();
  run.times.assign(times, times + outputs[1].GetTensorTypeAndShapeInfo().GetElementCount());
  // Drops 18 code points from each end of the lip-sync text, which should leave one phoneme per
  // time the model returns.
  run.phonemes = *SplitStringByCodePoints(TranslateToLipSyncPhonemes(wrapped), 18, 18);
  return run;
}

TEST(TtsPipelineModelTest, GivesWhatThePlainStepsGive) {
  VelkaraSpeechSynthesisConfig config;
  config.postprocessing.sample_rate = kRate;
  // The fields are, in order, alpha, beta, diffusion steps and speech tempo, as RunPlainly reads
  // them.
  config.inference = {0.3f, 0.7f, 5, 1.1f};
  // One second of a 97-sample sawtooth running from 0 to 0.096, at the output rate. Its bytes are
  // distinctive enough that any change to the prompt shows in the comparison.
  std::vector<float> prompt(kRate);
  for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = 0.001f * static_cast<float>(i % 97);

  absl::flat_hash_map<std::string, VoiceSample> samples;
  samples["Cora"] = {prompt, kRate};
  auto model = std::make_unique<RecordingModel>(
      *OnnxModel::Create(Fixture("tts_model.onnx"), 1, DeviceType::kCPU));
  // This reference stays valid after the move because the pipeline owns the model for the rest of
  // the test.
  const RecordingModel& recording = *model;
  std::unique_ptr<TtsPipeline> pipeline = *TtsPipeline::Create(
      config, std::move(model), *TtsPhonemizer::Create(),
      *TtsTokenizer::Create(Fixture("tokens.json")), *TtsNormalizer::Create(),
      std::make_unique<VoiceSampleStore>(std::move(samples)), Language::English());

  // The texts cover punctuation, an apostrophe, digits with a colon, a dash and a non-ASCII
  // letter.
  for (const std::string text : {"The quick brown fox jumps over the lazy dog.", "Hi!",
                                 "Don't panic, it's 4:30 — café au lait?"}) {
    SCOPED_TRACE(text);
    const PlainRun plain = RunPlainly(text, config, prompt);
    absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> stream =
        pipeline->SynthesizeSpeech({"Cora", std::nullopt}, {text, std::nullopt}, std::nullopt);
    ASSERT_TRUE(stream.ok()) << stream.status();
    absl::StatusOr<SpeechChunk> chunk = (*stream)->Read();
    ASSERT_TRUE(chunk.ok()) << chunk.status();
    EXPECT_FALSE((*stream)->HasNext());

    // Since only the last Forward is kept, this is the single model call of this request.
    EXPECT_EQ(recording.recorded(), plain.inputs);
    EXPECT_EQ(chunk->sample_rate, kRate);
    ASSERT_EQ(chunk->waveform.size(), plain.waveform.size());
    EXPECT_EQ(std::memcmp(chunk->waveform.data(), plain.waveform.data(),
                          plain.waveform.size() * sizeof(float)),
              0);
    ASSERT_EQ(plain.times.size(), plain.phonemes.size());
    // The pipeline drops the first three phonemes' times and keeps the rest in order. Exact
    // equality of start times expects that no trimming offset is subtracted.
    ASSERT_EQ(chunk->phoneme_timestamps.size(), plain.times.size() - 3);
    for (std::size_t i = 3; i < plain.times.size(); ++i) {
      EXPECT_EQ(chunk->phoneme_timestamps[i - 3].phoneme, plain.phonemes[i]) << i;
      EXPECT_EQ(chunk->phoneme_timestamps[i - 3].start_time_sec, plain.times[i]) << i;
    }
  }
}

}  // namespace
}  // namespace velkara::library

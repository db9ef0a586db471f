/*
 * Tests TtsPipeline against fakes: a phonemiser that returns fixed phonemes whatever the text, and
 * a tokeniser whose vocabulary is exactly the code points of the carrier phrases and those
 * phonemes. The model fake records the eight tensors it is lent and answers with a scripted
 * waveform and times. The fixture's Make wires these into a pipeline and keeps a pointer to the
 * model. SynthesizeOne runs one request for "Hello." and checks that the stream yields exactly one
 * chunk with latency metrics. The tests cover the model inputs, the byte limit, error messages,
 * mismatched times, trimming and resampling.
 */
#include "library/speech/tts/local/tts_pipeline.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/audio_utils.h"
#include "library/speech/tts/local/unicode_strings.h"
#include "tests/support/log_capture.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The head is 24 bytes (18 code points) and the tail 27 bytes (19 code points). These lengths set
// both the byte-limit arithmetic and the phoneme counts below.
constexpr char kHead[] = "aɪ wˈɔnt tə sˈeɪ. ";
constexpr char kTail[] = " ðɪs ɪz ðə stˈoːɹi.";

class ScriptedPhonemizer : public PhonemizerInterface {
 public:
  explicit ScriptedPhonemizer(std::string phonemes) : phonemes_(std::move(phonemes)) {}
  // The text is ignored, so every request gets the same phonemes, while metrics still count the
  // request's own text.
  absl::StatusOr<std::string> Phonemize(const std::string&) const override { return phonemes_; }

 private:
  std::string phonemes_;
};

// What the model was given, copied out of the lent tensors.
struct RecordedInput {
  std::string name;
  DataType type;
  std::vector<int64_t> shape;
  bool is_scalar;
  std::vector<double> values;
};

// Widens each element to double so that float, double and int64 inputs compare in one vector. An
// unexpected type fails the test and adds no values.
std::vector<double> Values(const TensorInterface& tensor) {
  std::vector<double> values;
  for (uint64_t i = 0; i < tensor.numel(); ++i) {
    switch (tensor.type()) {
      case DataType::kFloat32:
        values.push_back(static_cast<const float*>(tensor.GetRawData())[i]);
        break;
      case DataType::kFloat64:
        values.push_back(static_cast<const double*>(tensor.GetRawData())[i]);
        break;
      case DataType::kInt64:
        values.push_back(static_cast<double>(static_cast<const int64_t*>(tensor.GetRawData())[i]));
        break;
      default:
        ADD_FAILURE() << "unexpected type";
    }
  }
  return values;
}

// Records its inputs and answers with scripted outputs: a waveform and, unless told otherwise, one
// time per phoneme of 0.1 s steps.
class RecordingModel : public LocalModelInterface {
 public:
  struct Script {
    // 2400 samples at 24 kHz is 0.1 s of constant audio.
    std::vector<float> waveform = std::vector<float>(2400, 0.25f);
    int num_outputs = 2;
    DataType times_type = DataType::kFloat32;
    // Number of times; negative: as many as the wrapped phonemes minus the carrier phrases.
    int num_times = -1;
  };

  explicit RecordingModel(Script script) : script_(std::move(script)) {}

  absl::StatusOr<std::vector<std::unique_ptr<TensorInterface>>> Forward(
      std::vector<std::unique_ptr<TensorInterface>>& inputs) const override {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the latest call's inputs are kept.
    recorded_.clear();
    for (const auto& input : inputs) {
      recorded_.push_back(
          {input->name(), input->type(), input->shape(), input->IsScalar(), Values(*input)});
    }
    std::vector<std::unique_ptr<TensorInterface>> outputs;
    outputs.push_back(*CreateTensor("tensor_0", {static_cast<int64_t>(script_.waveform.size())},
                                    DataType::kFloat32, script_.waveform.data(), false));
    // With one output the pipeline must fail with its "expected 2 outputs" error.
    if (script_.num_outputs < 2) return outputs;
    // By default this is tokens minus the start id minus 36 carrier code points (18 per side). For
    // "həloʊ", 18 + 5 + 19 + 1 = 43 tokens give 6 times.
    const int64_t n = script_.num_times >= 0 ? script_.num_times
                                             : static_cast<int64_t>(inputs[0]->numel()) - 1 - 36;
    if (script_.times_type == DataType::kInt64) {
      // Int64 times are there to trigger the pipeline's float32 check.
      std::vector<int64_t> times(n, 1);
      outputs.push_back(*CreateTensor("tensor_1", {n}, DataType::kInt64, times.data(), false));
    } else {
      std::vector<float> times;
      // Times 0, 0.1, 0.2 and so on, so the phoneme at index i starts at 0.1·i s.
      for (int64_t i = 0; i < n; ++i) times.push_back(0.1f * i);
      outputs.push_back(*CreateTensor("tensor_1", {n}, DataType::kFloat32, times.data(), false));
    }
    return outputs;
  }

  std::vector<RecordedInput> recorded() const {
    std::lock_guard<std::mutex> lock(mu_);
    return recorded_;
  }

 private:
  const Script script_;
  mutable std::mutex mu_;
  mutable std::vector<RecordedInput> recorded_;
};

// A vocabulary holding every code point of `texts`, numbered from 1.
absl::flat_hash_map<char32_t, int32_t> VocabularyOf(const std::vector<std::string>& texts) {
  absl::flat_hash_map<char32_t, int32_t> vocabulary;
  for (const std::string& text : texts) {
    const std::u32string code_points = *DecodeUtf8(text);
    for (char32_t c : code_points) {
      // The id is computed before insertion, so a new code point gets the next number, while
      // try_emplace keeps a repeated code point's first id. For example, "aba" gives {a: 1, b: 2}.
      const auto id = static_cast<int32_t>(vocabulary.size() + 1);
      vocabulary.try_emplace(c, id);
    }
  }
  return vocabulary;
}

// Trimming is off unless asked for.
VelkaraSpeechSynthesisConfig Settings(int sample_rate, bool trim = false) {
  VelkaraSpeechSynthesisConfig config;
  config.postprocessing.sample_rate = sample_rate;
  config.postprocessing.trim_silence = trim;
  // The values are alpha 0.3, beta 0.7, 5 diffusion steps and tempo 1.1.
  config.inference = {0.3f, 0.7f, 5, 1.1f};
  return config;
}

class TtsPipelineTest : public ::testing::Test {
 protected:
  // Builds a pipeline whose phonemiser always answers `phonemes`; the recording model is kept.
  std::unique_ptr<TtsPipeline> Make(const std::string& phonemes, RecordingModel::Script script = {},
                                    SpeechSynthesisConfig config = Settings(24000)) {
    auto model = std::make_unique<RecordingModel>(std::move(script));
    // The pointer is valid only while the pipeline returned by the latest Make lives. Tests that
    // read model_ afterwards keep that pipeline in a variable.
    model_ = model.get();
    absl::flat_hash_map<std::string, VoiceSample> samples;
    // 1000 samples at 24 kHz, which the model receives as a {1, 1000} float prompt.
    samples["Cora"] = VoiceSample{std::vector<float>(1000, 0.5f), 24000};
    absl::StatusOr<std::unique_ptr<TtsPipeline>> pipeline = TtsPipeline::Create(
        config, std::move(model), std::make_unique<ScriptedPhonemizer>(phonemes),
        std::make_unique<TtsTokenizer>(VocabularyOf({kHead, kTail, phonemes})),
        *TtsNormalizer::Create(), std::make_unique<VoiceSampleStore>(std::move(samples)),
        Language::English());
    // Make expects Create to succeed, so cases built here, such as a zero sample rate, must be
    // rejected by SynthesizeSpeech instead.
    EXPECT_TRUE(pipeline.ok()) << pipeline.status();
    return std::move(pipeline).value();
  }

  static absl::StatusOr<SpeechChunk> SynthesizeOne(const TtsPipeline& pipeline,
                                                   const std::string& speaker = "Cora",
                                                   TTSInterface::OptionalConfig config = {}) {
    absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> stream =
        pipeline.SynthesizeSpeech({speaker, std::nullopt}, {"Hello.", std::nullopt}, config);
    if (!stream.ok()) return stream.status();
    EXPECT_TRUE((*stream)->HasNext());
    absl::StatusOr<SpeechChunk> chunk = (*stream)->Read();
    EXPECT_FALSE((*stream)->HasNext());
    const nlohmann::json metrics = (*stream)->GetMetadata()["metrics"];
    // 6 is the length of "Hello.", the input text, not its phonemes.
    EXPECT_EQ(metrics["num_prompt_characters"], 6);
    EXPECT_TRUE(metrics["first_chunk_latency_ms"].is_number_integer());
    EXPECT_TRUE(metrics["e2e_generation_latency_ms"].is_number_integer());
    return chunk;
  }

  RecordingModel* model_ = nullptr;
};

TEST_F(TtsPipelineTest, GivesTheModelItsEightInputs) {
  std::unique_ptr<TtsPipeline> pipeline = Make("həloʊ");
  absl::StatusOr<SpeechChunk> chunk = SynthesizeOne(*pipeline);
  ASSERT_TRUE(chunk.ok()) << chunk.status();

  const std::vector<RecordedInput> inputs = model_->recorded();
  ASSERT_EQ(inputs.size(), 8u);
  const std::string wrapped = std::string(kHead) + "həloʊ" + kTail;
  const TtsTokenizer tokenizer(VocabularyOf({kHead, kTail, "həloʊ"}));
  const std::vector<int32_t> ids = *tokenizer.Tokenize(wrapped);
  const std::vector<double> id_values(ids.begin(), ids.end());

  struct Expected {
    const char* name;
    DataType type;
    std::vector<int64_t> shape;
    bool is_scalar;
    std::vector<double> values;
  };
  // Entries are listed in the order the model must receive them. The wrap lengths have an empty
  // shape yet are not reported as scalars, unlike the four settings.
  const Expected kExpected[] = {
      {"tokens", DataType::kInt64, {1, static_cast<int64_t>(ids.size())}, false, id_values},
      {"head_wrap_length", DataType::kInt64, {}, false, {18}},
      {"tail_wrap_length", DataType::kInt64, {}, false, {18}},
      {"voice_prompt_waveform",
       DataType::kFloat32,
       {1, 1000},
       false,
       std::vector<double>(1000, 0.5)},
      {"alpha", DataType::kFloat64, {}, true, {static_cast<double>(0.3f)}},
      {"beta", DataType::kFloat64, {}, true, {static_cast<double>(0.7f)}},
      {"diffusion_steps", DataType::kInt64, {}, true, {5}},
      {"speech_tempo", DataType::kFloat64, {}, true, {static_cast<double>(1.1f)}},
  };
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(inputs[i].name, kExpected[i].name);
    EXPECT_EQ(inputs[i].type, kExpected[i].type) << kExpected[i].name;
    EXPECT_EQ(inputs[i].shape, kExpected[i].shape) << kExpected[i].name;
    EXPECT_EQ(inputs[i].is_scalar, kExpected[i].is_scalar) << kExpected[i].name;
    EXPECT_EQ(inputs[i].values, kExpected[i].values) << kExpected[i].name;
  }

  // Six lip-sync phonemes (the text's five and the tail's leading space); the first three never get
  // a time.
  EXPECT_EQ(chunk->sample_rate, 24000);
  EXPECT_EQ(chunk->waveform.size(), 2400u);
  ASSERT_EQ(chunk->phoneme_timestamps.size(), 3u);
  // The six times are 0, 0.1, …, 0.5. Dropping the first three leaves "o" at 0.3 s as the first
  // timestamp.
  EXPECT_EQ(chunk->phoneme_timestamps[0].phoneme, "o");
  EXPECT_FLOAT_EQ(chunk->phoneme_timestamps[0].start_time_sec, 0.3f);
  EXPECT_EQ(chunk->phoneme_timestamps[1].phoneme, "ʊ");
  EXPECT_EQ(chunk->phoneme_timestamps[2].phoneme, " ");
}

TEST_F(TtsPipelineTest, RefusesTextWhoseWrappedPhonemesPassTheLimit) {
  // 24 + 461 + 27 = 512 bytes.
  EXPECT_TRUE(SynthesizeOne(*Make(std::string(461, 'a'))).ok());
  std::unique_ptr<TtsPipeline> pipeline = Make(std::string(462, 'a'));
  absl::StatusOr<SpeechChunk> too_long = SynthesizeOne(*pipeline);
  EXPECT_EQ(too_long.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(too_long.status().message(), "Text is too long: 513 > 512");
  // The request is refused before the model is called.
  EXPECT_TRUE(model_->recorded().empty());
}

TEST_F(TtsPipelineTest, ReportsBadSettingsAndModelOutputs) {
  const SpeechSynthesisConfig eleven = ElevenLabsSpeechSynthesisConfig{};
  struct Case {
    const char* what;
    RecordingModel::Script script;
    VelkaraSpeechSynthesisConfig settings;
    std::string speaker;
    bool eleven_override;
    absl::StatusCode code;
    std::string message;
  };
  // Speaker ids are matched case-sensitively, so "cora" is not found. The other cases fail on the
  // config alternative, the sample rate or the model's outputs.
  const Case kCases[] = {
      {"unknown speaker",
       {},
       Settings(24000),
       "cora",
       false,
       absl::StatusCode::kNotFound,
       "Voice sample with speaker_id [cora] not found"},
      {"other alternative",
       {},
       Settings(24000),
       "Cora",
       true,
       absl::StatusCode::kInvalidArgument,
       "Invalid config type!"},
      {"no sample rate",
       {},
       Settings(0),
       "Cora",
       false,
       absl::StatusCode::kInvalidArgument,
       "Target sample rate must be positive."},
      {"one output",
       {.num_outputs = 1},
       Settings(24000),
       "Cora",
       false,
       absl::StatusCode::kInvalidArgument,
       "TTS model expected 2 outputs, but got 1"},
      {"int64 times",
       {.times_type = DataType::kInt64},
       Settings(24000),
       "Cora",
       false,
       absl::StatusCode::kInvalidArgument,
       "TTS model outputs must be float32 tensors"},
  };
  for (const Case& c : kCases) {
    std::unique_ptr<TtsPipeline> pipeline = Make("həloʊ", c.script, c.settings);
    absl::StatusOr<SpeechChunk> chunk = SynthesizeOne(
        *pipeline, c.speaker,
        c.eleven_override ? TTSInterface::OptionalConfig(std::cref(eleven)) : std::nullopt);
    EXPECT_EQ(chunk.status().code(), c.code) << c.what;
    EXPECT_EQ(chunk.status().message(), c.message) << c.what;
  }

  absl::StatusOr<std::unique_ptr<TtsPipeline>> wrong_config = TtsPipeline::Create(
      eleven, std::make_unique<RecordingModel>(RecordingModel::Script{}),
      std::make_unique<ScriptedPhonemizer>("a"),
      std::make_unique<TtsTokenizer>(VocabularyOf({"a"})), *TtsNormalizer::Create(),
      std::make_unique<EmptyVoiceSampleStore>(), Language::English());
  // Create checks the alternative too, with the same message.
  EXPECT_EQ(wrong_config.status().message(), "Invalid config type!");

  absl::StatusOr<std::unique_ptr<TtsPipeline>> french = TtsPipeline::Create(
      Settings(24000), std::make_unique<RecordingModel>(RecordingModel::Script{}),
      std::make_unique<ScriptedPhonemizer>("a"),
      std::make_unique<TtsTokenizer>(VocabularyOf({"a"})), *TtsNormalizer::Create(),
      std::make_unique<EmptyVoiceSampleStore>(), Language{"fr", "fr"});
  EXPECT_EQ(french.status().code(), absl::StatusCode::kInvalidArgument);
  // The error names the language as code/variant.
  EXPECT_THAT(std::string(french.status().message()), HasSubstr("fr/fr"));
}

TEST_F(TtsPipelineTest, WrongNumberOfTimesOnlyLosesTheLipSync) {
  velkara::testing::LogCapture logs;
  // Seven times against six lip-sync phonemes drops the timestamps and logs an error, but the
  // audio is still returned.
  absl::StatusOr<SpeechChunk> chunk = SynthesizeOne(*Make("həloʊ", {.num_times = 7}));
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(chunk->waveform.size(), 2400u);
  EXPECT_TRUE(chunk->phoneme_timestamps.empty());
  EXPECT_THAT(logs.Messages(google::GLOG_ERROR),
              ElementsAre("Invalid phoneme timestamps size. TTS model returned [7] timestamps, but "
                          "the text to synthesize contained only [6] phonemes."));

  // At most three phonemes: audio, no times.
  chunk = SynthesizeOne(*Make("hə"));
  ASSERT_TRUE(chunk.ok());
  EXPECT_TRUE(chunk->phoneme_timestamps.empty());
}

TEST_F(TtsPipelineTest, TrimmingShiftsTheTimesBack) {
  RecordingModel::Script script;
  // 14336 silent samples followed by 9600 sine samples, so trimming removes a known leading
  // stretch.
  script.waveform.assign(14336, 0.0f);
  for (int i = 0; i < 9600; ++i) script.waveform.push_back(0.5f * std::sin(i * 0.115f));
  std::vector<float> trimmed = script.waveform;
  // The pipeline is expected to trim exactly as TrimSilence does with threshold 50, and start is
  // the number of samples removed.
  const int64_t start = TrimSilence(50.0f, &trimmed)->first;
  ASSERT_GT(start, 0);

  absl::StatusOr<SpeechChunk> chunk =
      SynthesizeOne(*Make("həloʊaaaaaaa", script, Settings(24000, true)));
  ASSERT_TRUE(chunk.ok()) << chunk.status();
  EXPECT_EQ(chunk->waveform, trimmed);
  const double offset = static_cast<double>(start) / 24000;
  ASSERT_EQ(chunk->phoneme_timestamps.size(), 10u);
  for (std::size_t i = 0; i < chunk->phoneme_timestamps.size(); ++i) {
    // Times shift back by the trimmed duration and clamp at zero. If start were 12000, the offset
    // would be 0.5 s, so 0.3 s becomes 0 and 0.6 s becomes 0.1 s.
    EXPECT_FLOAT_EQ(chunk->phoneme_timestamps[i].start_time_sec,
                    static_cast<float>(std::max(0.1f * (i + 3) - offset, 0.0)))
        << i;
  }

  // 48 kHz output: resampled upward, with a warning.
  velkara::testing::LogCapture logs;
  // Asking for 48 kHz doubles the scripted 2400 samples at 24 kHz to 4800.
  chunk = SynthesizeOne(*Make("həloʊ", {}, Settings(48000)));
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(chunk->sample_rate, 48000);
  EXPECT_EQ(chunk->waveform.size(), 4800u);
  EXPECT_THAT(logs.Messages(google::GLOG_WARNING),
              ElementsAre("Target sample rate is higher than the default sample rate of 24000 Hz. "
                          "This won't help the sound quality."));
}

}  // namespace
}  // namespace velkara::library

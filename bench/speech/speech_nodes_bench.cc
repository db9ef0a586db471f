// The speech nodes against the plainest code doing the same work, in the same run, on the same
// models. Each benchmark times both sides in turn within every iteration and reports the medians
// and their ratio, steady under a changing load.
// - BM_TtsNodeAgainstPlainLoop/<gap_ms>: six sentences written to a text stream (all at once for
//   gap 0, else one every gap ms) and spoken by the local pipeline on the synthetic model. Ours:
//   `TTSNode::Process` on the stream, results read on a consumer thread. Plain: one thread that
//   calls `SynthesizeSpeech` per sentence as it arrives and reads its chunk. Counters: times to
//   the first and the last audio from the first write ("*_first_ms", "*_last_ms"), and the ratios
//   "last_ratio" (ours / plain) and "first_gap_ms" (ours - plain).
// - BM_HandOffAgainstBlockingStream: per-result hand-off only, on an instant synthesiser: 64
//   chunks through `TTSStreamReader` read on this thread, against a producer thread writing the
//   same 64 `TTSOutput`s, built from the same chunks, into a `BlockingStream<TTSOutput>` read
//   here. Counter "ratio" (ours / plain per result).
// - BM_SttNodeAgainstDrainedRecognition: ten seconds of 16 kHz audio. Ours: `STTNode::Process`.
//   Plain: `RecognizeSpeech` with its stream read to the end into one string. On the tiny model
//   written at start-up (62 tokens per window), or the whisper.cpp model named by
//   VELKARA_WHISPER_MODEL. Counter "ratio".
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "graphs/builtin/nodes/stt_node.h"
#include "graphs/builtin/nodes/tts_node.h"
#include "graphs/builtin/transforms/tts_stream_reader.h"
#include "library/core/blocking_stream.h"
#include "library/speech/stt/local/whisper_cpp_client.h"
#include "tests/support/speech_fixtures.h"
#include "tools/tiny_models/tiny_whisper.h"

namespace {

using Clock = std::chrono::steady_clock;
using velkara::library::BlockingStream;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

const std::vector<std::string>& Sentences() {
  static const std::vector<std::string> sentences = {"The quick brown fox jumps over the lazy dog.",
                                                     " It was a bright cold day in April.",
                                                     " The sea is calm tonight.",
                                                     " Call me when you get there.",
                                                     " We will meet again soon.",
                                                     " Goodbye for now."};
  return sentences;
}

std::shared_ptr<const velkara::TTSInterface> LocalPipeline() {
  static const std::shared_ptr<const velkara::TTSInterface> tts = [] {
    setenv("VELKARA_TTS_TEST_MODELS", VELKARA_TTS_FIXTURES, 0);
    const std::filesystem::path voices =
        std::filesystem::temp_directory_path() / ("speech_nodes_bench_" + std::to_string(getpid()));
    velkara::testing::WriteVoiceSample(voices);
    auto created = velkara::testing::LocalTts(voices);
    std::filesystem::remove_all(voices);
    return created.ok() ? *created : nullptr;
  }();
  return tts;
}

// Writes the sentences into `text` from a thread of its own, `gap` apart, starting now.
std::thread Produce(std::shared_ptr<BlockingStream<std::string>> text,
                    std::chrono::milliseconds gap) {
  return std::thread([text, gap] {
    for (std::size_t i = 0; i < Sentences().size(); ++i) {
      if (i > 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
      text->Write(std::string(Sentences()[i]));
    }
    text->Close();
  });
}

struct Times {
  double first_ms = 0;
  double last_ms = 0;
};

// Runs `next_audio` on a consumer thread until it returns false, timing each audio from `start`;
// then joins the consumer and `producer`.
template <typename NextAudio>
Times Consume(std::thread producer, Clock::time_point start, NextAudio next_audio) {
  Times times;
  std::thread consumer([&] {
    bool first = true;
    while (next_audio()) {
      if (first) times.first_ms = Ms(Clock::now() - start);
      first = false;
    }
    times.last_ms = Ms(Clock::now() - start);
  });
  consumer.join();
  producer.join();
  return times;
}

Times ThroughNode(const velkara::graphs::TTSNode& node, std::chrono::milliseconds gap) {
  auto text = std::make_shared<BlockingStream<std::string>>();
  const Clock::time_point start = Clock::now();
  std::thread producer = Produce(text, gap);
  auto result = node.Process(
      std::make_shared<
          std::variant<velkara::graphs::Text, velkara::graphs::DataStream<std::string>>>(
          std::in_place_index<1>, text),
      nullptr);
  auto speech = (*result)->stream();
  return Consume(std::move(producer), start, [&] {
    if (!speech->HasNext()) return false;
    benchmark::DoNotOptimize(speech->Read());
    return true;
  });
}

Times PlainLoop(const velkara::TTSInterface& tts, const velkara::SpeechSynthesisConfig& config,
                std::chrono::milliseconds gap) {
  auto text = std::make_shared<BlockingStream<std::string>>();
  const Clock::time_point start = Clock::now();
  std::thread producer = Produce(text, gap);
  return Consume(std::move(producer), start, [&] {
    if (!text->HasNext()) return false;
    absl::StatusOr<std::string> sentence = text->Read();
    auto speech =
        tts.SynthesizeSpeech({"Cora", std::nullopt}, {*sentence, std::nullopt}, std::cref(config));
    benchmark::DoNotOptimize((*speech)->Read());
    return true;
  });
}

void BM_TtsNodeAgainstPlainLoop(benchmark::State& state) {
  std::shared_ptr<const velkara::TTSInterface> tts = LocalPipeline();
  if (tts == nullptr) {
    state.SkipWithError("The local pipeline could not be created.");
    return;
  }
  velkara::graphs::TTSNodeExecutionConfig config;
  config.voice.speaker_id = "Cora";
  config.synthesis_config.velkara_config().postprocessing.sample_rate = 16000;
  auto node = velkara::graphs::TTSNode::Create("speak", tts, config);
  const std::chrono::milliseconds gap(state.range(0));
  std::vector<double> ours_first, ours_last, plain_first, plain_last;
  bool ours_first_in_turn = true;
  for (auto _ : state) {
    // Alternating which side runs first keeps either from always meeting the other's leftovers.
    Times ours, plain;
    if (ours_first_in_turn) {
      ours = ThroughNode(*node, gap);
      plain = PlainLoop(*tts, config.synthesis_config, gap);
    } else {
      plain = PlainLoop(*tts, config.synthesis_config, gap);
      ours = ThroughNode(*node, gap);
    }
    ours_first_in_turn = !ours_first_in_turn;
    ours_first.push_back(ours.first_ms);
    ours_last.push_back(ours.last_ms);
    plain_first.push_back(plain.first_ms);
    plain_last.push_back(plain.last_ms);
  }
  state.counters["ours_first_ms"] = Median(ours_first);
  state.counters["ours_last_ms"] = Median(ours_last);
  state.counters["plain_first_ms"] = Median(plain_first);
  state.counters["plain_last_ms"] = Median(plain_last);
  state.counters["last_ratio"] = Median(ours_last) / Median(plain_last);
  state.counters["first_gap_ms"] = Median(ours_first) - Median(plain_first);
}
BENCHMARK(BM_TtsNodeAgainstPlainLoop)->Arg(0)->Arg(20)->UseRealTime()->Iterations(15);

// Answers every synthesis at once with one copy of the same short chunk.
class InstantTts : public velkara::TTSInterface {
 public:
  velkara::ModelProperties model_properties() const override { return {}; }
  absl::StatusOr<std::unique_ptr<velkara::InputStream<velkara::SpeechChunk>>> SynthesizeSpeech(
      const velkara::Voice&, const velkara::SpeechSynthesisInput&, OptionalConfig) const override {
    auto stream = std::make_unique<BlockingStream<velkara::SpeechChunk>>();
    stream->Write(Chunk());
    stream->Close();
    return stream;
  }
  static velkara::SpeechChunk Chunk() {
    return {std::vector<float>(480, 0.1f), 24000, {{"a", 0.0f}, {"b", 0.01f}}};
  }
};

constexpr int kHandOffs = 64;

void BM_HandOffAgainstBlockingStream(benchmark::State& state) {
  auto tts = std::make_shared<InstantTts>();
  std::vector<double> ours, plain;
  for (auto _ : state) {
    {
      auto text = std::make_shared<BlockingStream<std::string>>();
      for (int i = 0; i < kHandOffs; ++i) text->Write("Hi.");
      text->Close();
      const Clock::time_point start = Clock::now();
      auto reader = velkara::graphs::TTSStreamReader::Create(text, tts, {"Cora", std::nullopt}, {},
                                                             std::nullopt);
      while ((*reader)->HasNext()) benchmark::DoNotOptimize((*reader)->Read());
      ours.push_back(Ms(Clock::now() - start) / kHandOffs);
    }
    {
      auto outputs = std::make_shared<BlockingStream<velkara::graphs::TTSOutput>>();
      const Clock::time_point start = Clock::now();
      std::thread producer([outputs, tts] {
        for (int i = 0; i < kHandOffs; ++i) {
          auto speech =
              tts->SynthesizeSpeech({"Cora", std::nullopt}, {"Hi.", std::nullopt}, std::nullopt);
          absl::StatusOr<velkara::SpeechChunk> chunk = (*speech)->Read();
          velkara::graphs::TTSOutput output;
          output.text = "Hi.";
          output.audio = std::make_shared<velkara::graphs::Audio>(std::move(chunk->waveform),
                                                                  chunk->sample_rate);
          for (auto& stamp : chunk->phoneme_timestamps) {
            output.phonemes.push_back(std::move(stamp.phoneme));
            output.timestamps.push_back(stamp.start_time_sec);
          }
          outputs->Write(std::move(output));
        }
        outputs->Close();
      });
      while (outputs->HasNext()) benchmark::DoNotOptimize(outputs->Read());
      producer.join();
      plain.push_back(Ms(Clock::now() - start) / kHandOffs);
    }
  }
  state.counters["ours_us"] = Median(ours) * 1000;
  state.counters["plain_us"] = Median(plain) * 1000;
  state.counters["ratio"] = Median(ours) / Median(plain);
}
BENCHMARK(BM_HandOffAgainstBlockingStream)->UseRealTime()->Iterations(200);

void BM_SttNodeAgainstDrainedRecognition(benchmark::State& state) {
  std::string path;
  bool tiny = false;
  if (const char* model = std::getenv("VELKARA_WHISPER_MODEL"); model != nullptr) {
    path = model;
  } else {
    path = (std::filesystem::temp_directory_path() /
            ("speech_nodes_bench_whisper_" + std::to_string(getpid()) + ".bin"))
               .string();
    tiny = velkara::testing::MakeTinyWhisper(
               path, {.transcript_tokens = velkara::testing::kMaxTinyTranscriptTokens})
               .ok();
  }
  auto created = velkara::library::WhisperCppClient::Create(path, velkara::DeviceType::kCPU, {});
  if (tiny) std::filesystem::remove(path);
  if (!created.ok()) {
    state.SkipWithError(std::string(created.status().message()).c_str());
    return;
  }
  std::shared_ptr<const velkara::STTInterface> stt(*std::move(created));
  auto node = velkara::graphs::STTNode::Create("listen", stt, {});
  std::vector<float> samples(16000 * 10);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / 16000));
  }
  auto audio = std::make_shared<velkara::graphs::Audio>(samples, 16000);
  std::vector<double> ours, plain;
  auto run_ours = [&] {
    const Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(node->Process(audio));
    ours.push_back(Ms(Clock::now() - start));
  };
  auto run_plain = [&] {
    const Clock::time_point start = Clock::now();
    auto pieces = stt->RecognizeSpeech(velkara::AudioChunk{audio->waveform(), 16000}, std::nullopt);
    std::string transcript;
    while ((*pieces)->HasNext()) transcript += *(*pieces)->Read();
    benchmark::DoNotOptimize(transcript);
    plain.push_back(Ms(Clock::now() - start));
  };
  bool ours_first_in_turn = true;
  for (auto _ : state) {
    if (ours_first_in_turn) {
      run_ours();
      run_plain();
    } else {
      run_plain();
      run_ours();
    }
    ours_first_in_turn = !ours_first_in_turn;
  }
  state.counters["ours_ms"] = Median(ours);
  state.counters["plain_ms"] = Median(plain);
  state.counters["ratio"] = Median(ours) / Median(plain);
}
BENCHMARK(BM_SttNodeAgainstDrainedRecognition)->UseRealTime()->Iterations(10);

}  // namespace

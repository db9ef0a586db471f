// The voice agent end to end on its own graph builder: the real Silero detector, whisper.cpp on the
// tiny recogniser, the local synthesis pipeline on the synthetic acoustic model with an espeak-ng
// voice sample, and either the tiny chat model or the remote LLM client on a loopback HTTP server
// where a reply must be exact or paced. Also the demo binary itself.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "examples/voice_agent/audio_files.h"
#include "examples/voice_agent/demo_models.h"
#include "examples/voice_agent/voice_agent_graph.h"
#include "examples/voice_agent/voice_session.h"
#include "examples/voice_agent/voice_turn.h"
#include "gmock/gmock.h"
#include "graphs/executors/execution_id.h"
#include "graphs/executors/graph_executor_factory.h"
#include "graphs/schema/memory_state.h"
#include "gtest/gtest.h"
#include "library/common/audio_utils.h"
#include "library/common/sanitizers.h"
#include "library/llm/llm_factory.h"
#include "library/primitives/memory/memory_factory.h"
#include "library/primitives/safety_checker/safety_checker_factory.h"
#include "tests/fakes/loopback_llm_endpoint.h"
#include "tests/support/log_capture.h"

namespace velkara::examples {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velkara::testing::ChatTextLine;
using velkara::testing::HttpReply;

// One write per reply piece, `pace` apart.
HttpReply Reply(const std::vector<std::string>& pieces, absl::Duration pace) {
  HttpReply reply;
  for (const std::string& piece : pieces) {
    reply.writes.push_back(
        {ChatTextLine(piece) + "\n", reply.writes.empty() ? absl::ZeroDuration() : pace});
  }
  return reply;
}

// Polls `done` every 5 ms for up to 30 s. It returns true as soon as `done` holds and false once
// the deadline has passed, so `done` is always checked at least once before the deadline is looked
// at.
template <typename Fn>
bool Eventually(Fn done) {
  const absl::Time until = absl::Now() + absl::Seconds(30);
  while (!done()) {
    if (absl::Now() > until) return false;
    absl::SleepFor(absl::Milliseconds(5));
  }
  return true;
}

// Loads the demo models, a work directory and one spoken input line once per suite into static
// pointers shared by every test. Each test then builds its own agent with StartAgent and drives it
// with Turn, with the base fixture's `server_` standing in as the loopback LLM endpoint.
class VoiceGraphTest : public velkara::testing::LoopbackLlmEndpointTest {
 protected:
  // A failed ASSERT here only returns from this function, leaving `models_` null; StartAgent's
  // ASSERT_NE on `models_` then fails each test instead of crashing it.
  static void SetUpTestSuite() {
    // The pid in the name keeps test processes that run side by side out of each other's
    // directory.
    work_ = new std::string(::testing::TempDir() + "voice_graph_" + std::to_string(getpid()));
    fs::create_directories(*work_);
    // The capture collects the warnings logged while the models load, so the two checks below can
    // inspect them.
    velkara::testing::LogCapture logs;
    absl::StatusOr<DemoModels> models = LoadDemoModels({}, *work_);
    ASSERT_TRUE(models.ok()) << models.status();
    // The catalogue voices the demo has no sample for are named once; its own voice loads.
    EXPECT_THAT(logs.Messages(google::GLOG_WARNING),
                ::testing::Not(::testing::Contains(HasSubstr("Failed to read wav file"))));
    EXPECT_THAT(logs.Messages(google::GLOG_WARNING),
                ::testing::Contains(::testing::AllOf(HasSubstr("No voice sample in"),
                                                     ::testing::Not(HasSubstr("Cora")))));
    models_ = new DemoModels(*std::move(models));
    // The spoken question that every turn feeds to the agent, synthesised once here and reused
    // through `line_`.
    absl::StatusOr<AudioChunk> line = SpeakLine("Hello there, how are you?", *work_, 1.0);
    ASSERT_TRUE(line.ok()) << line.status();
    line_ = new AudioChunk(*std::move(line));
  }

  // Frees the statics in reverse order of creation; deleting a null pointer is a no-op if
  // SetUpTestSuite stopped early. The error_code overload of remove_all keeps a missing directory
  // from throwing.
  static void TearDownTestSuite() {
    delete line_;
    delete models_;
    std::error_code ignored;
    fs::remove_all(*work_, ignored);
    delete work_;
  }

  // Stops the agent's workers before the executor is destroyed and before the base fixture's
  // TearDown runs. A test that failed before StartAgent leaves `executor_` null, which the check
  // allows.
  void TearDown() override {
    if (executor_ != nullptr) executor_->Stop();
    executor_.reset();
    LoopbackLlmEndpointTest::TearDown();
  }

  // Starts the agent on the test models; with `remote_llm` the chat goes to the loopback server,
  // with `safety` set its checker replaces the demo's, with `with_memory` false the memory
  // branches are left out.
  void StartAgent(bool remote_llm, std::shared_ptr<const SafetyCheckerInterface> safety = nullptr,
                  bool with_memory = true) {
    ASSERT_NE(models_, nullptr);
    // A copy of the suite's models, so the overrides below change only this test's agent and never
    // `models_`.
    VoiceAgentModels models = models_->models;
    if (safety != nullptr) models.safety = std::move(safety);
    // A fresh session per agent, also kept in `session_` so a test can record turns into it and
    // read its history.
    session_ = std::make_shared<VoiceSession>("Player", "Velkara");
    models.session = session_;
    // The remote client replaces the tiny chat model, and the memory is rebuilt on that client.
    // The loopback server's default reply then answers both the chat and the memory's requests.
    if (remote_llm) {
      RemoteLLMConfig config;
      config.provider = "openai";
      config.model_name = "remote-model";
      config.api_key = "test-llm-key";
      absl::StatusOr<std::unique_ptr<LLMInterface>> llm = LLMFactory().CreateLLM(config);
      ASSERT_TRUE(llm.ok()) << llm.status();
      models.llm = *std::move(llm);
      // The memory also asks the loopback server.
      absl::StatusOr<std::unique_ptr<MemoryInterface>> memory = MemoryFactory().CreateMemory(
          models.llm, models_->embedder, DemoMemoryConfig(/*test_embedder=*/true));
      ASSERT_TRUE(memory.ok()) << memory.status();
      models.memory = *std::move(memory);
    }
    // Dropping the memory after the rebuild above means `with_memory=false` wins even on the
    // remote path.
    if (!with_memory) models.memory = nullptr;
    VoiceAgentOptions options;
    options.generation.max_new_tokens = 16;
    // Greedy: the tiny model's reply is the same on every run.
    options.generation.temperature = 0.0f;
    velkara::testing::LogCapture logs;
    absl::StatusOr<std::unique_ptr<graphs::CompiledGraph>> graph =
        BuildVoiceAgentGraph(models, options);
    ASSERT_TRUE(graph.ok()) << graph.status();
    // The graph compiles without warnings (each names a node).
    EXPECT_THAT(logs.Messages(google::GLOG_WARNING),
                ::testing::Not(::testing::Contains(HasSubstr("Node '"))));
    // Three fixed workers run the compiled graph; the executor takes ownership of it.
    executor_ = graphs::GraphExecutorFactory::Create(
        *std::move(graph), graphs::GraphExecutorConfig::WithFixedWorkers(3));
    executor_->Start();
  }

  // Runs one turn on the suite's recorded line. The default argument is evaluated on each call, so
  // every call without an id gets a new execution id.
  TurnRecord Turn(const TurnObserver& observer = {},
                  const std::string& id = GenerateExecutionId()) {
    return RunTurn(*executor_, std::make_shared<graphs::Audio>(line_->data, line_->sample_rate), id,
                   observer);
  }

  // Raw pointers set in SetUpTestSuite and freed in TearDownTestSuite, shared by all tests of the
  // suite.
  static std::string* work_;
  static DemoModels* models_;
  static AudioChunk* line_;
  std::shared_ptr<VoiceSession> session_;
  std::unique_ptr<graphs::ExecutorInterface> executor_;
};

std::string* VoiceGraphTest::work_ = nullptr;
DemoModels* VoiceGraphTest::models_ = nullptr;
AudioChunk* VoiceGraphTest::line_ = nullptr;

// The text of each spoken output, in the order the turn received them.
std::vector<std::string> Texts(const TurnRecord& turn) {
  std::vector<std::string> texts;
  for (const graphs::TTSOutput& output : turn.speech) texts.push_back(output.text);
  return texts;
}

TEST_F(VoiceGraphTest, OneTurnOnTestModelsSpeaksWithLipSyncAndWritesTheReply) {
  StartAgent(/*remote_llm=*/false);
  const TurnRecord turn = Turn();
  ASSERT_TRUE(turn.errors.empty()) << turn.errors.front();
  EXPECT_EQ(turn.transcript, " w1001 w1002 w1003 w1004");
  EXPECT_TRUE(turn.chat_ran);
  ASSERT_FALSE(turn.speech.empty());
  for (const graphs::TTSOutput& output : turn.speech) {
    ASSERT_NE(output.audio, nullptr);
    EXPECT_EQ(output.audio->sample_rate(), kSpeechSampleRate);
    EXPECT_FALSE(output.audio->waveform().empty());
    EXPECT_FALSE(output.phonemes.empty()) << output.text;
    EXPECT_EQ(output.phonemes.size(), output.timestamps.size());
    // Lip-sync timestamps must be non-decreasing, with one per phoneme as checked above.
    EXPECT_TRUE(std::is_sorted(output.timestamps.begin(), output.timestamps.end()));
  }

  // Round-trips the joined speech through a 16-bit WAV. Each read-back sample must equal the input
  // clamped to [-1, 1] within one 16-bit step (1/32768, about 3.05e-5) plus float slack. For
  // example, an input of 1.3 must come back within that step of 1.0.
  const std::vector<float> joined = JoinedSpeech(turn);
  const std::string wav = *work_ + "/reply.wav";
  ASSERT_TRUE(WriteWav16(wav, joined, kSpeechSampleRate).ok());
  absl::StatusOr<std::tuple<std::vector<float>, int>> read = ReadWavFile(wav);
  ASSERT_TRUE(read.ok()) << read.status();
  const auto& [samples, rate] = *read;
  EXPECT_EQ(rate, kSpeechSampleRate);
  ASSERT_EQ(samples.size(), joined.size());
  float worst = 0.0f;
  for (size_t i = 0; i < samples.size(); ++i) {
    worst = std::max(worst, std::abs(samples[i] - std::clamp(joined[i], -1.0f, 1.0f)));
  }
  EXPECT_LE(worst, 1.0f / 32768.0f + 1e-6f);
}

TEST_F(VoiceGraphTest, APacedReplyIsSpokenSentenceBySentenceInStageOrder) {
  StartAgent(/*remote_llm=*/true);
  // The piece that completes the first sentence is sent only once the first token has been read,
  // so the first audio cannot come before it.
  std::mutex mu;
  std::condition_variable cv;
  bool token_read = false;
  HttpReply reply =
      Reply({"The sea", " is calm. The", " sky is clear. See", " you again tomorrow morning."},
            absl::Milliseconds(100));
  // Only the second write waits, for up to 30 s. The wait's result is ignored, so a token that
  // never arrives shows up only in the stage-order checks below.
  reply.before_write = [&](std::size_t index) {
    if (index != 1) return;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return token_read; });
  };
  server_->SetDefault(reply);
  TurnObserver observer;
  observer.on_first_token = [&] {
    std::lock_guard<std::mutex> lock(mu);
    token_read = true;
    cv.notify_all();
  };
  const TurnRecord turn = Turn(observer);
  ASSERT_TRUE(turn.errors.empty()) << turn.errors.front();
  EXPECT_THAT(Texts(turn), ElementsAre("The sea is calm.", " The sky is clear.",
                                       " See you again tomorrow morning."));
  EXPECT_EQ(turn.reply, "The sea is calm. The sky is clear. See you again tomorrow morning.");
  // All five stage times must be present before they are compared, since the comparisons
  // dereference them.
  ASSERT_TRUE(turn.vad_end && turn.transcript_at && turn.first_token && turn.first_audio &&
              turn.reply_end);
  EXPECT_LE(*turn.vad_end, *turn.transcript_at);
  EXPECT_LE(*turn.transcript_at, *turn.first_token);
  EXPECT_LE(*turn.first_token, *turn.first_audio);
  // Strictly before: the first audio must come while the reply is still streaming, which the 100
  // ms pace leaves room for.
  EXPECT_LT(*turn.first_audio, *turn.reply_end);
  for (const std::optional<double>& ms : Latencies(turn)) EXPECT_TRUE(ms.has_value());
}

TEST_F(VoiceGraphTest, CancellingMidReplyFreesTheReplyAndEndsTheReaders) {
  // Without the memory update: its reply aggregator reads the whole reply, cancelled or not, so
  // with it the reply is freed only when it ends.
  StartAgent(/*remote_llm=*/true, nullptr, /*with_memory=*/false);
  // A sentence every 20 ms for 30 s, far longer than the test waits.
  std::vector<std::string> pieces = {"Hello there. The"};
  for (int i = 0; i < 1500; ++i) pieces.push_back(" end. The");
  // 1501 writes in all: the first at once, then one every 20 ms.
  HttpReply reply = Reply(pieces, absl::Milliseconds(20));
  std::atomic<int> writes{0};
  reply.before_write = [&](std::size_t) { writes.fetch_add(1); };
  server_->SetDefault(reply);
  // The synthesis worker shares the synthesiser while it runs.
  const long tts_shares = models_->models.tts.use_count();
  TurnObserver observer;
  // Returning false on the first sentence is what the test expects to cancel the turn, as the
  // `cancelled` check and the single text below show.
  observer.on_sentence = [](const graphs::TTSOutput&) { return false; };
  const TurnRecord turn = Turn(observer);
  // RunTurn has joined its readers; the synthesis worker lets go of the reply, whose transfer
  // then stops.
  EXPECT_TRUE(turn.cancelled);
  EXPECT_THAT(Texts(turn), ElementsAre("Hello there."));
  ASSERT_TRUE(Eventually([&] { return server_->finished_count() == 1; }));
  // Fewer than 1500 counted writes shows the transfer stopped well before all 1501 pieces were
  // sent.
  EXPECT_LT(writes.load(), 1500);
  ASSERT_TRUE(Eventually([&] { return models_->models.tts.use_count() == tts_shares; }));
}

TEST_F(VoiceGraphTest, UnsafeSpeechIsDeflectedWithoutAskingTheChat) {
  const std::string weights = *work_ + "/always_unsafe.json";
  {
    // The probe text is embedded only to learn the embedding size, which the placeholder weights
    // must match.
    absl::StatusOr<std::vector<float>> probe = models_->embedder->Embed("size");
    ASSERT_TRUE(probe.ok()) << probe.status();
    std::ofstream out(weights);
    out << PlaceholderSafetyWeights(static_cast<int>(probe->size()), /*always_unsafe=*/true);
  }
  absl::StatusOr<std::unique_ptr<SafetyCheckerInterface>> safety =
      SafetyCheckerFactory().CreateSafetyChecker(models_->embedder,
                                                 {.model_weights_path = weights});
  ASSERT_TRUE(safety.ok()) << safety.status();
  StartAgent(/*remote_llm=*/true, *std::move(safety));
  // Any request to the chat would be answered, and counted.
  server_->SetDefault(Reply({"I should never be asked."}, absl::ZeroDuration()));
  const TurnRecord turn = Turn();
  ASSERT_TRUE(turn.errors.empty()) << turn.errors.front();
  EXPECT_FALSE(turn.chat_ran);
  // The spoken reply is the first of the default deflections, not anything from the chat.
  EXPECT_THAT(Texts(turn), ElementsAre(VoiceAgentOptions().deflections.front()));
  ASSERT_FALSE(turn.speech.empty());
  EXPECT_FALSE(turn.speech.front().audio->waveform().empty());
  bool unsafe_reported = false;
  // If several safety results were reported, the last one decides.
  for (const auto& other : turn.others) {
    const auto* verdict = dynamic_cast<const graphs::SafetyResult*>(other.get());
    if (verdict != nullptr) unsafe_reported = !verdict->is_safe();
  }
  EXPECT_TRUE(unsafe_reported);
  // No request reached the loopback server, so the chat was never asked.
  EXPECT_EQ(server_->finished_count(), 0u);
}

// What one turn reported besides the transcript and the streams.
struct Reported {
  // The last context Json, goal advancement and memory state the turn reported; each stays null if
  // none came.
  std::shared_ptr<const graphs::Json> context;
  std::shared_ptr<const graphs::GoalAdvancement> goals;
  std::shared_ptr<const graphs::MemoryState> memory;
  // Empty unless a safety verdict was reported.
  std::optional<bool> safe;
  // Intent names from every matched-intents item, appended in the order they arrived.
  std::vector<std::string> intents;
};

// Each item is tested against the kinds in this order and goes to the first kind it matches. A
// later item of the same kind replaces an earlier one, except intents, which accumulate.
Reported Find(const TurnRecord& turn) {
  Reported found;
  for (const std::shared_ptr<graphs::BaseData>& other : turn.others) {
    if (auto context = std::dynamic_pointer_cast<const graphs::Json>(other)) {
      found.context = context;
    } else if (auto goals = std::dynamic_pointer_cast<const graphs::GoalAdvancement>(other)) {
      found.goals = goals;
    } else if (auto memory = std::dynamic_pointer_cast<const graphs::MemoryState>(other)) {
      found.memory = memory;
    } else if (const auto* verdict = dynamic_cast<const graphs::SafetyResult*>(other.get())) {
      found.safe = verdict->is_safe();
    } else if (const auto* intents = dynamic_cast<const graphs::MatchedIntents*>(other.get())) {
      for (const IntentMatch& match : intents->intent_matches()) {
        found.intents.push_back(match.intent_name);
      }
    }
  }
  return found;
}

TEST_F(VoiceGraphTest, TheSecondTurnBuildsOnTheFirstTurnsMemoryAndGoals) {
  StartAgent(/*remote_llm=*/true);
  // The chat's reply, and the memory's summary.
  server_->SetDefault(Reply({"The player said hello."}, absl::ZeroDuration()));
  const TurnRecord first = Turn();
  ASSERT_TRUE(first.errors.empty()) << first.errors.front();
  const Reported one = Find(first);
  EXPECT_EQ(one.safe, std::optional<bool>(true));
  EXPECT_THAT(one.intents, ElementsAre("greet"));
  ASSERT_NE(one.context, nullptr);
  EXPECT_EQ(one.context->value()["transcript"], " w1001 w1002 w1003 w1004");
  ASSERT_TRUE(one.context->value()["knowledge"].is_array());
  EXPECT_EQ(one.context->value()["knowledge"].size(), 2u);
  for (const auto& fact : one.context->value()["knowledge"]) {
    EXPECT_THAT(DemoFacts(), ::testing::Contains(fact.get<std::string>()));
  }
  ASSERT_NE(one.goals, nullptr);
  EXPECT_THAT(one.goals->activated_goals(), ElementsAre("welcome_the_player"));
  ASSERT_NE(one.memory, nullptr);
  const std::string summary = one.memory->memory_snapshot().rolling_summary.summarized_text;
  EXPECT_FALSE(summary.empty());
  // Recording the first turn into the session comes before the second turn; the history count
  // checked at the end follows from this single call.
  session_->Record(first);

  const TurnRecord second = Turn();
  ASSERT_TRUE(second.errors.empty()) << second.errors.front();
  const Reported two = Find(second);
  ASSERT_NE(two.context, nullptr);
  // The first turn's rolling summary must come back among the second turn's memories.
  EXPECT_THAT(two.context->value()["memories"].get<std::vector<std::string>>(),
              ::testing::Contains(summary));
  ASSERT_NE(two.goals, nullptr);
  // The goal activated in the first turn is now current and is not activated again.
  EXPECT_THAT(two.goals->activated_goals(), ::testing::IsEmpty());
  EXPECT_THAT(two.goals->current_goals(), ElementsAre("welcome_the_player"));
  EXPECT_EQ(session_->History()->events().size(), 2u);
}

// The demo binary, as the README runs it. Under ThreadSanitizer its start-up and three turns take
// minutes on a loaded machine; the graph tests above run the same graph and threads in process.
class VoiceAgentBinaryTest : public ::testing::Test {
 protected:
  // Under ThreadSanitizer every test of this fixture is skipped, as the message says.
  void SetUp() override {
#if defined(VELKARA_THREAD_SANITIZER)
    GTEST_SKIP() << "the demo binary is run by the default and AddressSanitizer passes";
#endif
  }
};

struct DemoRun {
  int code = -1;
  std::string output;
};

// Runs the demo through the shell, bounded by `timeout 240`, with stderr merged into the captured
// output. `code` stays -1 if popen fails or the process did not exit normally; a timeout is a
// normal exit with code 124 under coreutils `timeout`.
DemoRun RunDemo(const std::string& args) {
  DemoRun run;
  const std::string command =
      absl::StrCat("timeout 240 ", VELKARA_VOICE_AGENT_BINARY, " ", args, " 2>&1");
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Splits the output on newlines and keeps only non-empty lines that are not log lines. A line
// starting with "W" followed by a digit is dropped, while "No whisper model at ..." is kept,
// because 'N' is not one of the letters I, W, E or F.
std::vector<std::string> NonLogLines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    // glog's lines begin with the severity letter and the date.
    const bool log = line.size() > 1 && std::string("IWEF").find(line[0]) != std::string::npos &&
                     std::isdigit(static_cast<unsigned char>(line[1]));
    if (!line.empty() && !log) lines.push_back(line);
    // When the last line has no trailing newline, `end` is the size of the output, so `start`
    // moves past it and the loop ends.
    start = end + 1;
  }
  return lines;
}

TEST_F(VoiceAgentBinaryTest, DefaultsSpeakThreeTurnsAndPrintTheTable) {
  const std::string out = ::testing::TempDir() + "voice_demo_out_" + std::to_string(getpid());
  // With no input the demo runs its default turns; the loop below expects three reply files at the
  // speech sample rate.
  const DemoRun run = RunDemo("--out " + out);
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("first_token"));
  EXPECT_THAT(run.output, HasSubstr("med  |"));
  EXPECT_THAT(run.output, HasSubstr("[turn 1] Goals: activated [welcome_the_player]"));
  EXPECT_THAT(run.output, HasSubstr("[turn 3] Memory updated: summary"));
  for (int i = 1; i <= 3; ++i) {
    const std::string wav = absl::StrCat(out, "/reply_", i, ".wav");
    absl::StatusOr<std::tuple<std::vector<float>, int>> read = ReadWavFile(wav);
    ASSERT_TRUE(read.ok()) << read.status();
    EXPECT_FALSE(std::get<0>(*read).empty());
    EXPECT_EQ(std::get<1>(*read), kSpeechSampleRate);
  }
  std::error_code ignored;
  fs::remove_all(out, ignored);
}

TEST_F(VoiceAgentBinaryTest, TakesARecordingAsInput) {
  const std::string dir = ::testing::TempDir() + "voice_demo_input_" + std::to_string(getpid());
  fs::create_directories(dir);
  ASSERT_TRUE(SpeakToFile("Please tell me a story.", dir + "/mine.wav").ok());
  // With a recording as input exactly one turn runs, so no "[turn 2]" line may appear.
  const DemoRun run = RunDemo("--input " + dir + "/mine.wav --out " + dir + "/out");
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("[turn 1] Player: " + dir + "/mine.wav"));
  EXPECT_THAT(run.output, ::testing::Not(HasSubstr("[turn 2]")));
  EXPECT_TRUE(fs::exists(dir + "/out/reply_1.wav"));
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

TEST_F(VoiceAgentBinaryTest, AMissingModelIsOneClearLine) {
  const DemoRun run = RunDemo("--whisper /nonexistent/ggml.bin");
  EXPECT_EQ(run.code, 1);
  // Exit code 1 and, once glog's lines are removed, exactly one line of output naming the missing
  // path.
  EXPECT_THAT(NonLogLines(run.output), ElementsAre("No whisper model at /nonexistent/ggml.bin."));
}

}  // namespace
}  // namespace velkara::examples

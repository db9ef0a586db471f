// A voice agent on the graph executor: the player's audio goes in, the agent's speech comes out,
// in one graph on one executor (see examples/voice_agent/voice_agent_graph.h):
//
//   vad -> stt -> (safety, intents, knowledge, memory_retrieve, goals) -> context -> messages
//       -> chat -> sentences -> tts
//   safety --(unsafe)--> deflect -> tts
//   chat -> reply -> memory_update
//
// Each turn prints the player's line, the transcript, the safety verdict, the intents, the
// knowledge and memories the agent is told, the goals, every reply sentence as soon as it is spoken
// (with its phonemes and their start times, the lip-sync data), writes the reply as a WAV file and
// prints how long each stage took after the end of the player's speech. At the end, a table of all
// turns with the medians.
//
// The models: tiny test models made at start-up by default (they run for real but mean nothing),
// real ones by path. The player's lines: three sentences spoken by espeak-ng by default, or
// `--say "text"` (spoken by espeak-ng) and `--input FILE.wav` (your own recording), repeatable.
//
// Usage: velkara_voice_agent [--llm GGUF|DIR] [--embedder GGUF] [--whisper FILE]
//          [--tts-model FILE] [--voices DIR] [--speaker NAME] [--vad FILE] [--safety-weights FILE]
//          [--say TEXT]... [--input FILE.wav]... [--out DIR] [--telemetry]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "examples/demo_files.h"
#include "examples/voice_agent/audio_files.h"
#include "examples/voice_agent/demo_models.h"
#include "examples/voice_agent/voice_agent_graph.h"
#include "examples/voice_agent/voice_session.h"
#include "examples/voice_agent/voice_turn.h"
#include "graphs/executors/execution_id.h"
#include "graphs/executors/graph_executor_factory.h"
#include "graphs/schema/memory_state.h"
#include "library/common/logging.h"
#include "library/telemetry/telemetry.h"
#include "nlohmann/json.hpp"

namespace {

namespace fs = std::filesystem;
using velkara::examples::TurnRecord;

// Used only when no --say or --input is given; each line becomes one turn, spoken by espeak-ng.
constexpr const char* kDefaultLines[] = {
    "Hello! Who are you?",
    "What can you tell me about the lighthouse on the coast?",
    "Thank you. Goodbye for now.",
};

struct Options {
  velkara::examples::DemoModelPaths paths;
  // Player lines: spoken text, or a sound file.
  struct Line {
    std::string text;
    std::string file;
  };
  std::vector<Line> lines;
  // Relative to the working folder; RunAgent creates it, with its parents, before the first turn
  // and writes reply_N.wav into it.
  std::string out = "voice_agent_out";
  bool telemetry = false;
};

constexpr char kUsage[] =
    "Usage: velkara_voice_agent [--llm GGUF|DIR] [--embedder GGUF] [--whisper FILE] "
    "[--tts-model FILE] [--voices DIR] [--speaker NAME] [--vad FILE] [--safety-weights FILE] "
    "[--say TEXT]... [--input FILE.wav]... [--out DIR] [--telemetry]\n";

// Fills `options`; false with a message in `error` on a bad command line.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
  // Arguments are read left to right, so repeated --say and --input keep their order as turns, and
  // a repeated path option keeps its last value.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the option's value by advancing the loop index. If the option
    // comes last with nothing after it, it sets error and the caller returns false.
    const auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        error = arg + " needs a value.";
        return false;
      }
      into = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--llm") {
      if (!value(options.paths.llm)) return false;
    } else if (arg == "--whisper") {
      if (!value(options.paths.whisper)) return false;
    } else if (arg == "--tts-model") {
      if (!value(options.paths.tts_model)) return false;
    } else if (arg == "--voices") {
      if (!value(options.paths.voices)) return false;
    } else if (arg == "--speaker") {
      if (!value(options.paths.speaker)) return false;
    } else if (arg == "--vad") {
      if (!value(options.paths.vad)) return false;
    } else if (arg == "--embedder") {
      if (!value(options.paths.embedder)) return false;
    } else if (arg == "--safety-weights") {
      if (!value(options.paths.safety_weights)) return false;
    } else if (arg == "--out") {
      if (!value(options.out)) return false;
    } else if (arg == "--say") {
      if (!value(text)) return false;
      options.lines.push_back({.text = text, .file = ""});
    } else if (arg == "--input") {
      if (!value(text)) return false;
      // Only the file's existence is checked here, so a missing recording fails the command line
      // before any model loads; its contents are read at its turn.
      if (!fs::exists(text)) {
        error = "No input file at " + text + ".";
        return false;
      }
      options.lines.push_back({.text = "", .file = text});
    } else if (arg == "--telemetry") {
      options.telemetry = true;
    } else {
      error = "Unknown argument: " + arg + ".";
      return false;
    }
  }
  // The defaults apply only when no line was given at all; one --say replaces all three.
  if (options.lines.empty()) {
    for (const char* line : kDefaultLines) options.lines.push_back({.text = line, .file = ""});
  }
  return true;
}

// Keeps whole lines from interleaving when observer callbacks and the main thread print.
std::mutex output_mutex;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(output_mutex);
  std::cout << line << std::endl;
}

// Prints a notice only for each model that was made as a test model, saying what its output will
// look like and which flag gives a real one. The goals notice keys on test_whisper because it
// depends on the fixed test transcript.
void SayWhatTheModelsAre(const velkara::examples::DemoModels& models) {
  if (models.test_llm) {
    Print(
        "LLM: the tiny test model (llama.cpp, random weights): its replies are random words. "
        "Real model: --llm /path/to/model.gguf");
  }
  if (models.test_whisper) {
    // The last token name is 1000 plus the token count; with a count of 3, the notice would read
    // "w1001 ... w1003".
    Print(absl::StrCat("Recogniser: the tiny test model (whisper.cpp): it hears any speech as \"",
                       "w1001 ... w", 1000 + velkara::examples::kTestTranscriptTokens,
                       "\". Real model: --whisper /path/to/ggml-base.en.bin"));
  }
  if (models.test_tts) {
    Print(
        "Voice: the synthetic acoustic model: it speaks a 440 Hz tone, one phoneme per 0.1 s, "
        "with real eSpeak NG phonemes. Real model: --tts-model FILE (tokens.json beside it) "
        "--voices DIR --speaker NAME");
  }
  if (models.test_embedder) {
    Print(
        "Embedder: the tiny test BERT (llama.cpp, random weights). Intents match the test "
        "transcript exactly (it is one of the phrases of \"greet\"); knowledge returns the two "
        "closest facts whatever their score. Real model: --embedder /path/to/bge.gguf");
  }
  if (models.test_whisper) {
    Print(
        "Goals: every test transcript greets, so \"welcome_the_player\" is activated in turn 1 "
        "and stays current. Memory: a rolling summary of each turn (random words with the test "
        "models, made by a tiny model with room for the memory's prompts) is recalled in the "
        "next.");
  }
  if (models.test_safety) {
    Print(
        "Safety: placeholder weights that find everything safe (with the test recogniser's one "
        "transcript every turn gets the same verdict). Real weights: --safety-weights FILE (for "
        "the embedder's size)");
  }
}

// What a reported branch result says, labelled by its kind.
std::string Describe(const velkara::graphs::BaseData& value) {
  // Each result kind is told apart by dynamic_cast; a kind not matched below falls back to its own
  // ToString.
  if (const auto* verdict = dynamic_cast<const velkara::graphs::SafetyResult*>(&value)) {
    return verdict->is_safe() ? "Safety: safe" : "Safety: UNSAFE, deflecting";
  }
  if (const auto* intents = dynamic_cast<const velkara::graphs::MatchedIntents*>(&value)) {
    std::vector<std::string> names;
    for (const velkara::IntentMatch& match : intents->intent_matches()) {
      names.push_back(absl::StrFormat("%s (%.2f)", match.intent_name, match.score));
    }
    return "Intents: " + (names.empty() ? std::string("none") : absl::StrJoin(names, ", "));
  }
  // Any Json result is read as the context, and only its knowledge and memories keys are shown.
  if (const auto* context = dynamic_cast<const velkara::graphs::Json*>(&value)) {
    // What the agent is told: the knowledge and the memories it got.
    std::vector<std::string> lines;
    for (const char* key : {"knowledge", "memories"}) {
      // A missing key reads as an empty list, so it prints as none.
      const nlohmann::json& found =
          context->value().contains(key) ? context->value()[key] : nlohmann::json::array();
      std::vector<std::string> texts;
      for (const nlohmann::json& text : found) {
        // Entries that are not strings, such as objects, print as compact JSON.
        texts.push_back(text.is_string() ? text.get<std::string>() : text.dump());
      }
      lines.push_back(absl::StrCat(key == std::string("knowledge") ? "Knowledge: " : "Memories: ",
                                   texts.empty() ? "none" : absl::StrJoin(texts, " | ")));
    }
    // The two labelled lines become one string, so both print under a single turn tag.
    return absl::StrJoin(lines, "\n           ");
  }
  if (const auto* goals = dynamic_cast<const velkara::graphs::GoalAdvancement*>(&value)) {
    return absl::StrCat("Goals: activated [", absl::StrJoin(goals->activated_goals(), ", "),
                        "], completed [", absl::StrJoin(goals->completed_goals(), ", "),
                        "], current [", absl::StrJoin(goals->current_goals(), ", "), "]");
  }
  if (const auto* memory = dynamic_cast<const velkara::graphs::MemoryState*>(&value)) {
    const velkara::MemorySnapshot& snapshot = memory->memory_snapshot();
    // Sums up the updated memory by its rolling summary text and the counts of flash and long-term
    // records, not their contents.
    return absl::StrCat("Memory updated: summary \"", snapshot.rolling_summary.summarized_text,
                        "\", ", snapshot.flash_memory.knowledge_collection.knowledge_records.size(),
                        " flash memories, ",
                        snapshot.long_term_memory.knowledge_collection.knowledge_records.size(),
                        " long-term topics");
  }
  // A plain text result is shown as what was heard.
  if (const auto* text = dynamic_cast<const velkara::graphs::Text*>(&value)) {
    return "Heard: \"" + text->value() + "\"";
  }
  return value.ToString();
}

// Prints a latency in an 8-wide column with no decimals; a missing one prints as a dash of the
// same width, so the columns stay aligned.
std::string Ms(const std::optional<double>& ms) {
  return ms.has_value() ? absl::StrFormat("%8.0f", *ms) : std::string("       -");
}

// Stage differences: recognition, time to first token, first token to first audio, speaking.
std::vector<std::optional<double>> Stages(const std::vector<std::optional<double>>& at) {
  std::vector<std::optional<double>> stages;
  std::optional<double> previous = 0.0;
  for (const std::optional<double>& now : at) {
    stages.push_back(now.has_value() && previous.has_value()
                         ? std::optional<double>(*now - *previous)
                         : std::nullopt);
    if (now.has_value()) previous = now;
  }
  return stages;
}

// The column order must match the order of the times that Latencies returns: transcript, first
// token, first audio and reply end.
constexpr char kTableHeader[] =
    "turn | transcript  first_token  first_audio  reply_end (ms after VAD end) | stt   llm_ttft  "
    "to_audio  speaking (ms)";

// Needs at least four entries in `at`; prints the four absolute times first and then the four
// stage gaps from Stages.
std::string Row(const std::string& name, const std::vector<std::optional<double>>& at) {
  const std::vector<std::optional<double>> stages = Stages(at);
  return absl::StrCat(absl::StrFormat("%-4s |", name), "   ", Ms(at[0]), "     ", Ms(at[1]),
                      "     ", Ms(at[2]), "   ", Ms(at[3]), "                   | ", Ms(stages[0]),
                      Ms(stages[1]), "  ", Ms(stages[2]), "  ", Ms(stages[3]));
}

// Takes the values by copy because it sorts them. An even count averages the middle two: {100,
// 400, 200, 300} sorts to 100, 200, 300, 400 and gives 250. An empty column gives a dash.
std::optional<double> Median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Loads the models and builds the graph once, then runs every player line as a turn on the same
// executor and session, so memory and goals carry from turn to turn.
int RunAgent(const Options& options) {
  // Holds generated test models and spoken lines; an empty path means the folder could not be
  // made.
  velkara::examples::TempDir temp("velkara_voice_agent");
  if (temp.path().empty()) {
    std::cerr << "Cannot make a temporary folder.\n";
    return 1;
  }
  absl::StatusOr<velkara::examples::DemoModels> models =
      velkara::examples::LoadDemoModels(options.paths, temp.path());
  if (!models.ok()) {
    std::cerr << "Cannot load the models: " << models.status().message() << "\n";
    return 1;
  }
  SayWhatTheModelsAre(*models);
  velkara::examples::VoiceAgentOptions agent_options;
  agent_options.speaker_id = models->speaker;
  // The dialogue, memory and belief state that each turn builds on.
  auto session = std::make_shared<velkara::examples::VoiceSession>(agent_options.player_name,
                                                                   agent_options.agent_name);
  // The same session goes to the graph's models and to the Record call after each turn, so both
  // see one dialogue state.
  models->models.session = session;
  // The test model's random words rarely end a sentence; a short reply keeps its one long chunk
  // within what the synthesiser takes.
  if (models->test_llm) agent_options.generation.max_new_tokens = 16;
  absl::StatusOr<std::unique_ptr<velkara::graphs::CompiledGraph>> graph =
      velkara::examples::BuildVoiceAgentGraph(models->models, agent_options);
  if (!graph.ok()) {
    std::cerr << "Cannot build the voice agent graph: " << graph.status().message() << "\n";
    return 1;
  }
  std::error_code error;
  fs::create_directories(options.out, error);
  if (error) {
    std::cerr << "Cannot make the output folder " << options.out << ": " << error.message() << "\n";
    return 1;
  }
  // Four fixed workers let the branches that follow stt run at the same time. The compiled graph
  // is moved out of its StatusOr into the executor.
  std::unique_ptr<velkara::graphs::ExecutorInterface> executor =
      velkara::graphs::GraphExecutorFactory::Create(
          *std::move(graph), velkara::graphs::GraphExecutorConfig::WithFixedWorkers(4));
  executor->Start();

  int failures = 0;
  std::vector<std::pair<std::string, std::vector<std::optional<double>>>> table;
  // Turns run one after another; a line's audio is made only at its own turn, and turn numbers
  // count from 1.
  for (size_t i = 0; i < options.lines.size(); ++i) {
    const Options::Line& line = options.lines[i];
    const std::string tag = absl::StrCat("[turn ", i + 1, "]");
    absl::StatusOr<velkara::AudioChunk> audio =
        line.file.empty() ? velkara::examples::SpeakLine(line.text, temp.path(), 1.0)
                          : velkara::examples::ReadSound(line.file);
    // A line that cannot be spoken or read counts as a failure, and its turn is skipped.
    if (!audio.ok()) {
      std::cerr << tag << " Cannot get the player's line: " << audio.status().message() << "\n";
      ++failures;
      continue;
    }
    Print(tag + " Player: " + (line.file.empty() ? "\"" + line.text + "\"" : line.file));
    velkara::examples::TurnObserver observer;
    // Results and reply sentences are printed as they are reported during RunTurn, not once the
    // turn is over.
    observer.on_result = [&](const std::shared_ptr<velkara::graphs::BaseData>& value) {
      Print(tag + " " + Describe(*value));
    };
    observer.on_sentence = [&](const velkara::graphs::TTSOutput& speech) {
      std::vector<std::string> timed;
      // Phonemes and times are paired by index up to the shorter list, so a length mismatch drops
      // the extra entries. Each prints as phoneme@seconds.
      for (size_t p = 0; p < speech.phonemes.size() && p < speech.timestamps.size(); ++p) {
        timed.push_back(absl::StrFormat("%s@%.2f", speech.phonemes[p], speech.timestamps[p]));
      }
      Print(tag + " Agent: \"" + speech.text + "\"  [" + absl::StrJoin(timed, " ") + "]");
      return true;
    };
    const TurnRecord turn = velkara::examples::RunTurn(
        *executor,
        std::make_shared<velkara::graphs::Audio>(std::move(audio->data), audio->sample_rate),
        velkara::GenerateExecutionId(), observer);
    // The turn is recorded even when it had errors, so the next turn builds on it.
    session->Record(turn);
    for (const absl::Status& failure : turn.errors) {
      Print(tag + " Failed: " + std::string(failure.message()));
    }
    // With no speech there is neither a reply to write nor a latency row, and the turn counts as a
    // failure.
    if (turn.speech.empty()) {
      ++failures;
      continue;
    }
    const std::string wav =
        (fs::path(options.out) / absl::StrCat("reply_", i + 1, ".wav")).string();
    // A failed write counts as a failure, but the turn still gets its row in the table.
    if (absl::Status written = velkara::examples::WriteWav16(
            wav, velkara::examples::JoinedSpeech(turn), velkara::examples::kSpeechSampleRate);
        !written.ok()) {
      Print(tag + " " + std::string(written.message()));
      ++failures;
    } else {
      Print(tag + " Reply written to " + wav);
    }
    // A row is printed after each turn, so the latencies show as turns finish; the table at the
    // end repeats every row.
    table.emplace_back(std::to_string(i + 1), velkara::examples::Latencies(turn));
    Print(kTableHeader);
    Print(Row(table.back().first, table.back().second));
  }
  executor->Stop();

  Print("");
  Print(kTableHeader);
  // Medians are taken over the absolute times only, so the med row's stages are differences of
  // medians, not medians of the stage gaps.
  std::vector<std::vector<double>> columns(4);
  for (const auto& [name, row] : table) {
    Print(Row(name, row));
    for (size_t c = 0; c < 4; ++c) {
      if (row[c].has_value()) columns[c].push_back(*row[c]);
    }
  }
  std::vector<std::optional<double>> medians;
  for (const std::vector<double>& column : columns) medians.push_back(Median(column));
  Print(Row("med", medians));
  // Gives 1 when any line lacked audio, any turn spoke nothing or any reply failed to be written;
  // errors inside a turn that still spoke do not count.
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  // Help is seen only as the first argument; anywhere else it is an unknown argument.
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (!ParseOptions(argc, argv, options, error)) {
    std::cerr << error << "\n";
    return 1;
  }
  // The model paths are checked before telemetry or logging is set up and before any model loads.
  if (absl::Status checked = velkara::examples::CheckModelPaths(options.paths); !checked.ok()) {
    std::cerr << checked.message() << "\n";
    return 1;
  }
  // Telemetry goes to the console and takes the place of plain logging; it is shut down after
  // RunAgent returns.
  if (options.telemetry) {
    velkara::ConfigureTelemetry(velkara::TelemetryConfigBuilder()
                                    .SetServiceName("velkara_voice_agent")
                                    .SetExporterType(velkara::ExporterType::kConsole)
                                    .Build());
  } else {
    velkara::InitLogging(std::nullopt);
  }
  const int code = RunAgent(options);
  if (options.telemetry) velkara::ShutdownTelemetry();
  return code;
}

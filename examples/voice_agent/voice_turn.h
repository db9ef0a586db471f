#ifndef VELKARA_EXAMPLES_VOICE_AGENT_VOICE_TURN_H_
#define VELKARA_EXAMPLES_VOICE_AGENT_VOICE_TURN_H_

// One turn of the voice agent on an executor: executes the graph on the player's audio and reads
// every result to its end, the chat's token stream and the speech stream each on a thread of its
// own, so that neither waits for the other. Records what came back and when (steady clock).
//
// Example:
//   TurnRecord turn = RunTurn(*executor, audio, GenerateExecutionId(), {
//       .on_sentence = [](const graphs::TTSOutput& speech) { Print(speech.text); }});
//   std::cout << LatencyRow(turn) << "\n";
//
// Thread-safety: the observer's callbacks run on the reading threads, one at a time per callback;
// `RunTurn` itself may run on several threads at once with different execution ids.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "graphs/executors/executor_interface.h"
#include "graphs/schema/data_schema.h"

namespace velkara::examples {

using Clock = std::chrono::steady_clock;

struct TurnObserver {
  // The chat's first token has been read.
  std::function<void()> on_first_token;
  // One spoken sentence, as soon as it has been read. Returning false cancels the rest of the turn:
  // the execution is cancelled and both readers let go of their streams.
  std::function<bool(const graphs::TTSOutput&)> on_sentence;
  // Any other reported value (the recogniser's transcript included).
  std::function<void(const std::shared_ptr<graphs::BaseData>&)> on_result;
};

struct TurnRecord {
  std::string transcript;
  // The chat's tokens, joined; empty when the chat did not run.
  std::string reply;
  bool chat_ran = false;
  std::vector<graphs::TTSOutput> speech;
  // Reported values other than the utterance, the transcript and the streams, in arrival order.
  std::vector<std::shared_ptr<graphs::BaseData>> others;
  // Failures that reached the result stream or a stream's reader.
  std::vector<absl::Status> errors;
  bool cancelled = false;

  std::optional<Clock::time_point> vad_end;
  std::optional<Clock::time_point> transcript_at;
  std::optional<Clock::time_point> first_token;
  std::optional<Clock::time_point> first_audio;
  std::optional<Clock::time_point> reply_end;
};

// Runs one turn and waits for all of it, its reading threads included.
TurnRecord RunTurn(graphs::ExecutorInterface& executor, std::shared_ptr<graphs::Audio> audio,
                   const std::string& execution_id, const TurnObserver& observer);

// The turn's latencies in milliseconds from the VAD end: transcript, first token, first audio and
// reply end, in that order; a stage that did not happen is empty.
std::vector<std::optional<double>> Latencies(const TurnRecord& turn);

// The speech of the turn joined into one waveform at `kSpeechSampleRate`.
std::vector<float> JoinedSpeech(const TurnRecord& turn);

}  // namespace velkara::examples

#endif  // VELKARA_EXAMPLES_VOICE_AGENT_VOICE_TURN_H_

/*
 * `RunTurn` reads the executor's result stream on the calling thread and routes each value by its
 * type. An utterance sets `vad_end` and errors are collected. The first string stream and the
 * first speech stream each get their own reader thread. The first `Text` becomes the transcript
 * and the rest go to `others`. The readers share `turn`, the `stop` flag and their own failure
 * statuses. The speech reader can set `stop` and cancel the execution, and the token reader checks
 * `stop` between reads. `Latencies` and `JoinedSpeech` only read a finished record.
 */
#include "examples/voice_agent/voice_turn.h"

#include <atomic>
#include <thread>
#include <utility>

#include "examples/voice_agent/vad_node.h"
#include "graphs/schema/data_stream.h"

namespace velkara::examples {

namespace {

// Reads the chat's tokens into `turn` (only this thread writes those fields until it is joined).
// Stops early once `stop` is set; the stream is released when the thread ends.
void ReadTokens(std::shared_ptr<InputStream<std::string>> tokens, const TurnObserver& observer,
                const std::atomic<bool>& stop, TurnRecord& turn, absl::Status& failure) {
  // `stop` is checked only between reads, so a reader blocked in `Read` still waits for the next
  // token or the stream's end.
  while (!stop.load() && tokens->HasNext()) {
    absl::StatusOr<std::string> token = tokens->Read();
    if (!token.ok()) {
      failure = token.status();
      return;
    }
    // The first token is stamped before the observer is called, so the callback's own time is not
    // counted in the latency.
    if (!turn.first_token.has_value()) {
      turn.first_token = Clock::now();
      if (observer.on_first_token) observer.on_first_token();
    }
    turn.reply += *token;
  }
}

// Reads the speech into `turn`; sets `stop` and cancels the execution when the observer asks to.
void ReadSpeech(std::shared_ptr<InputStream<graphs::TTSOutput>> speech,
                const TurnObserver& observer, graphs::ExecutorInterface& executor,
                const std::string& execution_id, std::atomic<bool>& stop, TurnRecord& turn,
                absl::Status& failure) {
  while (speech->HasNext()) {
    absl::StatusOr<graphs::TTSOutput> output = speech->Read();
    if (!output.ok()) {
      failure = output.status();
      break;
    }
    if (!turn.first_audio.has_value()) turn.first_audio = Clock::now();
    // Without `on_sentence` every sentence continues the turn; a sentence that stops the turn is
    // still kept in `turn.speech`.
    const bool go_on = !observer.on_sentence || observer.on_sentence(*output);
    turn.speech.push_back(*std::move(output));
    if (!go_on) {
      stop.store(true);
      executor.CancelExecution(execution_id);
      break;
    }
  }
  // `reply_end` is set after a failure or a cancellation too, so it marks when speech reading
  // ended, not when the reply was complete.
  turn.reply_end = Clock::now();
}

}  // namespace

TurnRecord RunTurn(graphs::ExecutorInterface& executor, std::shared_ptr<graphs::Audio> audio,
                   const std::string& execution_id, const TurnObserver& observer) {
  TurnRecord turn;
  // The readers write disjoint fields of `turn` and their own failure; joined before any is read.
  absl::Status token_failure;
  absl::Status speech_failure;
  std::atomic<bool> stop{false};
  std::thread token_reader;
  std::thread speech_reader;
  std::shared_ptr<graphs::ExecutorInterface::ResultStream> results =
      executor.Execute(std::move(audio), execution_id);
  while (results->HasNext()) {
    absl::StatusOr<std::shared_ptr<graphs::BaseData>> result = results->Read();
    if (!result.ok()) {
      turn.errors.push_back(result.status());
      // A failed read ends the loop, but any reader already started is still joined below.
      break;
    }
    const std::shared_ptr<graphs::BaseData>& value = *result;
    if (const auto* utterance = dynamic_cast<const Utterance*>(value.get()); utterance != nullptr) {
      turn.vad_end = utterance->vad_end();
    } else if (const auto* error = dynamic_cast<const graphs::Error*>(value.get());
               error != nullptr) {
      turn.errors.push_back(error->status());
    } else if (auto tokens = std::dynamic_pointer_cast<graphs::DataStream<std::string>>(value);
               tokens != nullptr && !token_reader.joinable()) {
      turn.chat_ran = true;
      // The lambda captures `turn`, `stop`, the observer and the failure statuses by reference,
      // which is why both threads must be joined before `RunTurn` returns.
      token_reader = std::thread([&, stream = tokens->stream()] {
        ReadTokens(stream, observer, stop, turn, token_failure);
      });
    } else if (auto speech =
                   std::dynamic_pointer_cast<graphs::DataStream<graphs::TTSOutput>>(value);
               speech != nullptr && !speech_reader.joinable()) {
      speech_reader = std::thread([&, stream = speech->stream()] {
        ReadSpeech(stream, observer, executor, execution_id, stop, turn, speech_failure);
      });
    } else {
      const auto* text = dynamic_cast<const graphs::Text*>(value.get());
      // Only the first `Text` is taken as the transcript; later ones go to `others`, and
      // `on_result` sees both kinds.
      if (text != nullptr && !turn.transcript_at.has_value()) {
        turn.transcript_at = Clock::now();
        turn.transcript = text->value();
      } else {
        turn.others.push_back(value);
      }
      if (observer.on_result) observer.on_result(value);
    }
  }
  if (token_reader.joinable()) token_reader.join();
  if (speech_reader.joinable()) speech_reader.join();
  if (!token_failure.ok()) turn.errors.push_back(token_failure);
  if (!speech_failure.ok()) turn.errors.push_back(speech_failure);
  // `cancelled` reflects only the observer's request to stop, not failures or cancellations from
  // elsewhere.
  turn.cancelled = stop.load();
  return turn;
}

std::vector<std::optional<double>> Latencies(const TurnRecord& turn) {
  const auto since_vad = [&](const std::optional<Clock::time_point>& at) -> std::optional<double> {
    // For example, a first token 350 ms after `vad_end` gives 350.0; a missing `vad_end` empties
    // every entry.
    if (!turn.vad_end.has_value() || !at.has_value()) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*at - *turn.vad_end).count();
  };
  return {since_vad(turn.transcript_at), since_vad(turn.first_token), since_vad(turn.first_audio),
          since_vad(turn.reply_end)};
}

std::vector<float> JoinedSpeech(const TurnRecord& turn) {
  std::vector<float> joined;
  for (const graphs::TTSOutput& output : turn.speech) {
    // Outputs without audio add text only and contribute no samples.
    if (output.audio == nullptr) continue;
    joined.insert(joined.end(), output.audio->waveform().begin(), output.audio->waveform().end());
  }
  return joined;
}

}  // namespace velkara::examples

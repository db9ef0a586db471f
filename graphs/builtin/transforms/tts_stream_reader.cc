#include "graphs/builtin/transforms/tts_stream_reader.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "library/common/logging.h"

namespace velkara::graphs {

// What the reader and its worker share. The worker holds a share of its own, so a worker left
// waiting in the text stream by a destroyed reader still finds it intact when it returns.
namespace tts_internal {

struct ReaderState {
  std::mutex mu;
  // Signalled whenever anything below changes.
  std::condition_variable changed;
  // The stream has ended for the consumer (its end was read, or the reader is gone). Only ever set.
  bool finished ABSL_GUARDED_BY(mu) = false;
  // A chunk has been read from the text stream and is being synthesised.
  bool processing ABSL_GUARDED_BY(mu) = false;
  // The worker has stopped: the text ended, or it queued a failure at which the stream ends.
  bool worker_done ABSL_GUARDED_BY(mu) = false;
  // The worker is inside a call on the text stream, which may not answer for a long time.
  bool in_text_stream ABSL_GUARDED_BY(mu) = false;
  std::deque<absl::StatusOr<TTSOutput>> results ABSL_GUARDED_BY(mu);

  bool Finished() {
    std::lock_guard<std::mutex> lock(mu);
    return finished;
  }
};

}  // namespace tts_internal

namespace {

using State = tts_internal::ReaderState;

// What only the worker uses. It is owned by the worker and released when the worker ends, which
// releases the text stream too (an abandoned LLM reply is then interrupted).
struct Job {
  std::shared_ptr<InputStream<std::string>> text_stream;
  std::shared_ptr<const TTSInterface> tts_client;
  Voice voice;
  SpeechSynthesisConfig synthesis_config;
  std::optional<std::string> instruction;
};

// One `TTSOutput` for `text`: every chunk of the synthesiser's stream joined. Gives up (with a
// status that nobody reads) as soon as `finished` is seen between two chunks; the synthesiser's
// stream is released on return, which cancels a remote call still in flight.
template <typename FinishedFn>
absl::StatusOr<TTSOutput> Synthesize(const Job& job, const std::string& text, FinishedFn finished) {
  SpeechSynthesisInput input{text, job.instruction};
  absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> speech =
      job.tts_client->SynthesizeSpeech(job.voice, input, std::cref(job.synthesis_config));
  if (!speech.ok()) return speech.status();
  InputStream<SpeechChunk>& stream = **speech;
  if (!stream.HasNext()) return absl::InternalError("TTS stream is empty.");
  absl::StatusOr<SpeechChunk> first = stream.Read();
  if (!first.ok()) return first.status();
  std::vector<float> waveform = std::move(first->waveform);
  const int32_t sample_rate = first->sample_rate;
  std::vector<PhonemeTimestamp> stamps = std::move(first->phoneme_timestamps);
  while (true) {
    if (finished()) return absl::CancelledError("Synthesis abandoned.");
    if (!stream.HasNext()) break;
    absl::StatusOr<SpeechChunk> next = stream.Read();
    if (!next.ok()) return next.status();
    if (next->sample_rate != sample_rate) {
      return absl::InternalError("Inconsistent sample rates in TTS stream chunks.");
    }
    waveform.insert(waveform.end(), next->waveform.begin(), next->waveform.end());
    // Start times stay as the synthesiser gave them: each chunk keeps its own time origin.
    for (PhonemeTimestamp& stamp : next->phoneme_timestamps) stamps.push_back(std::move(stamp));
  }
  TTSOutput output;
  output.text = text;
  output.audio = std::make_shared<Audio>(std::move(waveform), sample_rate);
  output.phonemes.reserve(stamps.size());
  output.timestamps.reserve(stamps.size());
  for (PhonemeTimestamp& stamp : stamps) {
    output.phonemes.push_back(std::move(stamp.phoneme));
    output.timestamps.push_back(stamp.start_time_sec);
  }
  return output;
}

// The worker's loop. Returns when the stream has ended for the consumer, when the text ends, or
// after queueing a failure (the stream ends there, so nothing after it is needed).
void WorkerLoop(State& s, Job& job) {
  while (true) {
    {
      std::unique_lock<std::mutex> lock(s.mu);
      s.changed.wait(lock, [&] {
        return s.finished ||
               s.results.size() < static_cast<std::size_t>(TTSStreamReader::kMaxResultsAhead);
      });
      if (s.finished) return;
      s.in_text_stream = true;
    }
    // The text stream may block until its producer delivers; the reader's lock is not held.
    const bool more = job.text_stream->HasNext();
    std::optional<absl::StatusOr<std::string>> chunk;
    if (more) chunk = job.text_stream->Read();
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.in_text_stream = false;
      if (s.finished) return;
      if (!more || !chunk->ok()) {
        if (more) s.results.push_back(chunk->status());
        s.worker_done = true;
        s.changed.notify_all();
        return;
      }
      s.processing = true;
      s.changed.notify_all();
    }
    VLOG(2) << "TTSStreamReader::WorkerThread: Synthesising a chunk of " << (*chunk)->size()
            << " bytes.";
    absl::StatusOr<TTSOutput> result = Synthesize(job, **chunk, [&s] { return s.Finished(); });
    std::lock_guard<std::mutex> lock(s.mu);
    s.processing = false;
    if (s.finished) return;
    const bool failed = !result.ok();
    s.results.push_back(std::move(result));
    if (failed) s.worker_done = true;
    s.changed.notify_all();
    if (failed) return;
  }
}

void RunWorker(State& s, Job& job) {
  std::string failure;
  try {
    WorkerLoop(s, job);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // A throwing text stream or synthesiser must not end the process: the consumer gets the failure
  // in its place, after the results before it.
  LOG(ERROR) << "TTSStreamReader::WorkerThread: " << failure;
  std::lock_guard<std::mutex> lock(s.mu);
  s.processing = false;
  s.in_text_stream = false;
  s.worker_done = true;
  if (!s.finished) {
    s.results.push_back(
        absl::InternalError(absl::StrCat("Exception in the synthesis thread: ", failure)));
  }
  s.changed.notify_all();
}

}  // namespace

absl::StatusOr<std::unique_ptr<TTSStreamReader>> TTSStreamReader::Create(
    std::shared_ptr<InputStream<std::string>> text_stream,
    std::shared_ptr<const TTSInterface> tts_client, Voice voice,
    SpeechSynthesisConfig synthesis_config, std::optional<std::string> instruction) {
  CHECK(text_stream != nullptr) << "std::move(text_stream)";
  CHECK(tts_client != nullptr) << "std::move(tts_client)";
  auto state = std::make_shared<State>();
  std::unique_ptr<TTSStreamReader> reader(new TTSStreamReader(state));
  Job job{std::move(text_stream), std::move(tts_client), std::move(voice),
          std::move(synthesis_config), std::move(instruction)};
  try {
    reader->worker_ = std::thread(
        [state = std::move(state), job = std::move(job)]() mutable { RunWorker(*state, job); });
  } catch (const std::system_error& e) {
    return absl::InternalError(absl::StrCat("Failed to start the synthesis thread: ", e.what()));
  }
  return reader;
}

TTSStreamReader::TTSStreamReader(std::shared_ptr<tts_internal::ReaderState> state)
    : state_(std::move(state)) {}

TTSStreamReader::~TTSStreamReader() {
  bool in_text_stream;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->finished = true;
    in_text_stream = state_->in_text_stream;
    state_->changed.notify_all();
  }
  if (!worker_.joinable()) return;
  if (in_text_stream) {
    // The text stream answers when its producer writes or closes it, which may be never while this
    // reader is dropped. The worker sees `finished` on its return and ends with its own shares.
    VLOG(1) << "TTSStreamReader::~TTSStreamReader: Leaving the worker to the text stream.";
    worker_.detach();
  } else {
    worker_.join();
  }
}

bool TTSStreamReader::HasNext() {
  std::unique_lock<std::mutex> lock(state_->mu);
  State& s = *state_;
  s.changed.wait(
      lock, [&s] { return s.finished || !s.results.empty() || s.processing || s.worker_done; });
  return !s.finished && (!s.results.empty() || s.processing);
}

absl::StatusOr<TTSOutput> TTSStreamReader::Read() {
  std::unique_lock<std::mutex> lock(state_->mu);
  State& s = *state_;
  if (s.finished) return absl::InvalidArgumentError("Stream is finished.");
  s.changed.wait(lock, [&s] { return s.finished || !s.results.empty() || s.worker_done; });
  if (s.finished) return absl::InvalidArgumentError("Stream is finished.");
  if (s.results.empty()) {
    s.finished = true;
    s.changed.notify_all();
    return absl::InvalidArgumentError("No more text chunks to process.");
  }
  absl::StatusOr<TTSOutput> result = std::move(s.results.front());
  s.results.pop_front();
  if (!result.ok()) s.finished = true;
  // Room for the worker's next chunk.
  s.changed.notify_all();
  return result;
}

}  // namespace velkara::graphs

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
#include "graphs/executors/internal/stream_thread_pool.h"
#include "library/common/logging.h"
#include "library/core/ready_callbacks.h"

namespace velkara::graphs {

namespace tts_internal {

// What only the worker uses. It is released when the reader's work ends, which releases the text
// stream too (an abandoned LLM reply is then interrupted).
struct Job {
  std::shared_ptr<InputStream<std::string>> text_stream;
  std::shared_ptr<const TTSInterface> tts_client;
  Voice voice;
  SpeechSynthesisConfig synthesis_config;
  std::optional<std::string> instruction;
};

// What the reader and its worker share. The worker runs as a series of steps on the synthesis
// threads, one chunk per step and never two steps of one reader at once; each step holds a share
// of its own, so a step left waiting in the text stream by a destroyed reader still finds the state
// intact when it returns.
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
  // A step of the worker is queued on the synthesis threads or running. While the worker is not
  // done and the stream not finished, one is whenever fewer than `kMaxResultsAhead` results wait.
  bool scheduled ABSL_GUARDED_BY(mu) = false;
  // Held by the steps; released when the worker is done or the reader is destroyed.
  std::shared_ptr<Job> job ABSL_GUARDED_BY(mu);
  // Why the system refused a thread for a step, if it did.
  absl::Status refused ABSL_GUARDED_BY(mu);
  // Consumers waiting for a result or the end without a thread.
  library::ReadyCallbacks ready_callbacks ABSL_GUARDED_BY(mu);
  // The synthesis in progress, while its stream can be ended from another thread: the reader's
  // release cancels it rather than wait for a service that has not answered yet.
  CancellableSpeechStream* speech ABSL_GUARDED_BY(mu) = nullptr;

  // True iff `Read` would not wait.
  bool Readable() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return finished || !results.empty() || worker_done;
  }

  // Wakes the consumers waiting without a thread once there is something to read.
  void WakeConsumers() {
    library::ReadyCallbacks::Batch ready;  // Run last, without the lock.
    std::lock_guard<std::mutex> lock(mu);
    if (Readable()) ready_callbacks.MoveTo(ready);
  }

  bool Finished() {
    std::lock_guard<std::mutex> lock(mu);
    return finished;
  }
};

}  // namespace tts_internal

namespace {

using State = tts_internal::ReaderState;

using executor_internal::StreamThreadPool;
using tts_internal::Job;

// Most syntheses at once in the process, fixed when the first reader is created.
std::mutex max_threads_mu;
std::size_t max_threads ABSL_GUARDED_BY(max_threads_mu) = TTSStreamReader::kDefaultMaxThreads;
bool pool_made ABSL_GUARDED_BY(max_threads_mu) = false;

// Threads of the process beyond which a reader's step waits even behind threads blocked in text
// streams that cannot wake their reader; far above any working set.
constexpr std::size_t kThreadCap = 4096;

// The synthesis threads every reader of the process shares. A reader waiting for text holds none:
// its next step is submitted when its text stream has something (or at once, to wait in a stream
// that cannot tell, on a thread that then makes room for the others). Destroyed at exit, which
// joins them.
StreamThreadPool& Pool() {
  static StreamThreadPool pool(
      [] {
        std::lock_guard<std::mutex> lock(max_threads_mu);
        pool_made = true;
        return max_threads;
      }(),
      kThreadCap, "synthesis threads");
  return pool;
}

// Makes a synthesis stream that can be cancelled reachable from the reader's release for as long
// as the scope lasts; one made after the release is cancelled at once.
class PublishedSpeech {
 public:
  PublishedSpeech(State& s, InputStream<SpeechChunk>& stream)
      : s_(s), stream_(dynamic_cast<CancellableSpeechStream*>(&stream)) {
    if (stream_ == nullptr) return;
    std::lock_guard<std::mutex> lock(s_.mu);
    if (s_.finished) {
      stream_->Cancel();
    } else {
      s_.speech = stream_;
    }
  }
  PublishedSpeech(const PublishedSpeech&) = delete;
  PublishedSpeech& operator=(const PublishedSpeech&) = delete;
  ~PublishedSpeech() {
    if (stream_ == nullptr) return;
    std::lock_guard<std::mutex> lock(s_.mu);
    s_.speech = nullptr;
  }

 private:
  State& s_;
  CancellableSpeechStream* const stream_;
};

// One `TTSOutput` for `text`: every chunk of the synthesiser's stream joined. Gives up (with a
// status that nobody reads) as soon as the stream is finished for its consumer, seen between two
// chunks or, for a call that can be cancelled, while waiting for one; the synthesiser's stream is
// released on return, which cancels a remote call still in flight.
absl::StatusOr<TTSOutput> Synthesize(const Job& job, const std::string& text, State& s) {
  SpeechSynthesisInput input{text, job.instruction};
  absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> speech =
      job.tts_client->SynthesizeSpeech(job.voice, input, std::cref(job.synthesis_config));
  if (!speech.ok()) return speech.status();
  InputStream<SpeechChunk>& stream = **speech;
  // Destroyed before the stream.
  PublishedSpeech published(s, stream);
  auto finished = [&s] { return s.Finished(); };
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

absl::Status Schedule(const std::shared_ptr<State>& state);

// Marks the thread as inside a call into a stream that is not ours, until the scope ends (a
// throwing stream included). A call that returns at once costs no lock; one that waits gives up the
// thread's place once it has waited a moment while other steps are queued.
class BlockedInStream {
 public:
  explicit BlockedInStream(StreamThreadPool::Job& thread) : thread_(thread) {
    thread_.EnterCall(/*waits=*/false);
  }
  ~BlockedInStream() { thread_.LeaveCall(); }

 private:
  StreamThreadPool::Job& thread_;
};

// Queues the failure at which the stream ends; the worker is done.
void EndWithFailure(State& s, absl::Status failure) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) {
  s.processing = false;
  s.in_text_stream = false;
  s.worker_done = true;
  s.scheduled = false;
  s.job.reset();
  if (!s.finished) s.results.push_back(std::move(failure));
  s.changed.notify_all();
}

// One step of the worker: reads the next chunk of text and synthesises it. Returns whether another
// step is due, with `scheduled` left set for it.
bool Step(State& s, StreamThreadPool::Job& thread) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.finished) {
      s.scheduled = false;
      s.changed.notify_all();
      return false;
    }
    job = s.job;
    s.in_text_stream = true;
  }
  // The text stream has something, or cannot tell and may block until its producer delivers; the
  // reader's lock is not held, and the thread is marked as waiting in a stream.
  bool more;
  std::optional<absl::StatusOr<std::string>> chunk;
  {
    BlockedInStream blocked(thread);
    more = job->text_stream->HasNext();
    if (more) chunk = job->text_stream->Read();
  }
  // Let go by the pool's stop at exit while in the stream: the step touches nothing more.
  if (thread.let_go()) return false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.in_text_stream = false;
    if (s.finished) {
      s.scheduled = false;
      s.changed.notify_all();
      return false;
    }
    if (!more || !chunk->ok()) {
      if (more) s.results.push_back(chunk->status());
      s.worker_done = true;
      s.scheduled = false;
      s.job.reset();
      s.changed.notify_all();
      return false;
    }
    s.processing = true;
    s.changed.notify_all();
  }
  VLOG(2) << "TTSStreamReader::WorkerThread: Synthesising a chunk of " << (*chunk)->size()
          << " bytes.";
  absl::StatusOr<TTSOutput> result = Synthesize(*job, **chunk, s);
  std::lock_guard<std::mutex> lock(s.mu);
  s.processing = false;
  if (s.finished) {
    s.scheduled = false;
    s.changed.notify_all();
    return false;
  }
  const bool failed = !result.ok();
  s.results.push_back(std::move(result));
  if (failed) {
    s.worker_done = true;
    s.job.reset();
  }
  // With the look-ahead full, the next step is scheduled by the `Read` that makes room.
  s.scheduled =
      !failed && s.results.size() < static_cast<std::size_t>(TTSStreamReader::kMaxResultsAhead);
  s.changed.notify_all();
  return s.scheduled;
}

void RunStep(const std::shared_ptr<State>& state, StreamThreadPool::Job& thread) {
  std::string failure;
  try {
    const bool more = Step(*state, thread);
    state->WakeConsumers();
    if (more) (void)Schedule(state);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // A throwing text stream or synthesiser must not end the process: the consumer gets the failure
  // in its place, after the results before it.
  LOG(ERROR) << "TTSStreamReader::WorkerThread: " << failure;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    EndWithFailure(
        *state, absl::InternalError(absl::StrCat("Exception in the synthesis thread: ", failure)));
  }
  state->WakeConsumers();
}

// Submits a step of the worker; `scheduled` is set. Returns the failure to start a thread for it,
// which has then ended the stream at its position; nothing of the step runs later.
absl::Status Submit(const std::shared_ptr<State>& state) {
  absl::Status submitted =
      Pool().Submit([state](StreamThreadPool::Job& thread) { RunStep(state, thread); });
  if (submitted.ok()) return submitted;
  absl::Status failure = absl::InternalError(
      absl::StrCat("Failed to start the synthesis thread: ", submitted.message()));
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->refused = failure;
    EndWithFailure(*state, failure);
  }
  state->WakeConsumers();
  return failure;
}

// Arranges the next step, `scheduled` being set: submitted once the text stream has something,
// which a reader waiting for text thus does without a thread, or at once when the stream cannot
// tell. Only the one scheduled step touches the text stream. The stream keeps no share of the
// reader: a reader dropped while its text never comes is freed, and the stream's call finds it
// gone.
absl::Status Schedule(const std::shared_ptr<State>& state) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    job = state->job;
  }
  if (job == nullptr) return Submit(state);  // The step finds the end.
  const bool told = job->text_stream->NotifyWhenReady([weak = std::weak_ptr<State>(state)] {
    if (std::shared_ptr<State> alive = weak.lock()) (void)Submit(alive);
  });
  if (told) return absl::OkStatus();
  return Submit(state);
}

}  // namespace

absl::StatusOr<std::unique_ptr<TTSStreamReader>> TTSStreamReader::Create(
    std::shared_ptr<InputStream<std::string>> text_stream,
    std::shared_ptr<const TTSInterface> tts_client, Voice voice,
    SpeechSynthesisConfig synthesis_config, std::optional<std::string> instruction) {
  CHECK(text_stream != nullptr) << "std::move(text_stream)";
  CHECK(tts_client != nullptr) << "std::move(tts_client)";
  (void)Pool();  // Fixes the number of syntheses at once, even while readers only wait.
  auto state = std::make_shared<State>();
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->job =
        std::make_shared<Job>(Job{std::move(text_stream), std::move(tts_client), std::move(voice),
                                  std::move(synthesis_config), std::move(instruction)});
    state->scheduled = true;
  }
  if (absl::Status scheduled = Schedule(state); !scheduled.ok()) return scheduled;
  {
    // Text there already has its step submitted by the stream's wake-up, on this thread.
    std::lock_guard<std::mutex> lock(state->mu);
    if (!state->refused.ok()) return state->refused;
  }
  return std::unique_ptr<TTSStreamReader>(new TTSStreamReader(std::move(state)));
}

absl::Status TTSStreamReader::SetMaxThreads(std::size_t threads) {
  std::lock_guard<std::mutex> lock(max_threads_mu);
  if (pool_made) {
    return absl::FailedPreconditionError(
        "The synthesis threads are already running; set their number before the first reader.");
  }
  max_threads = threads;
  return absl::OkStatus();
}

TTSStreamReader::TTSStreamReader(std::shared_ptr<tts_internal::ReaderState> state)
    : state_(std::move(state)) {}

TTSStreamReader::~TTSStreamReader() {
  std::shared_ptr<Job> job;
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    State& s = *state_;
    s.finished = true;
    s.changed.notify_all();
    // A remote call still waiting for its service is ended now (it answers no sooner than its
    // deadline otherwise).
    if (s.speech != nullptr) s.speech->Cancel();
    // A synthesis in progress gives up at its next chunk. A step waiting in the text stream, which
    // answers when its producer writes or closes it (maybe never while this reader is dropped), is
    // left to end with its own shares; a queued step ends as soon as it runs.
    s.changed.wait(lock, [&s] { return !s.processing; });
    if (s.in_text_stream) {
      VLOG(1) << "TTSStreamReader::~TTSStreamReader: Leaving the worker to the text stream.";
    }
    job = std::move(s.job);
  }
  // Released outside the lock: dropping the text stream may interrupt an LLM reply.
}

bool TTSStreamReader::HasNext() {
  std::unique_lock<std::mutex> lock(state_->mu);
  State& s = *state_;
  s.changed.wait(
      lock, [&s] { return s.finished || !s.results.empty() || s.processing || s.worker_done; });
  return !s.finished && (!s.results.empty() || s.processing);
}

bool TTSStreamReader::NotifyWhenReady(std::function<void()> ready) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->Readable()) {
      state_->ready_callbacks.Add(std::move(ready));
      return true;
    }
  }
  ready();
  return true;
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
  s.changed.notify_all();
  // Room for the worker's next chunk.
  const bool resume = !s.finished && !s.worker_done && !s.scheduled;
  if (resume) s.scheduled = true;
  lock.unlock();
  if (resume) (void)Schedule(state_);
  return result;
}

}  // namespace velkara::graphs

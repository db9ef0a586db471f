#ifndef VELKARA_LIBRARY_LLM_CLOUD_HTTP_STREAM_READER_H_
#define VELKARA_LIBRARY_LLM_CLOUD_HTTP_STREAM_READER_H_

// The token stream of the remote LLM clients: one POST request sent through libcurl on the
// process's transfer loop (one thread for every transfer, see transfer_loop.h), whose reply body is
// cut into lines that a `ResponseParser` classifies. Text pieces are handed to the consuming thread
// one by one while the transfer goes on; a consumer slower than the service never holds the loop:
// the pieces wait in this reader's queue, which holds at most the reply's text.
//
// Example:
//   absl::StatusOr<std::unique_ptr<HttpStreamReader>> reader = HttpStreamReader::Create(
//       url, body, {"Content-Type: application/json"}, std::make_unique<MyParser>());
//   if (!reader.ok()) return reader.status();  // Failed before the first piece.
//   while ((*reader)->HasNext()) {
//     absl::StatusOr<std::string> piece = (*reader)->Read();
//     if (!piece.ok()) return piece.status();  // Failed later.
//   }
//   nlohmann::json metadata = (*reader)->GetMetadata();  // {"metrics": {...}}
//
// `Start` is the same without the wait, for hosts that keep many requests starting on few threads:
//   HttpStreamReader::Start(url, body, headers, std::make_unique<MyParser>(), {}, {stop},
//                           [](absl::StatusOr<std::unique_ptr<HttpStreamReader>> reader) {
//                             ...  // On the transfer loop: hand it on, never block.
//                           });
//
// The body of a reply whose status is not 200 is read only for an error line, which then decides
// the error; its other lines never reach the consumer. A 200 reply that held non-blank lines of
// which the parser knew none (no text, error, stop or count) fails with Internal quoting the first
// 200 bytes of the first such line, instead of reading as a reply without text.
//
// Thread-safety: one consuming thread at a time calls `HasNext`, `Read` and destroys the reader;
// `GetMetadata` may be called from any thread. Destroying a reader aborts a transfer still running
// and returns once the transfer loop has let go of it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "library/core/ready_callbacks.h"
#include "library/core/stream.h"
#include "library/llm/cloud/json_prefix_scanner.h"
#include "nlohmann/json.hpp"

namespace velkara::library {

// What a response parser makes of one reply line (or of held text completed by later lines).
struct Chunk {
  enum class Kind {
    kError = 0,    // The generation fails with `text` as the message.
    kText = 1,     // `text` is the next piece of generated text.
    kStop = 2,     // The generation is complete; the rest of the delivery is ignored.
    kInvalid = 3,  // Not complete yet: the text is held and the next line appended to it.
    kNoText = 4,   // Nothing to deliver (counts may still be present).
  };

  Kind kind = Kind::kNoText;
  std::string text;
  std::optional<std::int32_t> input_tokens_delta;
  std::optional<std::int32_t> output_tokens_delta;
};

// Classifies reply lines. Implementations hold no state, never block and never throw: `Parse` runs
// inside libcurl's callback on the transfer loop, which every transfer of the process shares.
class ResponseParser {
 public:
  virtual ~ResponseParser() = default;
  virtual Chunk Parse(const std::string& line) const = 0;
};

// libcurl's write function; `reader` is the `HttpStreamReader`.
std::size_t write_callback(void* data, std::size_t size, std::size_t count, void* reader);

class HttpStreamReader : public InputStream<std::string> {
 public:
  // Limits of one transfer.
  struct Options {
    // Time allowed to connect (including name resolution and the TLS handshake).
    absl::Duration connect_timeout = absl::Seconds(10);
    // The transfer fails when no byte arrives for this long (whole seconds, at least one).
    absl::Duration idle_timeout = absl::Seconds(60);
    // Most bytes of one reply line, or of lines held while a JSON value is incomplete.
    std::size_t max_line_bytes = 1 << 20;
  };

  // Receives the outcome of a start, once.
  using Started = absl::AnyInvocable<void(absl::StatusOr<std::unique_ptr<HttpStreamReader>>) &&>;

  // Hands the transfer to the transfer loop and returns at once. Once the first text piece, the end
  // of the reply or an error is known, `started` gets the error known by then (what is left of the
  // transfer is aborted) or else the reader, possibly over a reply without text. It runs on the
  // transfer loop thread, or on the calling thread before `Start` returns when the transfer could
  // not be handed over; it must return quickly, never block, and never destroy the reader it is
  // given while still on the loop thread (a reader whose transfer runs waits for the loop to let
  // go of it). A stop requested on any of `stops` before then gives `started` Cancelled at once,
  // on the stopping thread, and the transfer is aborted and cleaned up on the loop; once the reader
  // is handed over, `stops` no longer matter. A null `response_parser` stops the process.
  static void Start(const std::string& url, const std::string& body,
                    const std::vector<std::string>& headers,
                    std::unique_ptr<ResponseParser> response_parser, const Options& options,
                    std::vector<std::stop_token> stops, Started started);

  // `Start` that waits for the outcome and returns it.
  static absl::StatusOr<std::unique_ptr<HttpStreamReader>> Create(
      const std::string& url, const std::string& body, const std::vector<std::string>& headers,
      std::unique_ptr<ResponseParser> response_parser, const Options& options,
      std::stop_token stop = {});
  static absl::StatusOr<std::unique_ptr<HttpStreamReader>> Create(
      const std::string& url, const std::string& body, const std::vector<std::string>& headers,
      std::unique_ptr<ResponseParser> response_parser);

  HttpStreamReader(const HttpStreamReader&) = delete;
  HttpStreamReader& operator=(const HttpStreamReader&) = delete;
  ~HttpStreamReader() override;

  // True while a piece or an error is there to be read; blocks until that is known.
  bool HasNext() override;

  // Runs `ready` once a piece, the end or an error is there, on the transfer loop's thread when it
  // is not yet.
  bool NotifyWhenReady(std::function<void()> ready) override;

  // The next piece, the generation's error, or Internal "Stream is empty!" after the end. Pieces
  // still queued when an error is known are never returned.
  absl::StatusOr<std::string> Read() override;

  // {"metrics": {"num_prompt_tokens", "num_generated_tokens", "first_token_latency_ms",
  // "e2e_generation_latency_ms"}}, with the values reached so far.
  nlohmann::json GetMetadata() const override;

 private:
  friend std::size_t write_callback(void*, std::size_t, std::size_t, void*);

  HttpStreamReader(const std::string& url, const std::string& body,
                   const std::vector<std::string>& headers,
                   std::unique_ptr<ResponseParser> response_parser, const Options& options);

  // Cancels a start still waiting for its outcome; runs on a thread that asked one of the start's
  // stop tokens to stop.
  struct StopStart {
    HttpStreamReader* reader;
    void operator()() const { reader->CancelStart(); }
  };
  // The outcome owed to the caller of `Start`, taken once.
  struct PendingStart {
    Started started;
    absl::Status status;
  };

  // Takes the start's outcome if it is still owed and now known. An error leaves the reader to the
  // transfer loop, which destroys it once the transfer (aborted here) has ended.
  std::optional<PendingStart> TakeStartLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Hands a taken outcome over; without `mutex_`. After handing over the reader, `this` belongs to
  // the receiver.
  void FinishStart(std::optional<PendingStart> start);
  void CancelStart();
  // Prepares the transfer and hands it to the transfer loop.
  absl::Status SendRequest() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // What the transfer's end leaves to do once `mutex_` is released: a start outcome to hand over,
  // and whether the reader is the loop's to destroy.
  struct TransferEnd {
    std::optional<PendingStart> start;
    bool orphaned;
  };
  // The transfer's end, on the transfer loop: `code` is its CURLcode when `finished`; an unfinished
  // transfer was aborted.
  TransferEnd OnTransferEnd(int code, bool finished);
  static void AfterTransferEnd(HttpStreamReader* reader, TransferEnd end);
  // Handles one delivery of reply bytes; false aborts the transfer.
  bool OnReplyBytes(std::string_view bytes);
  Chunk ProcessChunk(const std::string& line) const;
  // Remembers whether the reply has shown a known line, or the first unknown one.
  void NoteRecognition(const Chunk& chunk);
  void ReportMetrics(const Chunk& chunk);
  void SaveToken(const std::string& token);
  void SetError(const std::string& message);
  void StopStream();
  // Makes the transfer stop at its next chance.
  void Abort();
  absl::Duration SinceStart() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  mutable std::mutex mutex_;
  std::condition_variable condition_;
  // Readers waiting without a thread, woken with `condition_`.
  ReadyCallbacks ready_callbacks_ ABSL_GUARDED_BY(mutex_);
  absl::Status status_ ABSL_GUARDED_BY(mutex_);
  bool done_ ABSL_GUARDED_BY(mutex_) = false;
  // The consumer has been given the end or the error; consuming thread only.
  bool closed_ = false;
  // The caller of `Start` still waits for the outcome, which `on_started_` receives.
  bool start_pending_ ABSL_GUARDED_BY(mutex_) = false;
  Started on_started_ ABSL_GUARDED_BY(mutex_);
  // The start ended without handing the reader out: the transfer loop destroys it at the
  // transfer's end (or the caller of `Start`, when the transfer was never handed over).
  bool orphaned_ ABSL_GUARDED_BY(mutex_) = false;
  // One per stop token of the start; set before the transfer is handed over and cleared before
  // the reader is (or by the destructor), never under `mutex_`, which the callbacks take.
  std::list<std::stop_callback<StopStart>> stop_callbacks_;
  std::deque<std::string> tokens_ ABSL_GUARDED_BY(mutex_);
  // The transfer on the loop, once handed to it, and whether the loop has let go of it.
  std::optional<std::uint64_t> transfer_id_ ABSL_GUARDED_BY(mutex_);
  bool transfer_ended_ ABSL_GUARDED_BY(mutex_) = false;
  const std::string url_;
  // libcurl reads the body in place, so it lives until the transfer has ended.
  const std::string body_;
  const std::vector<std::string> headers_;
  const std::unique_ptr<ResponseParser> response_parser_;
  const Options options_;
  // Measured on the monotonic clock.
  std::chrono::steady_clock::time_point start_time_ ABSL_GUARDED_BY(mutex_);
  std::int64_t prompt_tokens_ ABSL_GUARDED_BY(mutex_) = 0;
  std::int64_t generated_tokens_ ABSL_GUARDED_BY(mutex_) = 0;
  absl::Duration first_token_latency_ ABSL_GUARDED_BY(mutex_) = absl::ZeroDuration();
  absl::Duration generation_latency_ ABSL_GUARDED_BY(mutex_) = absl::ZeroDuration();

  // Reply text not yet classified; transfer loop only.
  std::string partial_line_;
  // Whether `partial_line_` is held text that the parser found incomplete, and the syntax of that
  // text so far; transfer loop only.
  bool holding_ = false;
  JsonPrefixScanner held_scanner_;
  // The transfer's easy handle, its header list and error buffer, which live until the reader is
  // destroyed; the reply's status code once the body begins (transfer loop only).
  void* easy_handle_ = nullptr;
  void* header_list_ = nullptr;
  std::vector<char> error_buffer_;
  std::optional<long> reply_code_;
  // Whether a line of the reply was one the parser knows (text, error, stop, or counts), and else
  // the start of the first line it did not know; transfer loop only.
  bool recognised_ = false;
  std::optional<std::string> first_unrecognised_;
  // Set by `Abort`; the transfer stops at its next chance.
  std::atomic<bool> aborting_{false};
};
}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_LLM_CLOUD_HTTP_STREAM_READER_H_

#include "library/llm/cloud/http_stream_reader.h"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "library/common/await_callback.h"
#include "library/common/logging.h"
#include "library/llm/cloud/transfer_loop.h"

namespace velkara::library {
namespace {

// libcurl's process-wide set-up, done once before the first transfer.
absl::Status EnsureCurlInitialized() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    return absl::InternalError(
        absl::StrCat("Failed to initialize libcurl: ", curl_easy_strerror(code)));
  }
  return absl::OkStatus();
}

// Most bytes of an unrecognised reply line quoted in an error message.
constexpr std::size_t kMaxQuotedLineBytes = 200;

bool IsJsonWhitespace(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

absl::Duration Since(std::chrono::steady_clock::time_point start) {
  return absl::FromChrono(std::chrono::steady_clock::now() - start);
}

}  // namespace

std::size_t write_callback(void* data, std::size_t size, std::size_t count, void* reader) {
  const std::size_t total = size * count;
  bool go_on = static_cast<HttpStreamReader*>(reader)->OnReplyBytes(
      std::string_view(static_cast<const char*>(data), total));
  // Any other value than `total` makes libcurl abort the transfer.
  return go_on ? total : 0;
}

absl::StatusOr<std::unique_ptr<HttpStreamReader>> HttpStreamReader::Create(
    const std::string& url, const std::string& body, const std::vector<std::string>& headers,
    std::unique_ptr<ResponseParser> response_parser) {
  return Create(url, body, headers, std::move(response_parser), Options());
}

absl::StatusOr<std::unique_ptr<HttpStreamReader>> HttpStreamReader::Create(
    const std::string& url, const std::string& body, const std::vector<std::string>& headers,
    std::unique_ptr<ResponseParser> response_parser, const Options& options, std::stop_token stop) {
  return AwaitCallback<absl::StatusOr<std::unique_ptr<HttpStreamReader>>>([&](Started started) {
    Start(url, body, headers, std::move(response_parser), options, {std::move(stop)},
          std::move(started));
  });
}

void HttpStreamReader::Start(const std::string& url, const std::string& body,
                             const std::vector<std::string>& headers,
                             std::unique_ptr<ResponseParser> response_parser,
                             const Options& options, std::vector<std::stop_token> stops,
                             Started started) {
  std::unique_ptr<HttpStreamReader> reader(
      new HttpStreamReader(url, body, headers, std::move(response_parser), options));
  if (absl::Status initialized = EnsureCurlInitialized(); !initialized.ok()) {
    std::move(started)(initialized);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(reader->mutex_);
    reader->on_started_ = std::move(started);
    reader->start_pending_ = true;
    reader->start_time_ = std::chrono::steady_clock::now();
  }
  // A service that holds back its first piece (or trickles it byte by byte) must not hold the
  // caller: a stop answers at once. A stop requested already answers here, before the transfer.
  for (std::stop_token& stop : stops) {
    if (stop.stop_possible())
      reader->stop_callbacks_.emplace_back(std::move(stop), StopStart{reader.get()});
  }
  std::optional<PendingStart> failed;
  {
    std::lock_guard<std::mutex> lock(reader->mutex_);
    if (!reader->start_pending_) return;  // Stopped before the transfer was handed over.
    if (absl::Status sent = reader->SendRequest(); !sent.ok()) {
      reader->status_ = std::move(sent);
      reader->done_ = true;
      failed = reader->TakeStartLocked();
    }
  }
  if (failed.has_value()) {
    reader.reset();
    std::move(failed->started)(std::move(failed->status));
    return;
  }
  // From here the start owns the reader: it is handed to `started`, or destroyed on the loop at the
  // transfer's end. The loop may have done either already.
  reader.release();
}

std::optional<HttpStreamReader::PendingStart> HttpStreamReader::TakeStartLocked() {
  if (!start_pending_ || (tokens_.empty() && !done_ && status_.ok())) return std::nullopt;
  start_pending_ = false;
  if (!status_.ok()) {
    orphaned_ = true;
    aborting_.store(true);
    if (transfer_id_.has_value() && !transfer_ended_) TransferLoop::Default().Cancel(*transfer_id_);
  }
  return PendingStart{std::move(on_started_), status_};
}

void HttpStreamReader::FinishStart(std::optional<PendingStart> start) {
  if (!start.has_value()) return;
  if (!start->status.ok()) {
    std::move(start->started)(std::move(start->status));
    return;
  }
  // A stop no longer concerns a reader handed out; a callback running now finds the start taken.
  stop_callbacks_.clear();
  std::move(start->started)(std::unique_ptr<HttpStreamReader>(this));
}

void HttpStreamReader::CancelStart() {
  Started started;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!start_pending_) return;
    start_pending_ = false;
    orphaned_ = true;
    aborting_.store(true);
    if (status_.ok()) {
      status_ = absl::CancelledError("Request cancelled before the first piece of the reply.");
      generation_latency_ = SinceStart();
    }
    if (transfer_id_.has_value() && !transfer_ended_) TransferLoop::Default().Cancel(*transfer_id_);
    started = std::move(on_started_);
  }
  std::move(started)(
      absl::CancelledError("Request cancelled before the first piece of the reply."));
}

HttpStreamReader::HttpStreamReader(const std::string& url, const std::string& body,
                                   const std::vector<std::string>& headers,
                                   std::unique_ptr<ResponseParser> response_parser,
                                   const Options& options)
    : url_(url),
      body_(body),
      headers_(headers),
      response_parser_(CHECK_NOTNULL(std::move(response_parser))),
      options_(options) {
  VLOG(1) << "HttpStreamReader: Successfully created stream reader.";
}

HttpStreamReader::~HttpStreamReader() {
  // Waits for a stop callback running on another thread, which takes `mutex_`.
  stop_callbacks_.clear();
  Abort();
  {
    // The loop calls back into this reader until it has let go of the transfer.
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return !transfer_id_.has_value() || transfer_ended_; });
  }
  if (easy_handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(easy_handle_));
  curl_slist_free_all(static_cast<curl_slist*>(header_list_));
}

void HttpStreamReader::Abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborting_.store(true);
  if (transfer_id_.has_value() && !transfer_ended_) TransferLoop::Default().Cancel(*transfer_id_);
}

absl::Status HttpStreamReader::SendRequest() {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return absl::UnknownError("Failed to initialize CURL.");
  easy_handle_ = curl;
  curl_slist* header_list = nullptr;
  for (const std::string& header : headers_)
    header_list = curl_slist_append(header_list, header.c_str());
  header_list_ = header_list;
  error_buffer_.assign(CURL_ERROR_SIZE, '\0');
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_callback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer_.data());
  // Time limits, so that a stalled service cannot hold the consumer forever, and no signals, which
  // are process-wide and unsafe from a thread of a library.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(
                       1, absl::ToInt64Milliseconds(options_.connect_timeout))));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(
      curl, CURLOPT_LOW_SPEED_TIME,
      static_cast<long>(std::max<std::int64_t>(1, absl::ToInt64Seconds(options_.idle_timeout))));

  // The loop may call back before `Add` returns; those callbacks wait for `mutex_`, held here.
  absl::StatusOr<TransferLoop::TransferId> id =
      TransferLoop::Default().Add(curl, [reader = this](int code, bool finished) {
        // Once the transfer has ended, a reader handed out may be destroyed by its owner at any
        // moment: what follows touches it only when the loop still owns it.
        AfterTransferEnd(reader, reader->OnTransferEnd(code, finished));
      });
  if (!id.ok()) return id.status();
  transfer_id_ = *id;
  return absl::OkStatus();
}

HttpStreamReader::TransferEnd HttpStreamReader::OnTransferEnd(int code, bool finished) {
  const auto result = static_cast<CURLcode>(code);
  absl::Status status;
  long response_code = 0;
  if (!finished || aborting_.load()) {
    status = absl::CancelledError("The transfer was aborted.");
  } else if (result != CURLE_OK) {
    status = error_buffer_[0] == '\0'
                 ? absl::InternalError(absl::StrCat("CURL error: ", curl_easy_strerror(result)))
                 : absl::InternalError(absl::StrCat("CURL error: ", curl_easy_strerror(result),
                                                    ", details: ", error_buffer_.data()));
  } else if (curl_easy_getinfo(static_cast<CURL*>(easy_handle_), CURLINFO_RESPONSE_CODE,
                               &response_code);
             response_code != 200) {
    status = absl::InternalError(absl::StrCat("CURL request failed with code: ", response_code));
  } else if (!IsJsonWhitespace(partial_line_)) {
    status = absl::InternalError("Reply ended inside an incomplete line.");
  } else if (!recognised_ && first_unrecognised_.has_value()) {
    // A service speaking another format (or the other endpoint's) must not look like a reply
    // without text.
    status = absl::InternalError(absl::StrCat(
        "Reply held no line in the expected format; the first line was: ", *first_unrecognised_));
  }
  // Readers waiting without a thread learn of the end too. Run last, once the lock is released;
  // they belong to a reader already handed out, which nothing here touches after that.
  ReadyCallbacks::Batch ready;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!status.ok() && status_.ok()) status_ = std::move(status);
  done_ = true;
  transfer_ended_ = true;
  condition_.notify_all();
  ready_callbacks_.MoveTo(ready);
  return {TakeStartLocked(), orphaned_};
}

void HttpStreamReader::AfterTransferEnd(HttpStreamReader* reader, TransferEnd end) {
  const bool orphaned = end.orphaned;
  if (end.start.has_value()) reader->FinishStart(std::move(end.start));
  // Nobody else holds a reader whose start ended without it, and the loop has let go of it.
  if (orphaned) delete reader;
}

bool HttpStreamReader::OnReplyBytes(std::string_view bytes) {
  if (aborting_.load()) return false;
  // The status is known before the first byte of the body: the body of a failed reply is read only
  // for its error line, and never reaches the consumer as text.
  if (!reply_code_.has_value()) {
    long code = 0;
    curl_easy_getinfo(static_cast<CURL*>(easy_handle_), CURLINFO_RESPONSE_CODE, &code);
    reply_code_ = code;
  }
  const bool succeeded = *reply_code_ == 200;
  while (!bytes.empty()) {
    // A start that failed on an earlier line wants no more of the reply.
    if (aborting_.load()) return false;
    std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);

    partial_line_.append(line);
    if (partial_line_.size() > options_.max_line_bytes) {
      SetError(absl::StrCat("Reply line is longer than ", options_.max_line_bytes, " bytes."));
      partial_line_.clear();
      return false;
    }
    // Held text is parsed again only once it can be a complete value, so that a value spread over
    // many lines (or deliveries) costs time in proportion to its length.
    if (holding_) {
      held_scanner_.Append(line);
      if (held_scanner_.verdict() == JsonPrefixScanner::Verdict::kIncomplete) continue;
    }
    Chunk chunk = ProcessChunk(partial_line_);
    if (chunk.kind == Chunk::Kind::kInvalid) {
      if (!holding_) {
        holding_ = true;
        held_scanner_.Reset();
        held_scanner_.Append(partial_line_);
      }
      continue;
    }
    holding_ = false;
    if (!succeeded) {
      if (chunk.kind == Chunk::Kind::kError) SetError(chunk.text);
      partial_line_.clear();
      continue;
    }
    ReportMetrics(chunk);
    NoteRecognition(chunk);
    switch (chunk.kind) {
      case Chunk::Kind::kError:
        SetError(chunk.text);
        partial_line_.clear();
        break;
      case Chunk::Kind::kText:
        SaveToken(chunk.text);
        partial_line_.clear();
        break;
      case Chunk::Kind::kStop:
        StopStream();
        partial_line_.clear();
        return true;
      case Chunk::Kind::kInvalid:
        break;
      case Chunk::Kind::kNoText:
        partial_line_.clear();
        break;
    }
  }
  return true;
}

void HttpStreamReader::NoteRecognition(const Chunk& chunk) {
  if (chunk.kind != Chunk::Kind::kNoText || chunk.input_tokens_delta.has_value() ||
      chunk.output_tokens_delta.has_value()) {
    recognised_ = true;
  } else if (!first_unrecognised_.has_value()) {
    // Cut before a character rather than inside one.
    std::size_t length = std::min(partial_line_.size(), kMaxQuotedLineBytes);
    if (length < partial_line_.size()) {
      while (length > 0 && (static_cast<unsigned char>(partial_line_[length]) & 0xC0) == 0x80) {
        --length;
      }
    }
    first_unrecognised_ = partial_line_.substr(0, length);
  }
}

Chunk HttpStreamReader::ProcessChunk(const std::string& line) const {
  return response_parser_->Parse(line);
}

void HttpStreamReader::ReportMetrics(const Chunk& chunk) {
  if (!chunk.input_tokens_delta.has_value() && !chunk.output_tokens_delta.has_value()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (chunk.input_tokens_delta.has_value()) prompt_tokens_ += *chunk.input_tokens_delta;
  if (chunk.output_tokens_delta.has_value()) generated_tokens_ += *chunk.output_tokens_delta;
}

absl::Duration HttpStreamReader::SinceStart() const { return Since(start_time_); }

void HttpStreamReader::SaveToken(const std::string& token) {
  ReadyCallbacks::Batch ready;  // Run last, without the lock.
  std::optional<PendingStart> start;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tokens_.push_back(token);
    const absl::Duration now = SinceStart();
    if (first_token_latency_ == absl::ZeroDuration()) first_token_latency_ = now;
    generation_latency_ = now;
    condition_.notify_all();
    ready_callbacks_.MoveTo(ready);
    start = TakeStartLocked();
  }
  FinishStart(std::move(start));
}

void HttpStreamReader::SetError(const std::string& message) {
  ReadyCallbacks::Batch ready;  // Run last, without the lock.
  std::optional<PendingStart> start;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = absl::InternalError(message);
    generation_latency_ = SinceStart();
    condition_.notify_all();
    ready_callbacks_.MoveTo(ready);
    start = TakeStartLocked();
  }
  FinishStart(std::move(start));
}

void HttpStreamReader::StopStream() {
  ReadyCallbacks::Batch ready;  // Run last, without the lock.
  std::optional<PendingStart> start;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    generation_latency_ = SinceStart();
    condition_.notify_all();
    ready_callbacks_.MoveTo(ready);
    start = TakeStartLocked();
  }
  FinishStart(std::move(start));
}

bool HttpStreamReader::HasNext() {
  if (closed_) {
    VLOG(2) << "HttpStreamReader::HasNext: Stream is closed.";
    return false;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  VLOG(2) << "HttpStreamReader::HasNext: Reading next chunk from stream.";
  condition_.wait(lock, [this] { return !tokens_.empty() || done_ || !status_.ok(); });
  VLOG(1) << "HttpStreamReader::HasNext: Finished reading chunk from stream.";
  return !status_.ok() || !tokens_.empty();
}

bool HttpStreamReader::NotifyWhenReady(std::function<void()> ready) {
  if (!closed_) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tokens_.empty() && !done_ && status_.ok()) {
      ready_callbacks_.Add(std::move(ready));
      return true;
    }
  }
  ready();
  return true;
}

absl::StatusOr<std::string> HttpStreamReader::Read() {
  if (closed_) {
    VLOG(2) << "HttpStreamReader::Read: Stream is already closed.";
    return absl::InternalError("Stream is empty!");
  }
  std::unique_lock<std::mutex> lock(mutex_);
  VLOG(2) << "HttpStreamReader::Read: Reading next chunk from stream.";
  while (true) {
    if (!status_.ok()) {
      closed_ = true;
      return status_;
    }
    if (!tokens_.empty()) {
      std::string token = std::move(tokens_.front());
      tokens_.pop_front();
      VLOG(1) << "HttpStreamReader::Read: Returning chunk: " << token << ".";
      return token;
    }
    if (done_) {
      VLOG(2) << "HttpStreamReader::Read: Stream is empty and reading is done.";
      closed_ = true;
      return absl::InternalError("Stream is empty!");
    }
    condition_.wait(lock);
  }
}

nlohmann::json HttpStreamReader::GetMetadata() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts are increments sent by the service; readers take the totals as unsigned, so a negative
  // total (a service sending negative increments) is reported as 0.
  auto count = [](std::int64_t total) { return std::max<std::int64_t>(0, total); };
  return {{"metrics",
           {{"num_prompt_tokens", count(prompt_tokens_)},
            {"num_generated_tokens", count(generated_tokens_)},
            {"first_token_latency_ms", absl::ToInt64Milliseconds(first_token_latency_)},
            {"e2e_generation_latency_ms", absl::ToInt64Milliseconds(generation_latency_)}}}};
}

}  // namespace velkara::library

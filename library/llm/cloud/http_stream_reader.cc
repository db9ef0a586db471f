#include "library/llm/cloud/http_stream_reader.h"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "library/common/logging.h"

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

std::mutex& ThreadStarterMutex() {
  static std::mutex mutex;
  return mutex;
}

http_stream_reader_internal::ThreadStarter& ThreadStarterSlot() {
  static http_stream_reader_internal::ThreadStarter starter;
  return starter;
}

std::thread StartThread(std::function<void()> body) {
  http_stream_reader_internal::ThreadStarter starter;
  {
    std::lock_guard<std::mutex> lock(ThreadStarterMutex());
    starter = ThreadStarterSlot();
  }
  if (starter) return starter(std::move(body));
  return std::thread(std::move(body));
}

// How long libcurl may wait between checks of the abort flag when nothing happens; the destructor
// also wakes the wait, so this only bounds a missed wake-up.
constexpr int kPollIntervalMs = 1000;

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

namespace http_stream_reader_internal {

void SetThreadStarterForTesting(ThreadStarter starter) {
  std::lock_guard<std::mutex> lock(ThreadStarterMutex());
  ThreadStarterSlot() = std::move(starter);
}

}  // namespace http_stream_reader_internal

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
  std::unique_ptr<HttpStreamReader> reader(
      new HttpStreamReader(url, body, headers, std::move(response_parser), options));
  if (absl::Status initialized = EnsureCurlInitialized(); !initialized.ok()) return initialized;
  if (absl::Status started = reader->StartStream(); !started.ok()) return started;
  {
    // A service that holds back its first piece (or trickles it byte by byte) must not hold the
    // caller: a stop wakes the wait below. The callback is gone before the reader is handed out.
    std::stop_callback on_stop(stop, [reader = reader.get()] {
      reader->Abort(absl::CancelledError("Request cancelled before the first piece of the reply."));
    });
    if (reader->HasNext()) {
      absl::Status status;
      {
        std::lock_guard<std::mutex> lock(reader->mutex_);
        status = reader->status_;
      }
      // Destroying the reader aborts what is left of the transfer.
      if (!status.ok()) return status;
    }
  }
  // A stop that came after the first piece but before the callback was removed may have aborted
  // the transfer; the caller asked to stop either way.
  if (stop.stop_requested()) {
    return absl::CancelledError("Request cancelled before the first piece of the reply.");
  }
  return reader;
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
  Abort(absl::OkStatus());
  if (transfer_thread_.joinable()) transfer_thread_.join();
}

void HttpStreamReader::Abort(absl::Status status) {
  std::lock_guard<std::mutex> lock(mutex_);
  aborting_.store(true);
  if (multi_handle_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_handle_));
  if (!status.ok() && status_.ok()) {
    status_ = std::move(status);
    generation_latency_ = SinceStart();
    condition_.notify_all();
  }
}

absl::Status HttpStreamReader::StartStream() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return absl::OkStatus();
  started_ = true;
  start_time_ = std::chrono::steady_clock::now();
  try {
    transfer_thread_ = StartThread([this] {
      absl::Status result = SendRequest();
      std::lock_guard<std::mutex> lock(mutex_);
      if (!result.ok() && status_.ok()) status_ = std::move(result);
      done_ = true;
      condition_.notify_all();
    });
  } catch (const std::system_error& error) {
    status_ =
        absl::InternalError(absl::StrCat("Failed to start the transfer thread: ", error.what()));
    done_ = true;
    return status_;
  }
  return absl::OkStatus();
}

absl::Status HttpStreamReader::SendRequest() {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return absl::UnknownError("Failed to initialize CURL.");
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    curl_easy_cleanup(curl);
    return absl::UnknownError("Failed to initialize CURL.");
  }

  curl_slist* header_list = nullptr;
  for (const std::string& header : headers_)
    header_list = curl_slist_append(header_list, header.c_str());
  char error_buffer[CURL_ERROR_SIZE];
  error_buffer[0] = '\0';
  easy_handle_ = curl;
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_callback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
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

  // The multi interface runs the same transfer as curl_easy_perform, with a wait that the
  // destructor can wake, so that destroying the reader ends the transfer at once.
  curl_multi_add_handle(multi, curl);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    multi_handle_ = multi;
  }
  absl::Status multi_status;
  int running = 1;
  while (running > 0 && !aborting_.load()) {
    CURLMcode code = curl_multi_perform(multi, &running);
    if (code == CURLM_OK && running > 0)
      code = curl_multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr);
    if (code != CURLM_OK) {
      multi_status = absl::InternalError(absl::StrCat("CURL error: ", curl_multi_strerror(code)));
      break;
    }
  }
  CURLcode result = CURLE_OK;
  bool finished = false;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
      result = message->data.result;
      finished = true;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    multi_handle_ = nullptr;
  }

  absl::Status status;
  long response_code = 0;
  if (!multi_status.ok()) {
    status = std::move(multi_status);
  } else if (!finished) {
    status = absl::CancelledError("The transfer was aborted.");
  } else if (result != CURLE_OK) {
    status = error_buffer[0] == '\0'
                 ? absl::InternalError(absl::StrCat("CURL error: ", curl_easy_strerror(result)))
                 : absl::InternalError(absl::StrCat("CURL error: ", curl_easy_strerror(result),
                                                    ", details: ", error_buffer));
  } else if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response_code);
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

  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(curl);
  curl_slist_free_all(header_list);
  return status;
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
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_.push_back(token);
  const absl::Duration now = SinceStart();
  if (first_token_latency_ == absl::ZeroDuration()) first_token_latency_ = now;
  generation_latency_ = now;
  condition_.notify_all();
}

void HttpStreamReader::SetError(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = absl::InternalError(message);
  generation_latency_ = SinceStart();
  condition_.notify_all();
}

void HttpStreamReader::StopStream() {
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  generation_latency_ = SinceStart();
  condition_.notify_all();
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

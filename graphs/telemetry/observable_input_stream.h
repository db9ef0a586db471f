#ifndef VELKARA_GRAPHS_TELEMETRY_OBSERVABLE_INPUT_STREAM_H_
#define VELKARA_GRAPHS_TELEMETRY_OBSERVABLE_INPUT_STREAM_H_

// `ObservableInputStream<T>` passes another input stream through unchanged, marks the stream's
// life on an optional span (events "1. Start", "2. FirstItem", "3. LastItem", then the span ends)
// and calls an end-of-stream callback exactly once. A callback that takes the items handed out gets
// them; only then does the stream keep a copy of each item, and only until the end is reported. A
// callback without arguments (or none) keeps nothing, so a stream that runs for days stays small.
// The end is reported by `HasNext` returning false, by `Read` returning an error, or by a direct
// call to `NotifyEndOfStreamIfNotNotified`; destroying the stream reports nothing.
//
// Example:
//   auto observed = std::make_shared<ObservableInputStream<std::string>>(
//       tokens, [](const std::vector<std::string>& items) { Record(items); }, /*span=*/nullptr);
//   while (observed->HasNext()) Consume(observed->Read());  // Record runs once, at the end.
//
// Thread-safety: every method is thread-safe as far as the passed-through stream is; the end is
// reported once even when `HasNext`, `Read` and a direct call race. The callback runs outside the
// stream's lock, on the thread that reports the end.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "glog/logging.h"
#include "library/core/stream.h"
#include "library/telemetry/api/trace.h"

namespace velkara::graphs::telemetry {

template <typename T>
class ObservableInputStream : public InputStream<T> {
 public:
  using EndOfStreamCallback = std::function<void(const std::vector<T>&)>;
  using EndOfStreamAction = std::function<void()>;

  // A null `stream` stops the process. `on_end_of_stream` and `span` may be empty.
  ObservableInputStream(std::shared_ptr<InputStream<T>> stream,
                        EndOfStreamCallback on_end_of_stream,
                        std::shared_ptr<opentelemetry::trace::Span> span)
      : ObservableInputStream(std::move(stream), std::move(on_end_of_stream), EndOfStreamAction(),
                              std::move(span)) {}
  // The same with a callback that does not look at the items: none is kept.
  ObservableInputStream(std::shared_ptr<InputStream<T>> stream, EndOfStreamAction on_end_of_stream,
                        std::shared_ptr<opentelemetry::trace::Span> span)
      : ObservableInputStream(std::move(stream), EndOfStreamCallback(), std::move(on_end_of_stream),
                              std::move(span)) {}
  ObservableInputStream(std::shared_ptr<InputStream<T>> stream, std::nullptr_t,
                        std::shared_ptr<opentelemetry::trace::Span> span)
      : ObservableInputStream(std::move(stream), EndOfStreamAction(), std::move(span)) {}
  ObservableInputStream(const ObservableInputStream&) = delete;
  ObservableInputStream& operator=(const ObservableInputStream&) = delete;
  ~ObservableInputStream() override = default;

  bool HasNext() override {
    if (stream_->HasNext()) return true;
    NotifyEndOfStreamIfNotNotified();
    return false;
  }

  absl::StatusOr<T> Read() override {
    absl::StatusOr<T> result = stream_->Read();
    if (!result.ok()) {
      NotifyEndOfStreamIfNotNotified();
      return result;
    }
    if (span_ != nullptr && !first_item_seen_.exchange(true)) span_->AddEvent("2. FirstItem");
    if (on_end_of_stream_) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Items read after the end was reported reach no callback.
      if (!items_taken_) items_.push_back(*result);
    }
    return result;
  }

  bool NotifyWhenReady(std::function<void()> ready) override {
    return stream_->NotifyWhenReady(std::move(ready));
  }

  // The passed-through stream's metadata is deliberately not forwarded.
  nlohmann::json GetMetadata() const override { return InputStream<T>::GetMetadata(); }

  // Reports the end of the stream: "3. LastItem" and the end of the span, then the callback with
  // the items handed out so far. Only the first call does anything.
  void NotifyEndOfStreamIfNotNotified() {
    if (notified_.exchange(true)) return;
    if (span_ != nullptr) {
      span_->AddEvent("3. LastItem");
      span_->End();
    }
    if (on_end_action_) on_end_action_();
    if (!on_end_of_stream_) return;
    std::vector<T> items;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items.swap(items_);
      items_taken_ = true;
    }
    on_end_of_stream_(items);
  }

 private:
  ObservableInputStream(std::shared_ptr<InputStream<T>> stream,
                        EndOfStreamCallback on_end_of_stream, EndOfStreamAction on_end_action,
                        std::shared_ptr<opentelemetry::trace::Span> span)
      : stream_(CHECK_NOTNULL(std::move(stream))),
        on_end_of_stream_(std::move(on_end_of_stream)),
        on_end_action_(std::move(on_end_action)),
        span_(std::move(span)) {
    if (span_ != nullptr) span_->AddEvent("1. Start");
  }

  const std::shared_ptr<InputStream<T>> stream_;
  std::mutex mutex_;
  // Kept only for `on_end_of_stream_`, and handed to it at the end.
  std::vector<T> items_ ABSL_GUARDED_BY(mutex_);
  bool items_taken_ ABSL_GUARDED_BY(mutex_) = false;
  std::atomic<bool> first_item_seen_{false};
  std::atomic<bool> notified_{false};
  const EndOfStreamCallback on_end_of_stream_;
  const EndOfStreamAction on_end_action_;
  const std::shared_ptr<opentelemetry::trace::Span> span_;
};

}  // namespace velkara::graphs::telemetry

#endif  // VELKARA_GRAPHS_TELEMETRY_OBSERVABLE_INPUT_STREAM_H_

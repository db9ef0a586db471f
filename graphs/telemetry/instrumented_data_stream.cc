/*
 * Wraps data values so that one callback learns all their texts once each is complete. Each call
 * shares one `Collection` between the loop, which handles plain values, and the end-of-stream
 * handlers of the wrapped streams. Those handlers keep the collection alive through their captured
 * pointer until the last stream ends. Stream values are cloned, and the clone's stream is wrapped
 * in an `ObservableInputStream`, which calls the handler with the items it read.
 */
#include "graphs/telemetry/instrumented_data_stream.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "glog/logging.h"
#include "graphs/schema/data_stream.h"
#include "graphs/telemetry/graph_tracer.h"
#include "graphs/telemetry/observable_input_stream.h"

namespace velkara::graphs::telemetry {
namespace {

// What one registration shares between its stream observers: the texts collected so far and the
// count of values whose text is complete.
struct Collection {
  Collection(size_t n, CompletionCallback cb) : count(n), callback(std::move(cb)) {}

  std::mutex mutex;
  std::vector<std::string> texts ABSL_GUARDED_BY(mutex);
  std::atomic<size_t> completed{0};
  const size_t count;
  const CompletionCallback callback;

  void Append(std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    texts.push_back(std::move(text));
  }

  // Runs once per value whose text is complete; the last one calls the callback, outside the lock.
  // No text is added after the last completion, so the views stay valid for the call.
  void CompleteOne() {
    // `fetch_add` returns the old count, so exactly one call sees the total. With three values the
    // calls see 0, 1 and 2, and only the third, where 2 + 1 equals 3, goes on. With zero values no
    // call is made, so the callback never runs.
    if (completed.fetch_add(1) + 1 != count) return;
    std::vector<std::string_view> views;
    {
      std::lock_guard<std::mutex> lock(mutex);
      views.assign(texts.begin(), texts.end());
    }
    if (callback) callback(views);
  }
};

std::string ItemText(const std::string& item) { return item; }
std::string ItemText(const std::shared_ptr<BaseData>& item) {
  // A null item of a data-value stream becomes an empty text rather than being dereferenced.
  return item == nullptr ? std::string() : item->ToString();
}

}  // namespace

template <typename T>
std::vector<std::shared_ptr<BaseData>> RegisterCompletionCallbackForData(
    const std::vector<std::shared_ptr<BaseData>>& data, CompletionCallback callback,
    const std::shared_ptr<opentelemetry::trace::Span>& span) {
  auto collection = std::make_shared<Collection>(data.size(), std::move(callback));
  std::shared_ptr<opentelemetry::trace::Tracer> tracer = telemetry::GraphTracer();
  std::vector<std::shared_ptr<BaseData>> result;
  result.reserve(data.size());
  for (const std::shared_ptr<BaseData>& value : data) {
    CHECK(value != nullptr) << "BaseData pointer cannot be null";
    // Only a stream of exactly this element type is observed. Any other value, including a stream
    // of the other element type, takes the plain path and is passed on unchanged.
    const auto* stream_value = dynamic_cast<const DataStream<T>*>(value.get());
    if (stream_value == nullptr) {
      collection->Append(value->ToString());
      collection->CompleteOne();
      result.push_back(value);
      continue;
    }
    std::shared_ptr<opentelemetry::trace::Span> stream_span;
    if (span != nullptr) {
      opentelemetry::trace::StartSpanOptions options;
      options.parent = span->GetContext();
      stream_span =
          tracer->StartSpan("OutputDataStream", {{"service", "graph.DataStream"}}, options);
    }
    // Wrapping a clone leaves the original stream, and any other clone of it, unread by this
    // observer.
    auto clone = std::static_pointer_cast<DataStream<T>>(stream_value->Clone());
    auto on_end = [collection](const std::vector<T>& items) {
      {
        std::lock_guard<std::mutex> lock(collection->mutex);
        // All of a stream's items are appended in one locked block, so the texts of two streams
        // that end together never interleave.
        for (const T& item : items) collection->texts.push_back(ItemText(item));
      }
      collection->CompleteOne();
    };
    auto observed = std::make_shared<ObservableInputStream<T>>(clone->stream(), std::move(on_end),
                                                               std::move(stream_span));
    result.push_back(std::make_shared<DataStream<T>>(std::move(observed)));
  }
  return result;
}

template std::vector<std::shared_ptr<BaseData>> RegisterCompletionCallbackForData<std::string>(
    const std::vector<std::shared_ptr<BaseData>>&, CompletionCallback,
    const std::shared_ptr<opentelemetry::trace::Span>&);
template std::vector<std::shared_ptr<BaseData>> RegisterCompletionCallbackForData<
    std::shared_ptr<BaseData>>(const std::vector<std::shared_ptr<BaseData>>&, CompletionCallback,
                               const std::shared_ptr<opentelemetry::trace::Span>&);

std::shared_ptr<BaseData> RegisterCompletionCallbackForData(
    const std::shared_ptr<BaseData>& data, CompletionCallback callback,
    const std::shared_ptr<opentelemetry::trace::Span>& span) {
  CHECK(data != nullptr) << "BaseData pointer cannot be null";
  std::shared_ptr<BaseData> result =
      RegisterCompletionCallbackForData<std::string>({data}, std::move(callback), span).front();
  CHECK(result != nullptr) << "BaseData wrapped with completion callback cannot be null";
  return result;
}

}  // namespace velkara::graphs::telemetry

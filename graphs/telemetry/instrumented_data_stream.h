#ifndef VELKARA_GRAPHS_TELEMETRY_INSTRUMENTED_DATA_STREAM_H_
#define VELKARA_GRAPHS_TELEMETRY_INSTRUMENTED_DATA_STREAM_H_

// `RegisterCompletionCallbackForData<T>` calls one callback with the texts of several data values
// once all of them are known. A plain value's text is its `ToString()`, known at once; a
// `DataStream<T>`'s text is the list of its items, known when the stream has been read to its end.
// The function returns the values to hand on instead of the originals: stream values come back as
// new data streams that observe their reads (with an "OutputDataStream" span below `span` when
// `span` is not null), other values unchanged. Reading an original stream instead of the returned
// one bypasses the observation.
//
// The callback runs once, when the last value completes, on the thread that completes it (inside
// the call when every value is plain); it never runs for an empty list. Texts reach it in
// completion order: the plain values in list order first, then each stream's items as the streams
// end.
//
// Example:
//   std::vector<std::shared_ptr<BaseData>> observed =
//   RegisterCompletionCallbackForData<std::string>(
//       {result}, [span](const std::vector<std::string_view>& texts) {
//         span->SetAttribute("output", texts);
//         span->End();
//       }, span);
//
// Thread-safety: thread-safe; the returned values may be consumed on any threads.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "graphs/schema/data_schema.h"
#include "library/telemetry/api/trace.h"

namespace velkara::graphs::telemetry {

using CompletionCallback = std::function<void(const std::vector<std::string_view>&)>;

// Defined for T = std::string and T = std::shared_ptr<BaseData>. No entry of `data` may be null.
template <typename T>
std::vector<std::shared_ptr<BaseData>> RegisterCompletionCallbackForData(
    const std::vector<std::shared_ptr<BaseData>>& data, CompletionCallback callback,
    const std::shared_ptr<opentelemetry::trace::Span>& span);

// The single-value form, for T = std::string. A null `data` stops the process.
std::shared_ptr<BaseData> RegisterCompletionCallbackForData(
    const std::shared_ptr<BaseData>& data, CompletionCallback callback,
    const std::shared_ptr<opentelemetry::trace::Span>& span);

}  // namespace velkara::graphs::telemetry

#endif  // VELKARA_GRAPHS_TELEMETRY_INSTRUMENTED_DATA_STREAM_H_

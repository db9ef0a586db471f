#ifndef VELKARA_BINDINGS_RUNTIME_STREAM_OPS_H_
#define VELKARA_BINDINGS_RUNTIME_STREAM_OPS_H_

// Streams and text filters at the boundary. A stream holder may hold no stream: such a holder
// answers HasNext false and Read with the failure "Input stream is invalid", a filter is not made
// over it, and a data stream value is not made over it (the value would fail at its first read).
//
// Example:
//   auto* box = CreateFilter<SentenceStream>(source);  // a failed box for an empty source
//   while (HasNext(source)) Use(Read(source));
//
// Thread-safety: one reader per stream at a time, as the streams themselves require.

#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "bindings/runtime/guard.h"
#include "graphs/schema/data_stream.h"
#include "library/core/stream.h"

namespace velkara::bindings {

inline absl::Status InvalidStream() {
  return absl::InvalidArgumentError("Input stream is invalid");
}

template <typename T>
bool HasNext(const std::shared_ptr<InputStream<T>>* stream) {
  return *stream != nullptr && (*stream)->HasNext();
}

// A new box of the next item (a copy; a data value is shared) or of the stream's failure.
template <typename T>
absl::StatusOr<T>* Read(const std::shared_ptr<InputStream<T>>* stream) {
  if (*stream == nullptr) return new absl::StatusOr<T>(InvalidStream());
  return new absl::StatusOr<T>((*stream)->Read());
}

// A new box of a filter of type F over `source` (which it shares), with the filter's further
// arguments; a failed box for a NULL or empty source.
template <typename F, typename... A>
absl::StatusOr<std::shared_ptr<F>>* CreateFilter(
    const std::shared_ptr<InputStream<std::string>>* source, A&&... args) {
  if (source == nullptr || *source == nullptr) {
    return new absl::StatusOr<std::shared_ptr<F>>(InvalidStream());
  }
  return new absl::StatusOr<std::shared_ptr<F>>(F::Create(*source, std::forward<A>(args)...));
}

template <typename T>
std::shared_ptr<graphs::DataStream<T>>* NewDataStream(
    const std::shared_ptr<InputStream<T>>* stream) {
  if (*stream == nullptr) Refuse("the holder holds no stream");
  return new std::shared_ptr<graphs::DataStream<T>>(
      std::make_shared<graphs::DataStream<T>>(*stream));
}

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_STREAM_OPS_H_

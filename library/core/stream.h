#ifndef VELKARA_LIBRARY_CORE_STREAM_H_
#define VELKARA_LIBRARY_CORE_STREAM_H_

// The two stream contracts that every stream in the library implements: `InputStream<T>`, the pull
// side, and `OutputStream<T>`, the push side.
//
// Example:
//   while (stream->HasNext()) {
//     absl::StatusOr<std::string> chunk = stream->Read();
//     if (!chunk.ok()) return chunk.status();
//     Consume(*chunk);
//   }

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "nlohmann/json.hpp"

namespace velkara {

// The pull side of a stream. A reader calls `HasNext` and, each time it returns true, `Read`. Errors
// travel in the stream like items. Thread-safety is the implementation's to state.
template <typename T>
class InputStream {
 public:
  virtual ~InputStream() = default;

  // Returns true iff a further result can be read. May block until that is known; false means the
  // stream has ended.
  virtual bool HasNext() = 0;

  // Returns the next result: an item or an error status. What it returns after the end is the
  // implementation's own.
  virtual absl::StatusOr<T> Read() = 0;

  // Side information about the stream (for example the metrics of a generation); null by default.
  virtual nlohmann::json GetMetadata() const { return nullptr; }
};

// The push side of a stream.
template <typename T>
class OutputStream {
 public:
  virtual ~OutputStream() = default;

  // Appends an item. Returns false when the stream no longer accepts items.
  virtual bool Write(T&& item) = 0;

  // Ends the stream normally.
  virtual void Close() = 0;

  // Ends the stream with an error status that its readers receive.
  virtual void Close(absl::Status status) = 0;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_CORE_STREAM_H_

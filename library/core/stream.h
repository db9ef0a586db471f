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

#include <functional>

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

  // Lets a reader wait without a thread of its own. Returns false, dropping `ready`, when the
  // stream cannot say when it has something (the default, and so every stream the library does not
  // own): the reader must then wait in `HasNext` on a thread it can spare. Otherwise `ready` runs
  // once, as soon as the stream has something for its reader (an item, its end or an error): on
  // this thread before the call returns when that is so already, else on the thread that writes,
  // ends or fails the stream. It never runs under a lock of the stream, so it may take locks of its
  // own, but it should only hand the reading to a thread. A stream that transforms another answers
  // for its source while it keeps nothing to hand out itself, so `HasNext` may then still wait for
  // more of the source (the rest of a sentence, say). A stream destroyed first drops `ready`
  // uncalled, so `ready` must hold no share of the stream's own owner.
  virtual bool NotifyWhenReady(std::function<void()> ready) {
    (void)ready;
    return false;
  }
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

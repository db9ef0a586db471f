#ifndef VELKARA_LIBRARY_CORE_JOIN_TEXT_STREAM_H_
#define VELKARA_LIBRARY_CORE_JOIN_TEXT_STREAM_H_

// Reading a text stream to its end and joining its pieces: a whole LLM answer or transcript.
//
// Example:
//   absl::StatusOr<std::string> answer = JoinTextStream(**stream);

#include <string>

#include "absl/status/statusor.h"
#include "library/core/stream.h"

namespace velkara {

// The concatenation of every piece of `stream`, exactly as read (no separator, no trimming), or the
// first failed read's status (the text gathered so far is dropped).
absl::StatusOr<std::string> JoinTextStream(InputStream<std::string>& stream);

}  // namespace velkara

#endif  // VELKARA_LIBRARY_CORE_JOIN_TEXT_STREAM_H_

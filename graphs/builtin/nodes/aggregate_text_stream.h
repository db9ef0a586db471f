#ifndef VELKARA_GRAPHS_BUILTIN_NODES_AGGREGATE_TEXT_STREAM_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_AGGREGATE_TEXT_STREAM_H_

// Reading a text stream to its end and joining its pieces.
//
// Example:
//   absl::StatusOr<std::string> answer = AggregateTextStream(tokens);

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "library/core/stream.h"

namespace velkara::graphs {

// The concatenation of every piece of `stream`, exactly as read (no separator, no trimming), or the
// first failed read's status (the text gathered so far is dropped). `stream` must not be null.
absl::StatusOr<std::string> AggregateTextStream(std::shared_ptr<InputStream<std::string>> stream);

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_AGGREGATE_TEXT_STREAM_H_

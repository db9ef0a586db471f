/*
 * Passes a non-null text stream on to `JoinTextStream`; a null stream fails the `CHECK` before
 * anything is read.
 */
#include "graphs/builtin/nodes/aggregate_text_stream.h"

#include "glog/logging.h"
#include "library/core/join_text_stream.h"

namespace velkara::graphs {

absl::StatusOr<std::string> AggregateTextStream(std::shared_ptr<InputStream<std::string>> stream) {
  CHECK(stream != nullptr) << "stream";
  return JoinTextStream(*stream);
}

}  // namespace velkara::graphs

#include "graphs/builtin/nodes/aggregate_text_stream.h"

#include "glog/logging.h"

namespace velkara::graphs {

absl::StatusOr<std::string> AggregateTextStream(std::shared_ptr<InputStream<std::string>> stream) {
  CHECK(stream != nullptr) << "stream";
  std::string text;
  while (stream->HasNext()) {
    absl::StatusOr<std::string> piece = stream->Read();
    if (!piece.ok()) return piece.status();
    text += *piece;
  }
  return text;
}

}  // namespace velkara::graphs

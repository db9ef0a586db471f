/*
 * Drains a string stream into one string, stopping at the first failed read.
 */
#include "library/core/join_text_stream.h"

namespace velkara {

absl::StatusOr<std::string> JoinTextStream(InputStream<std::string>& stream) {
  std::string text;
  while (stream.HasNext()) {
    absl::StatusOr<std::string> piece = stream.Read();
    if (!piece.ok()) return piece.status();
    text += *piece;
  }
  return text;
}

}  // namespace velkara

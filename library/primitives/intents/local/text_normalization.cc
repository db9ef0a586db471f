#include "library/primitives/intents/local/text_normalization.h"

#include "absl/status/status.h"
#include "absl/strings/ascii.h"

namespace velkara::library {

absl::StatusOr<std::string> NormalizeText(std::string_view text) {
  if (text.empty()) return absl::InvalidArgumentError("Cannot normalize empty text");
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The absl predicates are ASCII-only: bytes of 0x80 and above are neither letters nor space.
    if (absl::ascii_isalnum(c) || absl::ascii_isspace(c)) out.push_back(absl::ascii_tolower(c));
  }
  return out;
}

}  // namespace velkara::library

#ifndef VELKARA_LIBRARY_PRIMITIVES_INTENTS_LOCAL_TEXT_NORMALIZATION_H_
#define VELKARA_LIBRARY_PRIMITIVES_INTENTS_LOCAL_TEXT_NORMALIZATION_H_

// The one normalisation of intent phrases and queries, so that both are compared in one form.
//
// Example:
//   NormalizeText("  Hello,   World! ");  // "  hello   world "

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace velkara::library {

// ASCII letters (lower-cased), digits and the six ASCII white-space characters are kept, byte by
// byte; every other byte is dropped, including each byte of a multi-byte UTF-8 character. White
// space is neither trimmed nor collapsed. An empty `text` fails; a text of dropped bytes only gives
// the empty string.
absl::StatusOr<std::string> NormalizeText(std::string_view text);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_INTENTS_LOCAL_TEXT_NORMALIZATION_H_

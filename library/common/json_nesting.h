#ifndef VELKARA_LIBRARY_COMMON_JSON_NESTING_H_
#define VELKARA_LIBRARY_COMMON_JSON_NESTING_H_

// Measures how deeply a JSON text nests before anything parses it, so that a hostile text is
// refused before a recursive walk (parsing, copying, printing) can exhaust a thread's stack.
//
// Example:
//   if (JsonNestsDeeperThan(line, 256)) return absl::InvalidArgumentError("Nested too deeply.");
//
// Thread-safety: a pure function.

#include <string_view>

namespace velkara {

// True iff the objects and arrays of `text`, counted by their brackets outside strings, nest more
// than `max_depth` levels. A plain scan that stops at the first level past the limit; the text need
// not be valid JSON.
inline bool JsonNestsDeeperThan(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

}  // namespace velkara

#endif  // VELKARA_LIBRARY_COMMON_JSON_NESTING_H_

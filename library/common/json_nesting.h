#ifndef VELKARA_LIBRARY_COMMON_JSON_NESTING_H_
#define VELKARA_LIBRARY_COMMON_JSON_NESTING_H_

// Measures how deeply JSON nests before anything walks it recursively (parsing, copying,
// converting, printing), so that a hostile text or value is refused before it can exhaust a
// thread's stack. JSON that crosses a boundary of the library (graph inputs, node configurations,
// belief states, goal answers, template variables) is held to one limit, `kMaxJsonNestingDepth`,
// so that what one part accepts no later part refuses.
//
// Example:
//   if (absl::Status status = CheckJsonNesting(input, "Graph input"); !status.ok()) return status;
//
// Thread-safety: pure functions.

#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"

namespace velkara {

// The most objects and arrays that may enclose one another in JSON crossing a boundary: `[]` and
// `{"a": 1}` nest one level, `{"a": [1]}` two.
inline constexpr int kMaxJsonNestingDepth = 256;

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

// True iff the objects and arrays of `value` (an `nlohmann::json` or `nlohmann::ordered_json`) nest
// more than `max_depth` levels. Walks with a stack of its own, so any depth is measured safely.
template <typename BasicJson>
bool JsonValueNestsDeeperThan(const BasicJson& value, int max_depth) {
  if (!value.is_structured()) return false;
  std::vector<std::pair<const BasicJson*, int>> open = {{&value, 1}};
  while (!open.empty()) {
    auto [container, depth] = open.back();
    open.pop_back();
    if (depth > max_depth) return true;
    for (const BasicJson& element : *container) {
      if (element.is_structured()) open.emplace_back(&element, depth + 1);
    }
  }
  return false;
}

// The error for JSON nested past the limit; `what` names it ("Graph input", "Belief state").
inline absl::Status JsonNestingError(absl::string_view what) {
  return absl::InvalidArgumentError(absl::StrCat(what, " nests objects and arrays more than ",
                                                 kMaxJsonNestingDepth, " levels deep."));
}

// OK, or `JsonNestingError(what)` when `value` nests deeper than `kMaxJsonNestingDepth`.
template <typename BasicJson>
absl::Status CheckJsonNesting(const BasicJson& value, absl::string_view what) {
  if (JsonValueNestsDeeperThan(value, kMaxJsonNestingDepth)) return JsonNestingError(what);
  return absl::OkStatus();
}

}  // namespace velkara

#endif  // VELKARA_LIBRARY_COMMON_JSON_NESTING_H_

#ifndef VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_FLASH_MEMORY_FACT_LINE_MATCHER_H_
#define VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_FLASH_MEMORY_FACT_LINE_MATCHER_H_

// Finds the fact lines of an extraction answer: "Fact: <fact> Topic: <topics>" with both markers
// matched without regard to case, the fact ending at the first " Topic: " and the topics at the end
// of the line. Neither part crosses a line break ("\n" or "\r"), and the topics must end at "\n" or
// at the end of the text. These are the matches of the ECMAScript pattern
// "Fact: (.*?) Topic: (.*?)(?=\n|$)" (case-insensitive), found in one pass without backtracking,
// so that a long answer line costs linear time and no stack.
//
// Example:
//   size_t from = 0;
//   while (std::optional<FactLine> line = FindNextFactLine(answer, from)) from = line->end;
//
// Thread-safety: a pure function.

#include <cstddef>
#include <optional>
#include <string_view>

namespace velkara::library {

struct FactLine {
  std::string_view fact;
  std::string_view topics;
  // Where the match ends; the next search starts here.
  size_t end = 0;
};

// The first fact line that starts at or after `from`.
std::optional<FactLine> FindNextFactLine(std::string_view text, size_t from);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_FLASH_MEMORY_FACT_LINE_MATCHER_H_

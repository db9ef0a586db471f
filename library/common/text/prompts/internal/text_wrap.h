#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEXT_WRAP_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEXT_WRAP_H_

// Python's line splitting and `textwrap` word wrapping as Jinja2's `indent` and `wordwrap` filters
// use them, written out by hand so that every text wraps exactly as Python wraps it, in time
// linear in the text.
//
// Thread-safety: free functions without shared state; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkara::library::template_internal {

// Python's `str.splitlines()`: lines end at "\n", "\r", "\r\n", "\v", "\f", "\x1c" to "\x1e",
// U+0085, U+2028 and U+2029; a line ending at the very end starts no further line.
std::vector<std::string_view> SplitLines(std::string_view text);

// Jinja2's `wordwrap`: each line of `text` (as `SplitLines` finds them) wrapped by Python's
// `textwrap.wrap(line, width, expand_tabs=False, replace_whitespace=False, break_long_words,
// break_on_hyphens)`, all of them joined by `wrapstring`. `width` must be positive. Throws if the
// result would outgrow the render's string limit.
std::string WordWrapText(std::string_view text, int64_t width, bool break_long_words,
                         bool break_on_hyphens, std::string_view wrapstring);

}  // namespace velkara::library::template_internal

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEXT_WRAP_H_

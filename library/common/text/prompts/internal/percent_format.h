#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_PERCENT_FORMAT_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_PERCENT_FORMAT_H_

// Python's printf-style string formatting (`"%s: %.2f" % (name, value)`), behind the `format`
// filter and the `%` operator on strings.
//
// Thread-safety: a free function without shared state; safe from any thread.

#include <string>
#include <vector>

#include "library/common/text/prompts/internal/value.h"

namespace velkara::library::template_internal {

// Formats `format` with the positional `args`, or with the members of `mapping` when it is not
// null (`%(name)s`). Throws on a malformed format, missing or surplus arguments, a width or
// precision above the render limits, and a result longer than the render limits.
std::string PercentFormat(const std::string& format, const std::vector<Value>& args,
                          const Value* mapping);

}  // namespace velkara::library::template_internal

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_PERCENT_FORMAT_H_

#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_BUILTINS_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_BUILTINS_H_

// The filters and global functions that templates see, with Python Jinja2's results (`sort`,
// `sum`, `round`, `replace`, `format`, `title`, ...), and bounded (`range`, `indent`, `replace`,
// `format`).
//
// Thread-safety: `MakeBuiltinsContext` may be called from any thread; each context it returns
// belongs to one render.

#include <memory>
#include <string>
#include <vector>

#include "library/common/text/prompts/internal/template_tree.h"

namespace velkara::library::template_internal {

// A fresh context holding the built-ins, to be the parent of one render's variables. The
// built-ins themselves are shared by all renders: none holds state a render could change.
std::shared_ptr<Context> MakeBuiltinsContext();

// The built-in function `name` as a callable value, or undefined if there is none. The value
// belongs to no render: it may be bound into a template once and called from any thread.
Value BuiltinFunction(const std::string& name);

// Python's `str.replace(old, new[, count])` on the text of the first argument, bounded by the
// render limits; the `replace` filter.
Value ReplaceFilter(const CallArguments& args);

// Jinja2's test `name` (`defined`, `none`, `divisibleby`, `eq`, `lower`, ...) on `value`, with the
// test's arguments `extra`. An unknown test throws.
bool RunTest(const std::string& name, const Value& value, const std::vector<Value>& extra);

// Python's `str.upper()` / `str.lower()`, `str.capitalize()` and Jinja2's `title`, with full
// Unicode case mappings.
std::string ChangeCase(const std::string& s, bool upper);
std::string TitleCase(const std::string& s);
std::string CapitalizeCase(const std::string& s);

}  // namespace velkara::library::template_internal

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_BUILTINS_H_

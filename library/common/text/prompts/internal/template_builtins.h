#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_BUILTINS_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_BUILTINS_H_

// The filters and global functions that templates see: the engine's own, completed and corrected
// to behave like Python Jinja2's (`sort`, `sum`, `round`, `replace`, `format`, `title`, ...), and
// bounded (`range`, `indent`, `replace`, `format`).
//
// Thread-safety: `MakeBuiltinsContext` may be called from any thread; each context it returns
// belongs to one render.

#include <memory>
#include <string>
#include <vector>

#include "minja.hpp"

namespace velkara::library::template_internal {

// A fresh context holding the built-ins, to be the parent of one render's variables. Built-ins
// are created on first use, so a render pays only for those it uses, and no render can change what
// another sees.
std::shared_ptr<minja::Context> MakeBuiltinsContext();

// True if a built-in function answers to `name` where no variable does.
bool IsBuiltinName(const std::string& name);

// The built-in function `name` as a callable value, or a null value if there is none. The value
// belongs to no render: it may be bound into a template once and called from any thread.
minja::Value BuiltinFunction(const std::string& name);

// Python's `str.replace(old, new[, count])` on the text of the first argument, bounded by the
// render limits; the `replace` filter.
minja::Value ReplaceFilter(const minja::ArgumentsValue& args);

// Jinja2's test `name` (`defined`, `none`, `divisibleby`, `eq`, `lower`, ...) on `value`, with the
// test's arguments `extra`. An unknown test throws.
bool RunTest(const std::string& name, const minja::Value& value,
             const std::vector<minja::Value>& extra);

// Python's `str.upper()` / `str.lower()`, `str.capitalize()` and Jinja2's `title`, with full
// Unicode case mappings.
std::string ChangeCase(const std::string& s, bool upper);
std::string TitleCase(const std::string& s);
std::string CapitalizeCase(const std::string& s);

}  // namespace velkara::library::template_internal

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_BUILTINS_H_

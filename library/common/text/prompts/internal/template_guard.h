#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_GUARD_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_GUARD_H_

// Bounds and prepares a parsed template before it is shared. `Instrument` rewrites the syntax tree
// once, right after parsing:
// - every template node is wrapped in a guard that counts rendering steps, limits nesting depth and
//   stack use (recursive macros) and the size of what is rendered;
// - arithmetic, negation and concatenation go through `template_arithmetic` (no integer division by
//   zero, no overflow, Python results, bounded strings and lists);
// - slices follow Python's clamping instead of reading past the end;
// - `str.replace` is bounded;
// - conditions are tested for truth without building their values;
// - filters that name a built-in call it directly (a variable or macro of the same name does not
//   hide it, as in Python);
// - an output tag that reads no variable and calls only built-in filters whose result is small
//   (`{{ 2.5|round }}`) is rendered once, here, and written as text; one that fails is left to fail
//   in each render, as before.
// The limits apply while a `RenderScope` is alive on the rendering thread; `RenderInstrumented`
// renders within one.
//
// Thread-safety: `Instrument` must run before the tree is shared; an instrumented tree may then be
// rendered on any number of threads at once, each render inside its own `RenderScope`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "library/common/text/prompts/internal/render_limits.h"
#include "library/common/text/prompts/internal/template_tree.h"
#include "nlohmann/json.hpp"

namespace velkara::library::template_internal {

// Rewrites `root` in place (it may be replaced). `root` must not be rendered concurrently.
void Instrument(NodePtr& root);

// Renders an instrumented tree with the members of `variables` (a JSON object the caller checked,
// or null for none) as the template's variables, within the render limits. Throws the engine's
// error when the render fails.
std::string RenderInstrumented(const TemplateNode& root, const nlohmann::ordered_json* variables,
                               size_t output_reserve);

}  // namespace velkara::library::template_internal

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_GUARD_H_

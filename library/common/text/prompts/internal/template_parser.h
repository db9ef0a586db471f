#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_PARSER_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_PARSER_H_

// Reads a template's text into the syntax tree that `Instrument` prepares for rendering, with
// Python Jinja2's default settings: its lexer rules (whitespace control with `-` and `+`, raw
// blocks, comments, the final line feed dropped) and its grammar and operator precedence.
//
// Time, memory and stack are bounded by the input: one pass over the text, no backtracking, the
// tokens read as the parser takes them (no list of them all is held); the parser
// recurses only into brackets, blocks and prefix operators, and refuses nesting deeper than
// `kMaxTemplateNesting` and tags with more than `kMaxTagOperators` operators (what is rendered
// recurses once per operator).
//
// Example:
//   NodePtr root = ParseTemplate("Hi {{ name }}");
//
// Thread-safety: a free function without shared state.

#include <memory>
#include <string>

#include "library/common/text/prompts/internal/template_tree.h"

namespace velkara::library::template_internal {

// Brackets, blocks and prefix operators a template may nest.
inline constexpr int kMaxTemplateNesting = 128;
// Operators and member accesses one tag may hold.
inline constexpr int kMaxTagOperators = 500;

// The tree of `text`. Throws `std::runtime_error` with the reason and where it lies when the text
// is not a template this engine renders (syntax errors, statements it does not offer, limits).
NodePtr ParseTemplate(const std::string& text);

}  // namespace velkara::library::template_internal

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_PARSER_H_

#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_NODES_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_NODES_H_

// Replacements for the engine's loop, macro, output and variable nodes, installed by
// `Instrument`. They keep the engine's results where those match Python Jinja2 and fix where they
// do not:
// - loops bind their variables in their own scope (the engine also writes them into the
//   enclosing one) and update `loop` in place instead of rebuilding it for every item;
// - each macro call runs in its own scope, child of the defining scope (the engine binds arguments
//   in the defining scope, so recursion overwrites the caller's arguments);
// - numbers are written as Python writes them without a serializer per value;
// - variables are looked up with a key built once instead of one per lookup, and variables,
//   constant subscripts of them and conditions are read in place where only read (output, truth
//   tests) instead of being copied.
//
// Thread-safety: nodes are immutable after construction; one tree may render on many threads.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "minja.hpp"

namespace velkara::library::template_internal {

// `uses_loop` false means nothing in the loop mentions `loop`, so the loop object is not built.
// `body_writes_scope` false means the body assigns no name (no `set`, no `macro`), so it needs no
// scope of its own for each iteration. `recursive`: `loop(items)` renders the body again.
// `loop_attributes`, when given, are all the loop mentions there are (each `loop.name` with a
// constant name), so the loop object holds only those of its attributes.
std::shared_ptr<minja::TemplateNode> MakeLoopNode(
    const minja::Location& location, std::vector<std::string> var_names,
    std::shared_ptr<minja::Expression> iterable, std::shared_ptr<minja::Expression> condition,
    std::shared_ptr<minja::TemplateNode> body, std::shared_ptr<minja::TemplateNode> else_body,
    bool uses_loop, bool recursive, bool body_writes_scope,
    const std::optional<std::vector<std::string>>& loop_attributes);

std::shared_ptr<minja::TemplateNode> MakeMacroNode(const minja::Location& location,
                                                   std::string name,
                                                   minja::Expression::Parameters params,
                                                   std::shared_ptr<minja::TemplateNode> body);

std::shared_ptr<minja::TemplateNode> MakeExpressionNode(const minja::Location& location,
                                                        std::shared_ptr<minja::Expression> expr);

std::shared_ptr<minja::Expression> MakeVariableExpr(const minja::Location& location,
                                                    const std::string& name);

// A condition: the Python truthiness of `inner`'s value as a boolean (negated if `negate`: `not`),
// the value read in place where it can be (no copy of a string or a container).
std::shared_ptr<minja::Expression> MakeConditionExpr(const minja::Location& location,
                                                     std::shared_ptr<minja::Expression> inner,
                                                     bool negate);

// Template text: a `minja::TextNode` that writes `text`.
std::shared_ptr<minja::TemplateNode> MakeTextNode(const minja::Location& location,
                                                  std::string text);

// `{% if %}` / `{% elif %}` / `{% else %}`: a null condition always enters its body.
std::shared_ptr<minja::TemplateNode> MakeIfNode(
    const minja::Location& location,
    std::vector<std::pair<std::shared_ptr<minja::Expression>, std::shared_ptr<minja::TemplateNode>>>
        cascade);

// A literal, read in place where only read; a `minja::LiteralExpr` holding `value`.
std::shared_ptr<minja::Expression> MakeLiteralExpr(const minja::Location& location,
                                                   const minja::Value& value);

// `base[key]` and `base.key` with a constant key, built once.
std::shared_ptr<minja::Expression> MakeConstantSubscriptExpr(
    const minja::Location& location, std::shared_ptr<minja::Expression> base, minja::Value key);

}  // namespace velkara::library::template_internal

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_NODES_H_

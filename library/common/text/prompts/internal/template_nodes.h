#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_NODES_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_NODES_H_

// The loop, macro, output and variable nodes that render, installed by `Instrument` in place of
// the parsed ones:
// - loops bind their variables in slots of their own scope and update `loop` in place instead of
//   rebuilding it for every item, holding only the attributes the body reads;
// - each macro call runs in its own scope, child of the defining scope, so that recursion keeps
//   the caller's arguments;
// - integers are written without formatting a string first;
// - variables, constant subscripts of them and conditions are read in place where only read
//   (output, truth tests) instead of being copied.
//
// Thread-safety: nodes are immutable after construction; one tree may render on many threads.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/common/text/prompts/internal/template_arithmetic.h"
#include "library/common/text/prompts/internal/template_tree.h"

namespace velkara::library::template_internal {

// `uses_loop` false means nothing in the loop mentions `loop`, so the loop object is not built.
// `body_writes_scope` false means the body assigns no name (no `set`, no `macro`), so it needs no
// scope of its own for each iteration. `recursive`: `loop(items)` renders the body again.
// `loop_attributes`, when given, are all the loop mentions there are (each `loop.name` with a
// constant name), so the loop object holds only those of its attributes.
NodePtr MakeLoopNode(const Location& location, AssignTarget target, ExprPtr iterable,
                     ExprPtr condition, NodePtr body, NodePtr else_body, bool uses_loop,
                     bool recursive, bool body_writes_scope,
                     const std::optional<std::vector<std::string>>& loop_attributes);

NodePtr MakeMacroNode(const Location& location, std::string name, Expression::Parameters params,
                      NodePtr body);

// `{{ expr }}`. A chain of `+` and `~` (`MakeConcatChainExpr`) is written piece by piece.
NodePtr MakeExpressionNode(const Location& location, ExprPtr expr);

// One `op operand` of a chain, at the location of its binary expression.
struct ConcatLink {
  Location location;
  ArithmeticOp op;  // `kAdd` or `kConcat`
  ExprPtr operand;
};

// `first op operand op operand ...` evaluated left to right, with the values and errors of applying
// each operator in turn (an error at its link's location). Once the value is a string it stays one
// (`str + x` is a string or an error), so the rest is appended to one buffer instead of building a
// string per operator, or written straight to the output.
ExprPtr MakeConcatChainExpr(const Location& location, ExprPtr first, std::vector<ConcatLink> links);

ExprPtr MakeVariableExpr(const Location& location, const std::string& name);

// A condition: the Python truthiness of `inner`'s value as a boolean (negated if `negate`: `not`),
// the value read in place where it can be (no copy of a string or a container).
ExprPtr MakeConditionExpr(const Location& location, ExprPtr inner, bool negate);

// Template text: a `TextNode` that writes `text`.
NodePtr MakeTextNode(const Location& location, std::string text);

// `{% if %}` / `{% elif %}` / `{% else %}`: a null condition always enters its body.
NodePtr MakeIfNode(const Location& location, std::vector<std::pair<ExprPtr, NodePtr>> cascade);

// A literal, read in place where only read; a `LiteralExpr` holding `value`.
ExprPtr MakeLiteralExpr(const Location& location, const Value& value);

// `base[key]` and `base.key` with a constant key, built once.
ExprPtr MakeConstantSubscriptExpr(const Location& location, ExprPtr base, Value key);

}  // namespace velkara::library::template_internal

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_NODES_H_

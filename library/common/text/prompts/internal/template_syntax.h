#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_SYNTAX_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_SYNTAX_H_

// The constructs of the template language that are built from the plain nodes: chained
// comparisons, the rendered body of a filter block or a filtered `set` block, the `caller` of a
// call block and the scope of a `with` block. The parser builds them; the instrumentation rewrites
// their children like any other.
//
// Thread-safety: nodes are immutable once instrumented; one tree may render on many threads.

#include <memory>
#include <string>
#include <vector>

#include "library/common/text/prompts/internal/template_tree.h"

namespace velkara::library::template_internal {

// `a < b <= c ...`: each operand evaluated once, as Python does; false at the first comparison
// that fails. `ops` holds the operators between consecutive `operands`.
class ChainedComparisonExpr : public Expression {
 public:
  ChainedComparisonExpr(const Location& location, std::vector<std::shared_ptr<Expression>> operands,
                        std::vector<BinaryOpExpr::Op> ops);
  Value do_evaluate(const std::shared_ptr<Context>& context) const override;

  std::vector<std::shared_ptr<Expression>> operands;
  const std::vector<BinaryOpExpr::Op> ops;
};

// The text a block renders, as a string value (the operand of a filter block's filters).
class BlockTextExpr : public Expression {
 public:
  BlockTextExpr(const Location& location, std::shared_ptr<TemplateNode> body);
  Value do_evaluate(const std::shared_ptr<Context>& context) const override;

  std::shared_ptr<TemplateNode> body;
};

// The `caller` that a call block passes to the macro it calls: renders the block's body, with the
// block's parameters bound, in a scope that is a child of the one the block stands in.
class CallerExpr : public Expression {
 public:
  CallerExpr(const Location& location, Expression::Parameters params,
             std::shared_ptr<TemplateNode> body);
  Value do_evaluate(const std::shared_ptr<Context>& context) const override;

  Expression::Parameters params;
  std::shared_ptr<TemplateNode> body;
};

// `{% with %}`: renders `body` in a scope of its own, so that what it sets ends with it.
class ScopeNode : public TemplateNode {
 public:
  ScopeNode(const Location& location, std::shared_ptr<TemplateNode> body);
  void do_render(std::ostringstream& out, const std::shared_ptr<Context>& context) const override;

  std::shared_ptr<TemplateNode> body;
};

// Parameter names that mark a macro whose body reads `varargs` or `kwargs`: surplus positional
// or keyword arguments are collected there instead of refused.
inline constexpr char kVarargsMarker[] = "*";
inline constexpr char kKwargsMarker[] = "**";

// Binds the arguments of a call to `params` in `scope`, as a macro does: positional, then by name,
// then the defaults (evaluated in `scope`); a parameter without a value is undefined. `what` names
// the callee in errors.
void BindParameters(const std::string& what, const Expression::Parameters& params,
                    CallArguments& args, const std::shared_ptr<Context>& scope);

}  // namespace velkara::library::template_internal

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_SYNTAX_H_

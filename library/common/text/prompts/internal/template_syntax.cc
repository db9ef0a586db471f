/*
 * Evaluates the constructs the parser builds from plain nodes. A chained comparison walks its
 * operands pairwise. A block-text expression turns a rendered body into a string. A caller
 * expression yields a function that renders a call block's body in a fresh child of the block's
 * scope. A scope node renders its body in a new child context. BindParameters, used by the caller
 * function, binds positional arguments, then keyword ones, then defaults into the callee's scope.
 */
#include "library/common/text/prompts/internal/template_syntax.h"

#include <stdexcept>
#include <utility>

#include "library/common/text/prompts/internal/template_values.h"

namespace velkara::library::template_internal {

ChainedComparisonExpr::ChainedComparisonExpr(const Location& location,
                                             std::vector<std::shared_ptr<Expression>> operands,
                                             std::vector<BinaryOpExpr::Op> ops)
    : Expression(location), operands(std::move(operands)), ops(std::move(ops)) {}

// Needs at least one operand and exactly one more operand than operators. Each operand is
// evaluated once and reused as the next comparison's left side, and operands after the first
// failing comparison are never evaluated. Example: operands 1, 5, 3 with ops Lt, Lt: 1 < 5 holds,
// 5 becomes left, 5 < 3 fails, so the result is false.
Value ChainedComparisonExpr::do_evaluate(const std::shared_ptr<Context>& context) const {
  Value left = operands[0]->evaluate(context);
  for (size_t i = 0; i < ops.size(); ++i) {
    Value right = operands[i + 1]->evaluate(context);
    if (!CompareValues(ops[i], left, right)) return Value(false);
    left = std::move(right);
  }
  return Value(true);
}

BlockTextExpr::BlockTextExpr(const Location& location, std::shared_ptr<TemplateNode> body)
    : Expression(location), body(std::move(body)) {}

Value BlockTextExpr::do_evaluate(const std::shared_ptr<Context>& context) const {
  return Value(body->render(context));
}

CallerExpr::CallerExpr(const Location& location, Expression::Parameters params,
                       std::shared_ptr<TemplateNode> body)
    : Expression(location), params(std::move(params)), body(std::move(body)) {}

Value CallerExpr::do_evaluate(const std::shared_ptr<Context>& context) const {
  // Held weakly, as a macro holds its scope: the caller may be stored in that scope.
  std::weak_ptr<Context> outer = context;
  // The function captures `this`, so it may run only while this node's tree lives; the context it
  // is called with is ignored in favour of the block's scope.
  return Value::MakeFunction([this, outer](const std::shared_ptr<Context>&, CallArguments& args) {
    std::shared_ptr<Context> parent = outer.lock();
    if (!parent) throw std::runtime_error("caller() called after its call block ended");
    // A new child scope per call keeps one call's parameter bindings out of the next call and out
    // of the block's scope.
    auto scope = std::make_shared<Context>(parent);
    BindParameters("caller", params, args, scope);
    return Value(body->render(scope));
  });
}

ScopeNode::ScopeNode(const Location& location, std::shared_ptr<TemplateNode> body)
    : TemplateNode(location), body(std::move(body)) {}

void ScopeNode::do_render(std::ostringstream& out, const std::shared_ptr<Context>& context) const {
  body->render(out, std::make_shared<Context>(context));
}

void BindParameters(const std::string& what, const Expression::Parameters& params,
                    CallArguments& args, const std::shared_ptr<Context>& scope) {
  // Trailing markers: the body reads `varargs` or `kwargs`, so surplus arguments go there.
  size_t count = params.size();
  bool varargs = false, kwargs = false;
  // Only markers at the end count; for example, params a, b, *, ** give count 2 with both varargs
  // and kwargs set.
  while (count > 0 &&
         (params[count - 1].first == kVarargsMarker || params[count - 1].first == kKwargsMarker)) {
    (params[count - 1].first == kVarargsMarker ? varargs : kwargs) = true;
    --count;
  }
  Value::List extra_args;
  Value extra_kwargs = Value::MakeDict();
  std::vector<bool> bound(count, false);
  if (args.args.size() > count && !varargs)
    throw std::runtime_error("Too many positional arguments for macro " + what);
  for (size_t i = 0; i < args.args.size(); ++i) {
    if (i >= count) {
      extra_args.push_back(args.args[i]);
      continue;
    }
    scope->set(params[i].first, args.args[i]);
    bound[i] = true;
  }
  for (auto& [arg_name, value] : args.kwargs) {
    size_t i = 0;
    while (i < count && params[i].first != arg_name) ++i;
    // A keyword matching no declared parameter: `caller` is always accepted, and others go into
    // `kwargs` or are refused.
    if (i == count) {
      // A call block hands its body to the macro as `caller`.
      if (arg_name == "caller") {
        scope->set(arg_name, value);
      } else if (kwargs) {
        extra_kwargs.dict().Set(Value(arg_name), value);
      } else {
        throw std::runtime_error("Unknown parameter name for macro " + what + ": " + arg_name);
      }
      continue;
    }
    // A name already bound positionally or by an earlier keyword is refused, e.g. params (x)
    // called as m(1, x=2).
    if (bound[i])
      throw std::runtime_error("Macro " + what + " got multiple values for argument " + arg_name);
    scope->set(arg_name, value);
    bound[i] = true;
  }
  for (size_t i = 0; i < count; ++i) {
    if (bound[i]) continue;
    // Defaults are evaluated at call time; parameters without one are undefined.
    scope->set(params[i].first, params[i].second ? params[i].second->evaluate(scope) : Value());
  }
  if (varargs) scope->set("varargs", Value::MakeTuple(std::move(extra_args)));
  if (kwargs) scope->set("kwargs", extra_kwargs);
}

}  // namespace velkara::library::template_internal

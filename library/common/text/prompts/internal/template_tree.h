#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_TREE_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_TREE_H_

// The syntax tree of a template as the parser builds it, and the scopes it renders in. Every node
// evaluates itself with Python Jinja2's meaning; `Instrument` then replaces the nodes whose
// rendering it bounds or speeds up. An error escaping a node carries the location of the innermost
// node it passed (" at row R, column C:" and the line).
//
// Thread-safety: nodes are immutable once instrumented; one tree may render on many threads, each
// render with its own contexts.

#include <cstddef>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/common/text/prompts/internal/value.h"

namespace velkara::library::template_internal {

// Where a node starts in its template's text.
struct Location {
  std::shared_ptr<const std::string> source;
  size_t pos = 0;
};

// " at row R, column C:", then at most 80 characters of the line around `pos` and a caret under
// it, so that an error in a huge line stays short.
std::string ErrorLocation(const std::string& source, size_t pos);

// Rethrows `e` as a `std::runtime_error` whose text ends with `at`'s location, unless the text
// already names one (the innermost node's location is the useful one).
[[noreturn]] void RethrowAt(const std::exception& e, const Location& at);

// Appends `text` to a render's output as `out << text` does, without the stream's sentry.
void WriteText(std::ostringstream& out, std::string_view text);

// The member of a dict that a call of the dict runs (`loop(items)` in a recursive loop).
inline constexpr char kCallMember[] = "__call__";

// The names one render sees: its own, then those of its parent scopes.
class Context {
 public:
  explicit Context(std::shared_ptr<Context> parent = nullptr) : parent_(std::move(parent)) {}
  Context(Dict values, std::shared_ptr<Context> parent)
      : values_(std::move(values)), parent_(std::move(parent)) {}
  virtual ~Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The innermost value named `name`, or undefined.
  virtual Value get(std::string_view name);
  virtual bool contains(std::string_view name);
  // Binds `name` in this scope.
  virtual void set(std::string_view name, Value value);

  Dict& values() { return values_; }
  const std::shared_ptr<Context>& parent() const { return parent_; }

 protected:
  Dict values_;
  const std::shared_ptr<Context> parent_;
};

class Expression {
 public:
  // A macro's or call block's parameters, each with its default (or null).
  using Parameters = std::vector<std::pair<std::string, std::shared_ptr<Expression>>>;

  explicit Expression(Location location) : location(std::move(location)) {}
  virtual ~Expression() = default;

  // The value; errors leave with this expression's location.
  Value evaluate(const std::shared_ptr<Context>& context) const {
    try {
      return do_evaluate(context);
    } catch (const std::exception& e) {
      RethrowAt(e, location);
    }
  }

  Location location;

 protected:
  virtual Value do_evaluate(const std::shared_ptr<Context>& context) const = 0;
};

using ExprPtr = std::shared_ptr<Expression>;

class TemplateNode {
 public:
  explicit TemplateNode(Location location) : location_(std::move(location)) {}
  virtual ~TemplateNode() = default;

  // Writes the node's text to `out`; errors leave with this node's location.
  void render(std::ostringstream& out, const std::shared_ptr<Context>& context) const {
    try {
      do_render(out, context);
    } catch (const std::exception& e) {
      RethrowAt(e, location_);
    }
  }
  std::string render(const std::shared_ptr<Context>& context) const;
  const Location& location() const { return location_; }

 protected:
  virtual void do_render(std::ostringstream& out,
                         const std::shared_ptr<Context>& context) const = 0;

 private:
  Location location_;
};

using NodePtr = std::shared_ptr<TemplateNode>;

// --- expressions ---

class VariableExpr : public Expression {
 public:
  VariableExpr(Location location, std::string name)
      : Expression(std::move(location)), name(std::move(name)) {}
  const std::string& get_name() const { return name; }
  Value do_evaluate(const std::shared_ptr<Context>& context) const override;

  const std::string name;
};

class LiteralExpr : public Expression {
 public:
  LiteralExpr(Location location, Value value)
      : Expression(std::move(location)), value(std::move(value)) {}
  Value do_evaluate(const std::shared_ptr<Context>&) const override { return value; }

  const Value value;
};

// `then if condition else otherwise`; without `else`, undefined.
class IfExpr : public Expression {
 public:
  IfExpr(Location location, ExprPtr condition, ExprPtr then_expr, ExprPtr else_expr)
      : Expression(std::move(location)),
        condition(std::move(condition)),
        then_expr(std::move(then_expr)),
        else_expr(std::move(else_expr)) {}
  Value do_evaluate(const std::shared_ptr<Context>& context) const override;

  ExprPtr condition, then_expr, else_expr;
};

// `[a, b]`, or `(a, b)` when `tuple`.
class ArrayExpr : public Expression {
 public:
  ArrayExpr(Location location, std::vector<ExprPtr> elements, bool tuple = false)
      : Expression(std::move(location)), elements(std::move(elements)), tuple(tuple) {}
  Value do_evaluate(const std::shared_ptr<Context>& context) const override;

  std::vector<ExprPtr> elements;
  const bool tuple;
};

class DictExpr : public Expression {
 public:
  DictExpr(Location location, std::vector<std::pair<ExprPtr, ExprPtr>> elements)
      : Expression(std::move(location)), elements(std::move(elements)) {}
  Value do_evaluate(const std::shared_ptr<Context>& context) const override;

  std::vector<std::pair<ExprPtr, ExprPtr>> elements;
};

// `start:end:step` inside a subscript; any part may be null.
class SliceExpr : public Expression {
 public:
  SliceExpr(Location location, ExprPtr start, ExprPtr end, ExprPtr step)
      : Expression(std::move(location)),
        start(std::move(start)),
        end(std::move(end)),
        step(std::move(step)) {}
  Value do_evaluate(const std::shared_ptr<Context>&) const override;

  ExprPtr start, end, step;
};

// `target[key]` as Jinja2 reads it: a dict's member, a list's, tuple's or string's item (negative
// from the end); undefined where there is none.
Value GetItem(const Value& target, const Value& key);

// `base[index]` and `base.name`.
class SubscriptExpr : public Expression {
 public:
  SubscriptExpr(Location location, ExprPtr base, ExprPtr index)
      : Expression(std::move(location)), base(std::move(base)), index(std::move(index)) {}
  Value do_evaluate(const std::shared_ptr<Context>& context) const override;

  ExprPtr base, index;
};

class UnaryOpExpr : public Expression {
 public:
  // `Expansion` and `ExpansionDict` are `*x` and `**x` among call arguments.
  enum class Op { Plus, Minus, LogicalNot, Expansion, ExpansionDict };
  UnaryOpExpr(Location location, ExprPtr expr, Op op)
      : Expression(std::move(location)), expr(std::move(expr)), op(op) {}
  Value do_evaluate(const std::shared_ptr<Context>& context) const override;

  ExprPtr expr;
  const Op op;
};

class BinaryOpExpr : public Expression {
 public:
  enum class Op {
    StrConcat,
    Add,
    Sub,
    Mul,
    MulMul,
    Div,
    DivDiv,
    Mod,
    Eq,
    Ne,
    Lt,
    Gt,
    Le,
    Ge,
    And,
    Or,
    In,
    NotIn,
    Is,
    IsNot
  };
  BinaryOpExpr(Location location, ExprPtr left, ExprPtr right, Op op)
      : Expression(std::move(location)), left(std::move(left)), right(std::move(right)), op(op) {}
  // Comparisons, membership and the logical operators; the others are bound by `Instrument`.
  Value do_evaluate(const std::shared_ptr<Context>& context) const override;

  ExprPtr left, right;
  const Op op;
};

// `left op right` for a comparison or membership operator, with Python's results.
bool CompareValues(BinaryOpExpr::Op op, const Value& left, const Value& right);

struct ArgumentsExpression {
  std::vector<ExprPtr> args;
  std::vector<std::pair<std::string, ExprPtr>> kwargs;

  // The values of the arguments, with `*list` and `**dict` expanded.
  CallArguments evaluate(const std::shared_ptr<Context>& context) const;
};

// `object.method(args)`: the methods of Python's str, list and dict that templates use.
class MethodCallExpr : public Expression {
 public:
  MethodCallExpr(Location location, ExprPtr object, std::shared_ptr<VariableExpr> method,
                 ArgumentsExpression args)
      : Expression(std::move(location)),
        object(std::move(object)),
        method(std::move(method)),
        args(std::move(args)) {}
  Value do_evaluate(const std::shared_ptr<Context>& context) const override;

  ExprPtr object;
  std::shared_ptr<VariableExpr> method;
  ArgumentsExpression args;
};

// The method `name` of `object` called with `args` already evaluated.
Value CallMethod(const Value& object, const std::string& name, CallArguments& args,
                 const std::shared_ptr<Context>& context);

class CallExpr : public Expression {
 public:
  CallExpr(Location location, ExprPtr object, ArgumentsExpression args)
      : Expression(std::move(location)), object(std::move(object)), args(std::move(args)) {}
  Value do_evaluate(const std::shared_ptr<Context>& context) const override;

  ExprPtr object;
  ArgumentsExpression args;
};

// `value | f | g(args)`: `parts[0]` is the value, each later part a filter or a call of one.
class FilterExpr : public Expression {
 public:
  FilterExpr(Location location, std::vector<ExprPtr> parts)
      : Expression(std::move(location)), parts(std::move(parts)) {}
  Value do_evaluate(const std::shared_ptr<Context>& context) const override;

  // Records which parts are calls, so that rendering need not find out each time; run again after
  // any change to `parts`.
  void IndexCalls();

  std::vector<ExprPtr> parts;

 private:
  // For each part, the call it is or null, and the filter it names if that is a literal (a bound
  // built-in) or null; empty until `IndexCalls`.
  std::vector<const CallExpr*> calls_;
  std::vector<const Value*> literal_filters_;
};

// --- statements ---

// What a `for` or `set` assigns to: one name, or a tuple of targets (`a, (b, c)`) unpacked from an
// iterable.
struct AssignTarget {
  std::string name;                 // empty for a tuple
  std::vector<AssignTarget> items;  // the targets of a tuple
};

// The names `target` binds, in order.
std::vector<std::string> TargetNames(const AssignTarget& target);

// Assigns `value` to the names of `target` as Python does, unpacking each tuple of targets from an
// iterable of exactly as many items: `assign(i, v)` binds the i-th name of `TargetNames(target)`.
void Unpack(const AssignTarget& target, Value value,
            const std::function<void(size_t, Value)>& assign);

class SequenceNode : public TemplateNode {
 public:
  SequenceNode(Location location, std::vector<NodePtr> children)
      : TemplateNode(std::move(location)), children(std::move(children)) {}
  void do_render(std::ostringstream& out, const std::shared_ptr<Context>& context) const override;

  std::vector<NodePtr> children;
};

class TextNode : public TemplateNode {
 public:
  TextNode(Location location, std::string text)
      : TemplateNode(std::move(location)), text(std::move(text)) {}
  void do_render(std::ostringstream& out, const std::shared_ptr<Context>&) const override;

  const std::string text;
};

// `{{ expr }}`.
class ExpressionNode : public TemplateNode {
 public:
  ExpressionNode(Location location, ExprPtr expr)
      : TemplateNode(std::move(location)), expr(std::move(expr)) {}
  void do_render(std::ostringstream& out, const std::shared_ptr<Context>& context) const override;

  ExprPtr expr;
};

// `{% if %}`, `{% elif %}`, `{% else %}` (a null condition).
class IfNode : public TemplateNode {
 public:
  IfNode(Location location, std::vector<std::pair<ExprPtr, NodePtr>> cascade)
      : TemplateNode(std::move(location)), cascade(std::move(cascade)) {}
  void do_render(std::ostringstream& out, const std::shared_ptr<Context>& context) const override;

  std::vector<std::pair<ExprPtr, NodePtr>> cascade;
};

// The loop as parsed; `Instrument` replaces it by the loop that renders.
class ForNode : public TemplateNode {
 public:
  ForNode(Location location, AssignTarget target, ExprPtr iterable, ExprPtr condition, NodePtr body,
          bool recursive, NodePtr else_body)
      : TemplateNode(std::move(location)),
        target(std::move(target)),
        var_names(TargetNames(this->target)),
        iterable(std::move(iterable)),
        condition(std::move(condition)),
        body(std::move(body)),
        recursive(recursive),
        else_body(std::move(else_body)) {}
  void do_render(std::ostringstream&, const std::shared_ptr<Context>&) const override;

  const AssignTarget target;
  const std::vector<std::string> var_names;
  ExprPtr iterable, condition;
  NodePtr body;
  const bool recursive;
  NodePtr else_body;
};

// The macro as parsed; `Instrument` replaces it by the macro that renders.
class MacroNode : public TemplateNode {
 public:
  MacroNode(Location location, std::string name, Expression::Parameters params, NodePtr body)
      : TemplateNode(std::move(location)),
        name(std::move(name)),
        params(std::move(params)),
        body(std::move(body)) {}
  void do_render(std::ostringstream&, const std::shared_ptr<Context>&) const override;

  const std::string name;
  Expression::Parameters params;
  NodePtr body;
};

// `{% set a = v %}`, `{% set a, (b, c) = v %}` and `{% set ns.a = v %}` (`ns` not empty, `target`
// the attribute's name).
class SetNode : public TemplateNode {
 public:
  SetNode(Location location, std::string ns, AssignTarget target, ExprPtr value)
      : TemplateNode(std::move(location)),
        ns(std::move(ns)),
        target(std::move(target)),
        var_names(TargetNames(this->target)),
        value(std::move(value)) {}
  void do_render(std::ostringstream&, const std::shared_ptr<Context>& context) const override;

  const std::string ns;
  const AssignTarget target;
  const std::vector<std::string> var_names;
  ExprPtr value;
};

// `{% set name %}...{% endset %}`.
class SetTemplateNode : public TemplateNode {
 public:
  SetTemplateNode(Location location, std::string name, NodePtr template_value)
      : TemplateNode(std::move(location)),
        name(std::move(name)),
        template_value(std::move(template_value)) {}
  void do_render(std::ostringstream&, const std::shared_ptr<Context>& context) const override;

  const std::string name;
  NodePtr template_value;
};

}  // namespace velkara::library::template_internal

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_TREE_H_

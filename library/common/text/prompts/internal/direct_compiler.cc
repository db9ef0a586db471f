/*
 * Translates the engine's parsed template tree into the node and expression program that
 * DirectRenderer walks, for a limited set of constructs: text, sequences, output, if,
 * single-variable for and set, and a small set of expressions. Any other construct throws
 * NotCovered from deep inside the recursion; Create catches it and returns null, so the caller
 * must fall back to the engine for that template. Variable names are interned into the program's
 * shared name table alongside their built-in flags, and the compiler tracks how many loop bodies
 * enclose the current point to decide what `loop` means.
 */
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "library/common/text/prompts/internal/direct_program.h"
#include "library/common/text/prompts/internal/minja_tree.h"
#include "library/common/text/prompts/internal/template_builtins.h"
#include "minja.hpp"

namespace velkara::library::template_internal {
namespace direct {
namespace {

using ExprPtr = std::shared_ptr<minja::Expression>;
using NodePtr = std::shared_ptr<minja::TemplateNode>;
using Op = minja::BinaryOpExpr::Op;

// Template nodes nested deeper than this are left to the engine, which bounds recursion itself.
constexpr int kMaxDirectDepth = 64;

// Thrown while compiling: the template uses something not covered.
struct NotCovered {};

// Throwing unwinds the whole compilation, and Create drops the partly built program.
[[noreturn]] void Uncovered() { throw NotCovered{}; }

class Compiler {
 public:
  // Keeps a reference, so the program must outlive the compiler; CompileNode and CompileExpr
  // append names to it as they go.
  explicit Compiler(DirectRenderer::Program& program) : program_(program) {}

  // Dispatches on the node's dynamic type and recurses into children; depth counts nesting from
  // the root at 0, and past kMaxDirectDepth the whole template is left to the engine.
  std::unique_ptr<Node> CompileNode(const minja::TemplateNode* node, int depth) {
    if (node == nullptr || depth > kMaxDirectDepth) Uncovered();
    auto out = std::make_unique<Node>();
    if (auto* x = dynamic_cast<const minja::TextNode*>(node)) {
      out->kind = NodeKind::kText;
      out->text = Field<TextNodeText>(*x);
    } else if (auto* x = dynamic_cast<const minja::SequenceNode*>(node)) {
      out->kind = NodeKind::kSequence;
      for (const NodePtr& child : Field<SequenceChildren>(*x))
        out->children.push_back(CompileNode(child.get(), depth + 1));
    } else if (auto* x = dynamic_cast<const minja::ExpressionNode*>(node)) {
      out->kind = NodeKind::kOutput;
      out->exprs.push_back(CompileExpr(Field<ExpressionNodeExpr>(*x).get()));
    } else if (auto* x = dynamic_cast<const minja::IfNode*>(node)) {
      out->kind = NodeKind::kIf;
      for (const auto& [condition, body] : Field<IfNodeCascade>(*x)) {
        // A null condition marks the else branch; any other condition is wrapped so that it
        // evaluates to a boolean.
        out->exprs.push_back(condition ? Condition(CompileExpr(condition.get()), false) : nullptr);
        out->children.push_back(CompileNode(body.get(), depth + 1));
      }
    } else if (auto* x = dynamic_cast<const minja::ForNode*>(node)) {
      const std::vector<std::string>& names = Field<ForVarNames>(*x);
      // Recursive loops, loops with an inline filter condition, tuple unpacking and a loop
      // variable named `loop` all throw NotCovered.
      if (Field<ForRecursive>(*x) || Field<ForCondition>(*x) || names.size() != 1 ||
          names[0] == "loop") {
        Uncovered();
      }
      out->kind = NodeKind::kFor;
      out->name = Intern(names[0]);
      out->exprs.push_back(CompileExpr(Field<ForIterable>(*x).get()));
      // The depth is raised only around the body, so `loop` in the iterable or the else body
      // refers to an enclosing loop, or to an ordinary variable when there is none.
      ++loop_depth_;
      out->children.push_back(CompileNode(Field<ForBody>(*x).get(), depth + 1));
      --loop_depth_;
      const NodePtr& else_body = Field<ForElseBody>(*x);
      // A for node always gets exactly two children, with null when there is no else body, so the
      // renderer can index them by position.
      out->children.push_back(else_body ? CompileNode(else_body.get(), depth + 1) : nullptr);
    } else if (auto* x = dynamic_cast<const minja::SetNode*>(node)) {
      const std::vector<std::string>& names = Field<SetNodeNames>(*x);
      // Assignments to namespace attributes, or to more than one name at once, throw NotCovered.
      if (!Field<SetNodeNamespace>(*x).empty() || names.size() != 1 || names[0] == "loop")
        Uncovered();
      out->kind = NodeKind::kSet;
      out->name = Intern(names[0]);
      out->exprs.push_back(CompileExpr(Field<SetNodeValue>(*x).get()));
    } else {
      Uncovered();
    }
    return out;
  }

 private:
  // A linear search hands a repeated name the same index, so every reference to a variable shares
  // one slot; names and builtin grow in the same step and stay the same length.
  int Intern(const std::string& name) {
    for (size_t i = 0; i < program_.names.size(); ++i) {
      if (program_.names[i] == name) return static_cast<int>(i);
    }
    program_.names.push_back(name);
    program_.builtin.push_back(IsBuiltinName(name));
    return static_cast<int>(program_.names.size() - 1);
  }

  static std::unique_ptr<Expr> Make(ExprKind kind) {
    auto out = std::make_unique<Expr>();
    out->kind = kind;
    return out;
  }

  // The truth of `inner` as a boolean, negated if `negate`.
  static std::unique_ptr<Expr> Condition(std::unique_ptr<Expr> inner, bool negate) {
    // A boolean is its own truth.
    const bool boolean = inner->kind == ExprKind::kCondition || inner->kind == ExprKind::kAnd ||
                         inner->kind == ExprKind::kTest || inner->kind == ExprKind::kCompare;
    // An or, a choice or any plain value is not in the boolean list, so it gets wrapped in a
    // kCondition; a negated test or comparison is wrapped too, because only the wrapper carries
    // `not`.
    if (boolean && !negate) return inner;
    auto out = Make(ExprKind::kCondition);
    out->negate = negate;
    out->operands.push_back(std::move(inner));
    return out;
  }

  std::unique_ptr<Expr> CompileExpr(const minja::Expression* expr) {
    if (expr == nullptr) Uncovered();
    if (auto* x = dynamic_cast<const minja::LiteralExpr*>(expr))
      return Literal(Field<LiteralValue>(*x));
    if (auto* x = dynamic_cast<const minja::VariableExpr*>(expr)) {
      // Inside a loop, `loop` is only covered as `loop.<counter>`.
      if (x->get_name() == "loop" && loop_depth_ > 0) Uncovered();
      auto out = Make(ExprKind::kVariable);
      out->name = Intern(x->get_name());
      return out;
    }
    if (auto* x = dynamic_cast<const minja::SubscriptExpr*>(expr)) {
      const ExprPtr& base = Field<SubscriptBase>(*x);
      const ExprPtr& index = Field<SubscriptIndex>(*x);
      // Slices throw NotCovered.
      if (dynamic_cast<const minja::SliceExpr*>(index.get()) != nullptr) Uncovered();
      auto* variable = dynamic_cast<const minja::VariableExpr*>(base.get());
      // A subscript of `loop` inside a loop becomes a counter read rather than a lookup, and its
      // key must be one of Counter's names.
      if (variable != nullptr && variable->get_name() == "loop" && loop_depth_ > 0)
        return Counter(index.get());
      auto out = Make(ExprKind::kSubscript);
      out->operands.push_back(CompileExpr(base.get()));
      out->operands.push_back(CompileExpr(index.get()));
      return out;
    }
    if (auto* x = dynamic_cast<const minja::UnaryOpExpr*>(expr)) {
      switch (x->op) {
        case minja::UnaryOpExpr::Op::LogicalNot:
          return Condition(CompileExpr(x->expr.get()), true);
        case minja::UnaryOpExpr::Op::Plus:
          // A unary plus adds nothing of its own and compiles as its operand alone.
          return CompileExpr(x->expr.get());
        case minja::UnaryOpExpr::Op::Minus: {
          auto out = Make(ExprKind::kNegate);
          out->operands.push_back(CompileExpr(x->expr.get()));
          return out;
        }
        default:
          Uncovered();
      }
    }
    if (auto* x = dynamic_cast<const minja::BinaryOpExpr*>(expr)) return Binary(*x);
    if (auto* x = dynamic_cast<const minja::CallExpr*>(expr)) {
      auto* callee = dynamic_cast<const minja::VariableExpr*>(x->object.get());
      // Only `range` called with one to three positional arguments is covered; any other call
      // throws NotCovered.
      if (callee == nullptr || callee->get_name() != "range" || !x->args.kwargs.empty() ||
          x->args.args.empty() || x->args.args.size() > 3) {
        Uncovered();
      }
      auto out = Make(ExprKind::kRange);
      // Interning `range` lets the renderer check whether a variable of that name hides the
      // built-in.
      out->name = Intern("range");
      for (const ExprPtr& arg : x->args.args) {
        auto* unary = dynamic_cast<const minja::UnaryOpExpr*>(arg.get());
        // Spread arguments such as `*args` or `**kwargs` give an unknown argument count, so they
        // throw NotCovered.
        if (unary != nullptr && (unary->op == minja::UnaryOpExpr::Op::Expansion ||
                                 unary->op == minja::UnaryOpExpr::Op::ExpansionDict)) {
          Uncovered();
        }
        out->operands.push_back(CompileExpr(arg.get()));
      }
      return out;
    }
    if (auto* x = dynamic_cast<const minja::FilterExpr*>(expr)) {
      // Only `value|length` (or `count`); filters after an operator are rebound by the
      // instrumentation, so those are left to the engine.
      const std::vector<ExprPtr>& parts = Field<FilterExprParts>(*x);
      if (parts.size() != 2 || dynamic_cast<const minja::BinaryOpExpr*>(parts[0].get()) != nullptr)
        Uncovered();
      auto* filter = dynamic_cast<const minja::VariableExpr*>(parts[1].get());
      if (filter == nullptr || (filter->get_name() != "length" && filter->get_name() != "count"))
        Uncovered();
      auto out = Make(ExprKind::kLength);
      // The filter name is interned, so the renderer can look it up like any other name.
      out->name = Intern(filter->get_name());
      out->operands.push_back(CompileExpr(parts[0].get()));
      return out;
    }
    if (auto* x = dynamic_cast<const minja::IfExpr*>(expr)) {
      auto out = Make(ExprKind::kChoice);
      out->operands.push_back(Condition(CompileExpr(Field<IfExprCondition>(*x).get()), false));
      out->operands.push_back(CompileExpr(Field<IfExprThen>(*x).get()));
      const ExprPtr& otherwise = Field<IfExprElse>(*x);
      // A choice has two operands, or three when an else value is given.
      if (otherwise) out->operands.push_back(CompileExpr(otherwise.get()));
      return out;
    }
    Uncovered();
  }

  static std::unique_ptr<Expr> Literal(const minja::Value& value) {
    auto out = Make(ExprKind::kLiteral);
    // A null literal keeps the default Val, whose type is kNull.
    if (value.is_null()) {
      // The empty value.
    } else if (value.is_boolean()) {
      out->literal = Bool(value.get<bool>());
    } else if (value.is_number_integer()) {
      // The engine keeps integer literals above the signed range unsigned; those are its own.
      const Json number = value.get<Json>();
      if (number.is_number_unsigned() && number.get<uint64_t>() > INT64_MAX) Uncovered();
      out->literal = Int(value.get<int64_t>());
    } else if (value.is_number_float()) {
      out->literal.type = Val::Type::kFloat;
      out->literal.number = value.get<double>();
    } else if (value.is_string()) {
      out->text = value.get<std::string>();
      // The literal points into the Expr's own text field. The Expr lives on the heap behind a
      // unique_ptr, so moving the pointer around never moves the string.
      out->literal = String(&out->text);
    } else {
      Uncovered();
    }
    return out;
  }

  static std::unique_ptr<Expr> Counter(const minja::Expression* key) {
    static constexpr std::pair<std::string_view, LoopCounter> kCounters[] = {
        {"index", LoopCounter::kIndex},       {"index0", LoopCounter::kIndex0},
        {"revindex", LoopCounter::kRevindex}, {"revindex0", LoopCounter::kRevindex0},
        {"first", LoopCounter::kFirst},       {"last", LoopCounter::kLast},
        {"length", LoopCounter::kLength}};
    auto* literal = dynamic_cast<const minja::LiteralExpr*>(key);
    // The key must be a string literal; a computed key throws NotCovered.
    if (literal == nullptr || !Field<LiteralValue>(*literal).is_string()) Uncovered();
    const std::string name = Field<LiteralValue>(*literal).get<std::string>();
    for (const auto& [counter_name, counter] : kCounters) {
      // Only these seven names are covered; any other key falls through to Uncovered.
      if (name != counter_name) continue;
      auto out = Make(ExprKind::kLoopCounter);
      out->op = static_cast<int>(counter);
      return out;
    }
    Uncovered();
  }

  std::unique_ptr<Expr> Binary(const minja::BinaryOpExpr& x) {
    const Op op = Field<BinaryOp>(x);
    const minja::Expression* right = Field<BinaryRight>(x).get();
    std::unique_ptr<Expr> out;
    switch (op) {
      case Op::And:
        out = Make(ExprKind::kAnd);
        break;
      case Op::Or:
        out = Make(ExprKind::kOr);
        break;
      case Op::Is:
      case Op::IsNot: {
        out = Make(ExprKind::kTest);
        out->negate = op == Op::IsNot;
        // The right side of `is` names the test, so it becomes op, and only the left side is
        // compiled as an operand.
        out->op = static_cast<int>(TestNamed(right));
        out->operands.push_back(CompileExpr(Field<BinaryLeft>(x).get()));
        return out;
      }
      case Op::Eq:
      case Op::Ne:
      case Op::Lt:
      case Op::Gt:
      case Op::Le:
      case Op::Ge:
        out = Make(ExprKind::kCompare);
        break;
      case Op::Add:
      case Op::Sub:
      case Op::Mul:
        out = Make(ExprKind::kArithmetic);
        break;
      // Other operators, such as division, remainder, membership or string joining, throw
      // NotCovered.
      default:
        Uncovered();
    }
    // The engine's own operator value is kept, so the renderer can tell, for example, `<` from
    // `>=` within one kind.
    out->op = static_cast<int>(op);
    out->operands.push_back(CompileExpr(Field<BinaryLeft>(x).get()));
    out->operands.push_back(CompileExpr(right));
    return out;
  }

  static TestKind TestNamed(const minja::Expression* test) {
    static constexpr std::pair<std::string_view, TestKind> kTests[] = {
        {"none", TestKind::kNone},         {"boolean", TestKind::kBoolean},
        {"integer", TestKind::kInteger},   {"float", TestKind::kFloat},
        {"number", TestKind::kNumber},     {"string", TestKind::kString},
        {"mapping", TestKind::kMapping},   {"iterable", TestKind::kIterable},
        {"sequence", TestKind::kSequence}, {"defined", TestKind::kDefined},
        {"true", TestKind::kTrue},         {"false", TestKind::kFalse}};
    auto* variable = dynamic_cast<const minja::VariableExpr*>(test);
    // Only a bare test name is covered; a test given any other way throws NotCovered.
    if (variable == nullptr) Uncovered();
    const std::string name = variable->get_name();
    for (const auto& [test_name, kind] : kTests) {
      if (name == test_name) return kind;
    }
    Uncovered();
  }

  DirectRenderer::Program& program_;
  // Loop bodies enclosing what is being compiled; `loop` names the innermost one's counters.
  int loop_depth_ = 0;
};

}  // namespace
}  // namespace direct

// Returns null whenever any part of the tree falls outside the covered subset, and the caller must
// then render with the engine; otherwise the finished program goes to the new renderer.
std::unique_ptr<DirectRenderer> DirectRenderer::Create(const minja::TemplateNode& root) {
  auto program = std::make_unique<Program>();
  try {
    direct::Compiler compiler(*program);
    program->root = compiler.CompileNode(&root, 0);
  } catch (const direct::NotCovered&) {
    return nullptr;
  }
  return std::unique_ptr<DirectRenderer>(new DirectRenderer(std::move(program)));
}

}  // namespace velkara::library::template_internal

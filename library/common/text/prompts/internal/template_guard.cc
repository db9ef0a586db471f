#include "library/common/text/prompts/internal/template_guard.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "library/common/text/prompts/internal/template_arithmetic.h"
#include "library/common/text/prompts/internal/template_builtins.h"
#include "library/common/text/prompts/internal/template_nodes.h"
#include "library/common/text/prompts/internal/template_syntax.h"
#include "library/common/text/prompts/internal/template_values.h"

namespace velkara::library::template_internal {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

namespace {

// Mentions of `loop` seen so far by the instrumentation running on this thread.
thread_local int64_t t_loop_mentions = 0;
// Statements seen so far by the instrumentation on this thread that assign names in the scope
// they run in (`set`, `macro`).
thread_local int64_t t_scope_writes = 0;
// Of those, the mentions `loop.name` with a constant name, and each such name in order.
thread_local int64_t t_loop_attribute_mentions = 0;
thread_local std::vector<std::string> t_loop_attributes;

// Bytes written to a render's output stream so far: what `tellp` reports, read from the stream's
// buffer without `tellp`'s sentry and virtual seek. The buffer's put area pointers are protected;
// a pointer to the member named through a derived class reads them.
struct PutArea : std::stringbuf {
  static size_t Written(std::ostringstream& out) {
    if (out.fail()) return static_cast<size_t>(out.tellp());
    std::stringbuf* buffer = out.rdbuf();
    return static_cast<size_t>((buffer->*&PutArea::pptr)() - (buffer->*&PutArea::pbase)());
  }
};

// Wraps every template node: one rendering step, one level of nesting, and a bound on what the
// node's output stream holds afterwards.
class GuardNode : public TemplateNode {
 public:
  explicit GuardNode(NodePtr inner) : TemplateNode(Location{}), inner_(std::move(inner)) {}

  void do_render(std::ostringstream& out, const std::shared_ptr<Context>& context) const override {
    RenderScope::State* state = CurrentRenderState();
    if (state == nullptr) {
      inner_->render(out, context);
      return;
    }
    CountRenderStep();
    if (state->depth >= kMaxRenderDepth ||
        state->stack_base - StackPointer() > kMaxRenderStackBytes) {
      throw std::runtime_error("Template rendering nested too deeply (recursion limit reached).");
    }
    ++state->depth;
    struct Leave {
      RenderScope::State* state;
      ~Leave() { --state->depth; }
    } leave{state};
    inner_->render(out, context);
    if (PutArea::Written(out) > kMaxOutputBytes) {
      throw std::runtime_error(absl::StrCat(
          "Rendered text too long: a template may render at most ", kMaxOutputBytes, " bytes."));
    }
  }

 private:
  const NodePtr inner_;
};

class GuardedBinaryExpr : public Expression {
 public:
  GuardedBinaryExpr(const Location& location, ExprPtr left, ExprPtr right, ArithmeticOp op)
      : Expression(location), left_(std::move(left)), right_(std::move(right)), op_(op) {}

  Value do_evaluate(const std::shared_ptr<Context>& context) const override {
    Value l = left_->evaluate(context);
    return Apply(op_, l, right_->evaluate(context));
  }

 private:
  const ExprPtr left_, right_;
  const ArithmeticOp op_;
};

// `-x`, failing instead of overflowing on the smallest integer.
class GuardedNegateExpr : public Expression {
 public:
  GuardedNegateExpr(const Location& location, ExprPtr operand)
      : Expression(location), operand_(std::move(operand)) {}

  Value do_evaluate(const std::shared_ptr<Context>& context) const override {
    return Negate(operand_->evaluate(context));
  }

 private:
  const ExprPtr operand_;
};

// Python slicing: indices are clamped to the sequence, never read past it.
class GuardedSliceExpr : public Expression {
 public:
  GuardedSliceExpr(const Location& location, ExprPtr base, std::shared_ptr<SliceExpr> slice)
      : Expression(location), base_(std::move(base)), slice_(std::move(slice)) {}

  Value do_evaluate(const std::shared_ptr<Context>& context) const override {
    Value target = base_->evaluate(context);
    auto bound = [&](const ExprPtr& e) -> std::optional<int64_t> {
      if (!e) return std::nullopt;
      Value v = e->evaluate(context);
      if (v.is_undefined() || v.is_none()) return std::nullopt;
      return ToInteger(v, "slice index");
    };
    std::optional<int64_t> start = bound(slice_->start), end = bound(slice_->end),
                           step_value = bound(slice_->step);
    int64_t step = step_value.value_or(1);
    if (step == 0) throw std::runtime_error("slice step cannot be zero");
    if (target.is_undefined()) throw std::runtime_error("Cannot slice an undefined value");
    if (!target.is_string() && !target.is_sequence()) {
      throw std::runtime_error("'" + TypeName(target) + "' object is not subscriptable");
    }
    // Strings are sliced by character, not by byte.
    const std::string* text = target.is_string() ? &target.string() : nullptr;
    const size_t characters = text != nullptr ? CodePointCount(*text) : 0;
    const bool ascii = text != nullptr && characters == text->size();
    const int64_t len = static_cast<int64_t>(text == nullptr ? target.items().size() : characters);
    auto clamp = [&](std::optional<int64_t> index, int64_t fallback) {
      if (!index.has_value()) return fallback;
      int64_t i = *index;
      if (i < 0) {
        i += len;
        if (i < 0) i = step < 0 ? -1 : 0;
      } else if (i >= len) {
        i = step < 0 ? len - 1 : len;
      }
      return i;
    };
    int64_t from = clamp(start, step < 0 ? len - 1 : 0);
    int64_t to = clamp(end, step < 0 ? -1 : len);
    if (text != nullptr) {
      if (step == 1) {
        if (from >= to) return Value(std::string());
        if (ascii) return Value(text->substr(from, to - from));
        // One pass to the two ends, without a table of every character.
        size_t byte_from = 0, i = 0;
        int64_t index = 0;
        for (; i < text->size(); ++i) {
          if ((static_cast<unsigned char>((*text)[i]) & 0xC0) == 0x80) continue;
          if (index == from) byte_from = i;
          if (index == to) break;
          ++index;
        }
        return Value(text->substr(byte_from, i - byte_from));
      }
      // Other steps: where each character starts (ASCII: characters are bytes).
      std::vector<size_t> offsets;
      if (!ascii) offsets = CodePointOffsets(*text);
      auto begin = [&](int64_t i) { return offsets.empty() ? size_t(i) : offsets[size_t(i)]; };
      std::string out;
      for (int64_t i = from; step > 0 ? i < to : i > to; i += step)
        out.append(*text, begin(i), begin(i + 1) - begin(i));
      return Value(out);
    }
    Value::List out;
    for (int64_t i = from; step > 0 ? i < to : i > to; i += step)
      out.push_back(target.items()[static_cast<size_t>(i)]);
    return target.is_tuple() ? Value::MakeTuple(std::move(out)) : Value::MakeList(std::move(out));
  }

 private:
  const ExprPtr base_;
  const std::shared_ptr<SliceExpr> slice_;
};

// Python's `str.format` for the replacement fields templates use: `{}`, `{0}`, `{name}` and the
// doubled braces; a format spec (as in "{:>5}") or conversion is refused.
Value StrFormat(const std::string& format, const CallArguments& args) {
  std::string out;
  size_t next_auto = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '}') {
      if (i + 1 < format.size() && format[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      throw std::runtime_error("Single '}' encountered in format string");
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    const size_t close = format.find('}', i);
    if (close == std::string::npos)
      throw std::runtime_error("Single '{' encountered in format string");
    const std::string field = format.substr(i + 1, close - i - 1);
    if (field.find_first_of(":!.[{") != std::string::npos)
      throw std::runtime_error("str.format: format specifications are not supported: {" + field +
                               "}");
    const Value* value = nullptr;
    if (field.empty() || std::all_of(field.begin(), field.end(), ::isdigit)) {
      const size_t index = field.empty() ? next_auto++ : std::stoul(field);
      if (index >= args.args.size())
        throw std::runtime_error("Replacement index " + std::to_string(index) + " out of range");
      value = &args.args[index];
    } else {
      for (const auto& [name, v] : args.kwargs) {
        if (name == field) value = &v;
      }
      if (value == nullptr) throw std::runtime_error("KeyError: '" + field + "'");
    }
    out += PyStr(*value);
    CheckStringSize(out.size());
    i = close;
  }
  return Value(out);
}

// Python's `str.split(sep=None, maxsplit=-1)`: without a separator, on runs of whitespace with
// none kept at either end.
Value Split(const std::string& text, const CallArguments& args) {
  const bool by_whitespace = args.args.empty() || args.args[0].is_none();
  int64_t max_splits = args.args.size() == 2 ? ToInteger(args.args[1], "split") : -1;
  Value::List parts;
  auto add = [&](std::string part) {
    CheckListSize(parts.size() + 1);
    parts.push_back(Value(std::move(part)));
  };
  if (!by_whitespace) {
    if (!args.args[0].is_string()) throw std::runtime_error("must be str or None");
    const std::string& sep = args.args[0].string();
    if (sep.empty()) throw std::runtime_error("empty separator");
    size_t start = 0;
    for (size_t at = text.find(sep); at != std::string::npos && max_splits != 0;
         at = text.find(sep, start), --max_splits) {
      add(text.substr(start, at - start));
      start = at + sep.size();
    }
    add(text.substr(start));
    return Value::MakeList(std::move(parts));
  }
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t i = 0;
  while (true) {
    while (i < text.size() && space(text[i])) ++i;
    if (i == text.size()) break;
    if (max_splits == 0) {
      size_t end = text.size();
      while (end > i && space(text[end - 1])) --end;
      add(text.substr(i, end - i));
      break;
    }
    size_t end = i;
    while (end < text.size() && !space(text[end])) ++end;
    add(text.substr(i, end - i));
    --max_splits;
    i = end;
  }
  return Value::MakeList(std::move(parts));
}

// Method calls bounded or checked here: `s.replace(...)` bounded, `s.format(...)`, `s.upper()` and
// the other case changes with Unicode case mappings, and `l.append(x)` / `l.insert(i, x)` /
// `d.update(...)` refusing a value that holds the container or nests too deeply. Other calls go to
// `CallMethod`.
class GuardedMethodCall : public Expression {
 public:
  GuardedMethodCall(const Location& location, ExprPtr object, std::shared_ptr<VariableExpr> method,
                    ArgumentsExpression args)
      : Expression(location),
        object_(std::move(object)),
        method_(std::move(method)),
        args_(std::move(args)) {}

  Value do_evaluate(const std::shared_ptr<Context>& context) const override {
    Value object = object_->evaluate(context);
    CallArguments args = args_.evaluate(context);
    const std::string& name = method_->get_name();
    if (object.is_string()) {
      if (name == "replace" && args.kwargs.empty() &&
          (args.args.size() == 2 || args.args.size() == 3)) {
        args.args.insert(args.args.begin(), object);
        return ReplaceFilter(args);
      }
      const std::string& text = object.string();
      if (name == "format") return StrFormat(text, args);
      if ((name == "find" || name == "count") && args.args.size() == 1 && args.kwargs.empty() &&
          args.args[0].is_string()) {
        const std::string& needle = args.args[0].string();
        if (name == "find") {
          const size_t at = text.find(needle);
          // Python counts characters, not bytes.
          return Value(at == std::string::npos ? int64_t{-1}
                                               : static_cast<int64_t>(CodePointCount(
                                                     std::string_view(text).substr(0, at))));
        }
        if (needle.empty()) return Value(static_cast<int64_t>(CodePointCount(text) + 1));
        int64_t count = 0;
        for (size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, at + needle.size()))
          ++count;
        return Value(count);
      }
      if (name == "split" && args.args.size() <= 2 && args.kwargs.empty()) return Split(text, args);
      if (name == "join" && args.args.size() == 1 && args.kwargs.empty()) {
        std::string out;
        size_t index = 0;
        for (const Value& item : Items(args.args[0], "join")) {
          if (!item.is_string()) {
            throw std::runtime_error("sequence item " + std::to_string(index) +
                                     ": expected str instance");
          }
          if (index++ > 0) out += text;
          out += item.string();
          CheckStringSize(out.size());
        }
        return Value(out);
      }
      if (args.args.empty() && args.kwargs.empty()) {
        if (name == "upper" || name == "lower") return Value(ChangeCase(text, name == "upper"));
        if (name == "title") return Value(TitleCase(text));
        if (name == "capitalize") return Value(CapitalizeCase(text));
      }
    }
    if (name == "update" && object.is_dict() && args.args.size() <= 1) {
      if (!args.args.empty()) {
        const Value& other = args.args[0];
        if (!other.is_dict()) throw std::runtime_error("update() takes a mapping");
        // A copy: `d.update(d)` must not walk entries it is changing.
        const std::vector<Dict::Entry> entries = other.dict().entries();
        for (const auto& [key, value] : entries) {
          CheckStorable(value, &object);
          object.dict().Set(key, value);
        }
      }
      for (auto& [key, value] : args.kwargs) {
        CheckStorable(value, &object);
        object.dict().Set(Value(key), value);
      }
      return Value::None();
    }
    if ((name == "append" || name == "insert") && object.is_list()) {
      for (const auto& arg : args.args) CheckStorable(arg, &object);
    }
    return CallMethod(object, name, args, context);
  }

 private:
  const ExprPtr object_;
  const std::shared_ptr<VariableExpr> method_;
  const ArgumentsExpression args_;
};

// `x is test`, `x is test(args)` and `x is not ...`, with Jinja2's tests.
class TestExpr : public Expression {
 public:
  TestExpr(const Location& location, ExprPtr operand, std::string test, ArgumentsExpression args,
           bool negate)
      : Expression(location),
        operand_(std::move(operand)),
        test_(std::move(test)),
        args_(std::move(args)),
        negate_(negate) {}

  Value do_evaluate(const std::shared_ptr<Context>& context) const override {
    Value value = operand_->evaluate(context);
    CallArguments args = args_.evaluate(context);
    if (!args.kwargs.empty()) throw std::runtime_error("Tests take no keyword arguments");
    return Value(RunTest(test_, value, args.args) != negate_);
  }

 private:
  const ExprPtr operand_;
  const std::string test_;
  const ArgumentsExpression args_;
  const bool negate_;
};

// `==` and `!=`, as Python compares: numbers by value, containers item by item (bounded depth).
class EqualityExpr : public Expression {
 public:
  EqualityExpr(const Location& location, ExprPtr left, ExprPtr right, bool negate)
      : Expression(location), left_(std::move(left)), right_(std::move(right)), negate_(negate) {}

  Value do_evaluate(const std::shared_ptr<Context>& context) const override {
    Value l = left_->evaluate(context);
    return Value(Equal(l, right_->evaluate(context)) != negate_);
  }

 private:
  const ExprPtr left_, right_;
  const bool negate_;
};

// A list or dict literal, refused when it would nest too deeply.
class CheckedContainerExpr : public Expression {
 public:
  CheckedContainerExpr(const Location& location, ExprPtr inner)
      : Expression(location), inner_(std::move(inner)) {}

  Value do_evaluate(const std::shared_ptr<Context>& context) const override {
    Value value = inner_->evaluate(context);
    CheckStorable(value, nullptr);
    return value;
  }

 private:
  const ExprPtr inner_;
};

// The value of `{% set ns.name = value %}`, refused when it holds the namespace itself or nests
// too deeply.
class NamespaceStoreExpr : public Expression {
 public:
  NamespaceStoreExpr(const Location& location, ExprPtr inner, std::string ns)
      : Expression(location), inner_(std::move(inner)), ns_(std::move(ns)) {}

  Value do_evaluate(const std::shared_ptr<Context>& context) const override {
    Value value = inner_->evaluate(context);
    Value ns = context->get(ns_);
    CheckStorable(value, &ns);
    return value;
  }

 private:
  const ExprPtr inner_;
  const std::string ns_;
};

// Filters whose result depends on nothing but their arguments and is at most a small multiple of
// their size, so that a constant use is cheap to write once at compile time.
bool IsPureFilter(const std::string& name) {
  static constexpr std::string_view kPure[] = {
      "abs",     "capitalize", "count",  "default",    "dictsort", "e",      "escape",
      "first",   "float",      "format", "int",        "items",    "join",   "last",
      "length",  "list",       "lower",  "max",        "min",      "reject", "rejectattr",
      "reverse", "round",      "select", "selectattr", "sort",     "string", "sum",
      "title",   "tojson",     "trim",   "truncate",   "unique",   "upper",  "wordcount"};
  return std::find(std::begin(kPure), std::end(kPure), name) != std::end(kPure);
}

// True if `e` is a number written in the template (with a sign, or arithmetic of such numbers).
bool IsNumberConstant(const Expression* e) {
  if (auto* x = dynamic_cast<const LiteralExpr*>(e)) return x->value.is_number();
  if (auto* x = dynamic_cast<const UnaryOpExpr*>(e)) {
    using Op = UnaryOpExpr::Op;
    return (x->op == Op::Plus || x->op == Op::Minus) && IsNumberConstant(x->expr.get());
  }
  if (auto* x = dynamic_cast<const BinaryOpExpr*>(e)) {
    using Op = BinaryOpExpr::Op;
    const Op op = x->op;
    return (op == Op::Add || op == Op::Sub || op == Op::Mul || op == Op::MulMul || op == Op::Div ||
            op == Op::DivDiv || op == Op::Mod) &&
           IsNumberConstant(x->left.get()) && IsNumberConstant(x->right.get());
  }
  return false;
}

// The name slot of a filter in a chain: `f` itself or the callee of `f(args)`.
ExprPtr& FilterNameSlot(ExprPtr& part) {
  if (auto* call = dynamic_cast<CallExpr*>(part.get())) return call->object;
  return part;
}

bool IsConstantArguments(const ArgumentsExpression& args);

// True if `e` (not yet instrumented) reads no variable and calls nothing but pure built-in
// filters, so that it renders the same text in every render.
bool IsConstantExpr(const Expression* e) {
  if (e == nullptr) return true;
  if (dynamic_cast<const LiteralExpr*>(e) != nullptr) return true;
  if (auto* x = dynamic_cast<const VariableExpr*>(e)) return x->get_name() == "none";
  if (auto* x = dynamic_cast<const UnaryOpExpr*>(e)) {
    using Op = UnaryOpExpr::Op;
    return (x->op == Op::Plus || x->op == Op::Minus || x->op == Op::LogicalNot) &&
           IsConstantExpr(x->expr.get());
  }
  if (auto* x = dynamic_cast<const BinaryOpExpr*>(e)) {
    using Op = BinaryOpExpr::Op;
    const Op op = x->op;
    if (op == Op::Is || op == Op::IsNot) return false;
    // Repetition of a text or a list grows with the count: only products of numbers.
    if (op == Op::Mul || op == Op::MulMul) return IsNumberConstant(x);
    return IsConstantExpr(x->left.get()) && IsConstantExpr(x->right.get());
  }
  if (auto* x = dynamic_cast<const IfExpr*>(e)) {
    return IsConstantExpr(x->condition.get()) && IsConstantExpr(x->then_expr.get()) &&
           IsConstantExpr(x->else_expr.get());
  }
  if (auto* x = dynamic_cast<const ArrayExpr*>(e)) {
    for (const auto& element : x->elements) {
      if (!IsConstantExpr(element.get())) return false;
    }
    return true;
  }
  if (auto* x = dynamic_cast<const DictExpr*>(e)) {
    for (const auto& [key, value] : x->elements) {
      if (!IsConstantExpr(key.get()) || !IsConstantExpr(value.get())) return false;
    }
    return true;
  }
  if (auto* x = dynamic_cast<const SliceExpr*>(e)) {
    return IsConstantExpr(x->start.get()) && IsConstantExpr(x->end.get()) &&
           IsConstantExpr(x->step.get());
  }
  if (auto* x = dynamic_cast<const SubscriptExpr*>(e)) {
    return IsConstantExpr(x->base.get()) && IsConstantExpr(x->index.get());
  }
  if (auto* x = dynamic_cast<const FilterExpr*>(e)) {
    const std::vector<ExprPtr>& parts = x->parts;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i == 0) {
        if (!IsConstantExpr(parts[i].get())) return false;
        continue;
      }
      ExprPtr part = parts[i];
      auto* name = dynamic_cast<const VariableExpr*>(FilterNameSlot(part).get());
      if (name == nullptr || !IsPureFilter(name->get_name())) return false;
      if (auto* call = dynamic_cast<const CallExpr*>(part.get());
          call != nullptr && !IsConstantArguments(call->args)) {
        return false;
      }
    }
    return true;
  }
  return false;
}

bool IsConstantArguments(const ArgumentsExpression& args) {
  for (const auto& arg : args.args) {
    if (!IsConstantExpr(arg.get())) return false;
  }
  for (const auto& [name, arg] : args.kwargs) {
    if (!IsConstantExpr(arg.get())) return false;
  }
  return true;
}

// Binds a filter of a chain that names a built-in to the built-in itself: filters live apart from
// variables, so a variable or macro of the same name does not hide one, and nothing is looked up
// while rendering.
void BindBuiltinFilter(ExprPtr& part) {
  ExprPtr& name_slot = FilterNameSlot(part);
  auto* name = dynamic_cast<VariableExpr*>(name_slot.get());
  if (name == nullptr) return;
  Value function = BuiltinFunction(name->get_name());
  if (function.is_callable()) name_slot = MakeLiteralExpr(name->location, function);
}

void InstrumentExpr(ExprPtr& slot);
void InstrumentNode(NodePtr& slot);

// A condition whose value is only tested for truth becomes a boolean read in place; one whose value
// is also used (`and`, `or`) keeps it.
void InstrumentCondition(ExprPtr& slot, bool value_used = false) {
  if (!slot) return;
  InstrumentExpr(slot);
  if (!value_used) slot = MakeConditionExpr(slot->location, slot, false);
}

void InstrumentArguments(ArgumentsExpression& args) {
  for (auto& arg : args.args) InstrumentExpr(arg);
  for (auto& [name, arg] : args.kwargs) InstrumentExpr(arg);
}

std::optional<ArithmeticOp> GuardedOp(BinaryOpExpr::Op op) {
  using Op = BinaryOpExpr::Op;
  switch (op) {
    case Op::Add:
      return ArithmeticOp::kAdd;
    case Op::Sub:
      return ArithmeticOp::kSub;
    case Op::Mul:
      return ArithmeticOp::kMul;
    case Op::MulMul:
      return ArithmeticOp::kPow;
    case Op::Div:
      return ArithmeticOp::kDiv;
    case Op::DivDiv:
      return ArithmeticOp::kFloorDiv;
    case Op::Mod:
      return ArithmeticOp::kMod;
    case Op::StrConcat:
      return ArithmeticOp::kConcat;
    default:
      return std::nullopt;
  }
}

void InstrumentExpr(ExprPtr& slot) {
  if (!slot) return;
  Expression* e = slot.get();
  if (auto* x = dynamic_cast<LiteralExpr*>(e)) {
    slot = MakeLiteralExpr(x->location, x->value);
  } else if (auto* x = dynamic_cast<VariableExpr*>(e)) {
    if (x->get_name() == "loop") ++t_loop_mentions;
    if (x->get_name() == "none") {
      slot = MakeLiteralExpr(x->location, Value::None());
    } else {
      slot = MakeVariableExpr(x->location, x->get_name());
    }
  } else if (auto* x = dynamic_cast<IfExpr*>(e)) {
    InstrumentCondition(x->condition);
    InstrumentExpr(x->then_expr);
    InstrumentExpr(x->else_expr);
  } else if (auto* x = dynamic_cast<ArrayExpr*>(e)) {
    for (auto& element : x->elements) InstrumentExpr(element);
    if (!x->elements.empty()) slot = std::make_shared<CheckedContainerExpr>(x->location, slot);
  } else if (auto* x = dynamic_cast<DictExpr*>(e)) {
    for (auto& [key, value] : x->elements) {
      InstrumentExpr(key);
      InstrumentExpr(value);
    }
    if (!x->elements.empty()) slot = std::make_shared<CheckedContainerExpr>(x->location, slot);
  } else if (auto* x = dynamic_cast<SliceExpr*>(e)) {
    InstrumentExpr(x->start);
    InstrumentExpr(x->end);
    InstrumentExpr(x->step);
  } else if (auto* x = dynamic_cast<SubscriptExpr*>(e)) {
    ExprPtr& base = x->base;
    ExprPtr& index = x->index;
    InstrumentExpr(base);
    InstrumentExpr(index);
    if (auto slice = std::dynamic_pointer_cast<SliceExpr>(index)) {
      slot = std::make_shared<GuardedSliceExpr>(x->location, base, std::move(slice));
    } else if (auto* literal = dynamic_cast<LiteralExpr*>(index.get())) {
      const Value& key = literal->value;
      auto* variable = dynamic_cast<VariableExpr*>(base.get());
      if (variable != nullptr && variable->get_name() == "loop" && key.is_string()) {
        ++t_loop_attribute_mentions;
        t_loop_attributes.push_back(key.string());
      }
      if (key.is_string() || key.is_int()) slot = MakeConstantSubscriptExpr(x->location, base, key);
    }
  } else if (auto* x = dynamic_cast<UnaryOpExpr*>(e)) {
    InstrumentExpr(x->expr);
    if (x->op == UnaryOpExpr::Op::LogicalNot) {
      if (x->expr) slot = MakeConditionExpr(x->location, x->expr, /*negate=*/true);
    } else if (x->op == UnaryOpExpr::Op::Minus && x->expr) {
      slot = std::make_shared<GuardedNegateExpr>(x->location, x->expr);
    }
  } else if (auto* x = dynamic_cast<BinaryOpExpr*>(e);
             x != nullptr &&
             (x->op == BinaryOpExpr::Op::Add || x->op == BinaryOpExpr::Op::StrConcat)) {
    // A chain parses left-deep (`a + b ~ c` is `(a + b) ~ c`): its operators are down the left
    // side, innermost first.
    std::vector<BinaryOpExpr*> spine;
    for (auto* link = x; link != nullptr && (link->op == BinaryOpExpr::Op::Add ||
                                             link->op == BinaryOpExpr::Op::StrConcat);
         link = dynamic_cast<BinaryOpExpr*>(link->left.get())) {
      spine.push_back(link);
    }
    std::reverse(spine.begin(), spine.end());
    ExprPtr first = spine.front()->left;
    InstrumentExpr(first);
    std::vector<ConcatLink> links;
    links.reserve(spine.size());
    for (BinaryOpExpr* link : spine) {
      ExprPtr operand = link->right;
      InstrumentExpr(operand);
      links.push_back({link->location, *GuardedOp(link->op), std::move(operand)});
    }
    slot = MakeConcatChainExpr(x->location, std::move(first), std::move(links));
  } else if (auto* x = dynamic_cast<BinaryOpExpr*>(e)) {
    ExprPtr& left = x->left;
    ExprPtr& right = x->right;
    const BinaryOpExpr::Op op = x->op;
    using Op = BinaryOpExpr::Op;
    if (op == Op::And) {
      InstrumentCondition(left, /*value_used=*/true);
      InstrumentCondition(right, /*value_used=*/true);
    } else if (op == Op::Or) {
      InstrumentCondition(left, /*value_used=*/true);
      InstrumentExpr(right);
    } else if (op == Op::Is || op == Op::IsNot) {
      InstrumentExpr(left);
      // The right side names a test, with or without arguments.
      ArgumentsExpression test_args;
      std::string test;
      if (auto* name = dynamic_cast<VariableExpr*>(right.get())) {
        test = name->get_name();
      } else if (auto* call = dynamic_cast<CallExpr*>(right.get());
                 call != nullptr && dynamic_cast<VariableExpr*>(call->object.get())) {
        test = static_cast<VariableExpr*>(call->object.get())->get_name();
        InstrumentArguments(call->args);
        test_args = call->args;
      } else {
        throw std::runtime_error("Right side of 'is' must name a test");
      }
      slot = std::make_shared<TestExpr>(x->location, left, std::move(test), std::move(test_args),
                                        op == Op::IsNot);
      return;
    } else {
      InstrumentExpr(left);
      InstrumentExpr(right);
    }
    if (auto guarded = GuardedOp(op)) {
      slot = std::make_shared<GuardedBinaryExpr>(x->location, left, right, *guarded);
    } else if (op == Op::Eq || op == Op::Ne) {
      slot = std::make_shared<EqualityExpr>(x->location, left, right, op == Op::Ne);
    }
  } else if (auto* x = dynamic_cast<MethodCallExpr*>(e)) {
    ExprPtr& object = x->object;
    ArgumentsExpression& args = x->args;
    InstrumentExpr(object);
    InstrumentArguments(args);
    const auto& method = x->method;
    static const char* const kGuarded[] = {"replace", "format",     "append", "insert", "upper",
                                           "lower",   "capitalize", "title",  "join",   "update",
                                           "split",   "find",       "count"};
    if (method && std::find(std::begin(kGuarded), std::end(kGuarded), method->get_name()) !=
                      std::end(kGuarded)) {
      slot = std::make_shared<GuardedMethodCall>(x->location, object, method, args);
    }
  } else if (auto* x = dynamic_cast<CallExpr*>(e)) {
    InstrumentExpr(x->object);
    InstrumentArguments(x->args);
  } else if (auto* x = dynamic_cast<ChainedComparisonExpr*>(e)) {
    for (auto& operand : x->operands) InstrumentExpr(operand);
  } else if (auto* x = dynamic_cast<BlockTextExpr*>(e)) {
    InstrumentNode(x->body);
  } else if (auto* x = dynamic_cast<CallerExpr*>(e)) {
    ++t_scope_writes;
    for (auto& [name, default_value] : x->params) InstrumentExpr(default_value);
    InstrumentNode(x->body);
  } else if (auto* x = dynamic_cast<FilterExpr*>(e)) {
    std::vector<ExprPtr>& parts = x->parts;
    for (size_t i = 1; i < parts.size(); ++i) BindBuiltinFilter(parts[i]);
    for (auto& part : parts) InstrumentExpr(part);
    x->IndexCalls();
  }
}

// The text of a node that reads no variable, rendered now within the limits of the current
// render scope; nothing if rendering fails (the error is left to each render, as it was) or the
// text is too long to keep.
std::optional<std::string> RenderConstant(const TemplateNode& node) {
  constexpr size_t kMaxConstantBytes = 64 << 10;
  try {
    auto context = std::make_shared<Context>(MakeBuiltinsContext());
    std::ostringstream out;
    node.render(out, context);
    std::string text = std::move(out).str();
    if (text.size() > kMaxConstantBytes) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void InstrumentNode(NodePtr& slot) {
  if (!slot) return;
  TemplateNode* n = slot.get();
  if (auto* x = dynamic_cast<SequenceNode*>(n)) {
    for (auto& child : x->children) InstrumentNode(child);
  } else if (auto* x = dynamic_cast<ExpressionNode*>(n)) {
    ExprPtr& expr = x->expr;
    const bool constant = IsConstantExpr(expr.get());
    const Location location = x->location();
    InstrumentExpr(expr);
    slot = MakeExpressionNode(location, expr);
    if (constant) {
      // Written once here; still a step, so a loop over it stays bounded.
      if (std::optional<std::string> text = RenderConstant(*slot)) {
        slot = std::make_shared<GuardNode>(MakeTextNode(location, std::move(*text)));
        return;
      }
    }
  } else if (auto* x = dynamic_cast<IfNode*>(n)) {
    for (auto& [condition, body] : x->cascade) {
      InstrumentCondition(condition);
      InstrumentNode(body);
    }
    slot = MakeIfNode(x->location(), x->cascade);
  } else if (auto* x = dynamic_cast<ForNode*>(n)) {
    InstrumentExpr(x->iterable);
    const int64_t mentions_before = t_loop_mentions;
    const int64_t writes_before = t_scope_writes;
    const int64_t attribute_mentions_before = t_loop_attribute_mentions;
    const size_t attributes_before = t_loop_attributes.size();
    InstrumentCondition(x->condition);
    InstrumentNode(x->body);
    InstrumentNode(x->else_body);
    std::optional<std::vector<std::string>> loop_attributes;
    if (t_loop_mentions - mentions_before ==
        t_loop_attribute_mentions - attribute_mentions_before) {
      loop_attributes.emplace(t_loop_attributes.begin() + attributes_before,
                              t_loop_attributes.end());
    }
    slot = MakeLoopNode(x->location(), x->target, x->iterable, x->condition, x->body, x->else_body,
                        t_loop_mentions != mentions_before, x->recursive,
                        t_scope_writes != writes_before, loop_attributes);
  } else if (auto* x = dynamic_cast<MacroNode*>(n)) {
    ++t_scope_writes;
    for (auto& [name, default_value] : x->params) InstrumentExpr(default_value);
    InstrumentNode(x->body);
    slot = MakeMacroNode(x->location(), x->name, x->params, x->body);
  } else if (auto* x = dynamic_cast<SetNode*>(n)) {
    ++t_scope_writes;
    InstrumentExpr(x->value);
    if (!x->ns.empty() && x->value) {
      x->value = std::make_shared<NamespaceStoreExpr>(x->location(), x->value, x->ns);
    }
  } else if (auto* x = dynamic_cast<SetTemplateNode*>(n)) {
    ++t_scope_writes;
    InstrumentNode(x->template_value);
  } else if (auto* x = dynamic_cast<ScopeNode*>(n)) {
    ++t_scope_writes;
    InstrumentNode(x->body);
  }
  // Text is bounded by the template itself; every other node is a step and may nest or grow.
  if (dynamic_cast<TextNode*>(slot.get()) == nullptr) slot = std::make_shared<GuardNode>(slot);
}

// The template value of a JSON value that `CheckJsonValue` accepted. Strings and member names are
// borrowed from `value`, which outlives the render.
Value ConvertJsonValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return Value::None();
    case Json::value_t::boolean:
      return Value(value.get<bool>());
    case Json::value_t::number_integer:
      return Value(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      // The same 64 bits read as a signed integer.
      return Value(static_cast<int64_t>(value.get<uint64_t>()));
    case Json::value_t::number_float:
      return Value(value.get<double>());
    case Json::value_t::string:
      return Value::BorrowString(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      Value::List items;
      items.reserve(value.size());
      for (const auto& element : value) items.push_back(ConvertJsonValue(element));
      return Value::MakeList(std::move(items));
    }
    case Json::value_t::object: {
      // Member names of a JSON object are unique: append without looking them up.
      auto dict = std::make_shared<Dict>();
      dict->reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it)
        dict->AppendUnique(Value::BorrowString(it.key()), ConvertJsonValue(it.value()));
      return Value::MakeDict(std::move(dict));
    }
    default:
      return Value();
  }
}

}  // namespace

void Instrument(NodePtr& root) {
  t_loop_attributes.clear();
  // Constant outputs are written once while instrumenting; all of them together get the limits of
  // one render.
  RenderScope scope;
  InstrumentNode(root);
  t_loop_attributes.clear();
  t_loop_attributes.shrink_to_fit();
}

std::string RenderInstrumented(const TemplateNode& root, const Json* variables,
                               size_t output_reserve) {
  // Member names of a JSON object are unique: append without looking them up.
  Dict members;
  if (variables != nullptr) {
    // Room for what the template sets at the top level.
    members.reserve(variables->size() + 4);
    for (auto it = variables->begin(); it != variables->end(); ++it)
      members.AppendUnique(Value::BorrowString(it.key()), ConvertJsonValue(it.value()));
  }
  auto context = std::make_shared<Context>(std::move(members), MakeBuiltinsContext());
  RenderScope scope;
  // The output grows in one buffer sized for the whole template text, and is moved out of it.
  std::string buffer;
  buffer.reserve(output_reserve);
  std::ostringstream out(std::move(buffer));
  root.render(out, context);
  return std::move(out).str();
}

}  // namespace velkara::library::template_internal

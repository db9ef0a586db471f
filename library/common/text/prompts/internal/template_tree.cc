/*
 * Evaluates and renders the parsed template tree, with the helpers those steps share. Every
 * evaluate and render wraps do_evaluate or do_render, and RethrowAt appends ErrorLocation's row,
 * column and caret only once, so the innermost node's location survives outward. Contexts form a
 * parent chain: lookups walk outward, while sets bind in the innermost scope. Calls, methods and
 * filters first turn their arguments into CallArguments through ArgumentsExpression, then invoke a
 * Value function. Loops and macros throw until instrumentation replaces them.
 */
#include "library/common/text/prompts/internal/template_tree.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "library/common/text/prompts/internal/template_arithmetic.h"
#include "library/common/text/prompts/internal/template_values.h"

namespace velkara::library::template_internal {
namespace {

// The default characters for strip, lstrip and rstrip: ASCII space and control whitespace,
// including \x1c to \x1f, which Python's str methods also count as whitespace.
constexpr std::string_view kWhitespace = " \t\n\r\v\f\x1c\x1d\x1e\x1f";

// Methods checked with this accept no keyword arguments at all, and the positional count must lie
// in [min, max]; e.g. pop with 0 to 1 refuses two arguments.
void ExpectArgs(const std::string& method, const CallArguments& args, size_t min, size_t max) {
  if (!args.kwargs.empty()) {
    throw std::runtime_error(method + "() takes no keyword arguments");
  }
  if (args.args.size() < min || args.args.size() > max) {
    throw std::runtime_error(absl::StrCat(method, "() takes from ", min, " to ", max,
                                          " arguments (", args.args.size(), " given)"));
  }
}

const std::string& StringArgument(const std::string& method, const Value& value) {
  if (!value.is_string()) throw std::runtime_error(method + "() argument must be str");
  return value.string();
}

// Python's index `i` into a sequence of `size` items, negative from the end; -1 if out of range.
int64_t WrapIndex(int64_t i, size_t size) {
  const int64_t n = static_cast<int64_t>(size);
  // Example with size 3: -1 becomes 2, -4 becomes -1 and is out of range, and 3 is out of range
  // too.
  if (i < 0) i += n;
  return i < 0 || i >= n ? -1 : i;
}

}  // namespace

std::string ErrorLocation(const std::string& source, size_t pos) {
  pos = std::min(pos, source.size());
  // Searching from pos - 1 makes a newline at pos part of the line it ends; on the first line
  // rfind gives npos, and npos + 1 wraps to 0. Example: source "ab\ncd", pos 4 gives line_start 3,
  // row 2, column 2.
  const size_t line_start = pos == 0 ? 0 : source.rfind('\n', pos - 1) + 1;
  size_t line_end = source.find('\n', pos);
  if (line_end == std::string::npos) line_end = source.size();
  const size_t row =
      static_cast<size_t>(std::count(source.begin(), source.begin() + line_start, '\n')) + 1;
  // The excerpt starts at most 40 characters before pos and spans at most 80; e.g. pos 100 on a
  // line starting at 0 shows from character 60 up to 139, with the caret after 40 spaces.
  const size_t from = pos - line_start > 40 ? pos - 40 : line_start;
  const size_t to = std::min(line_end, from + 80);
  return absl::StrCat(" at row ", row, ", column ", pos - line_start + 1, ":\n",
                      source.substr(from, to - from), "\n", std::string(pos - from, ' '), "^");
}

void WriteText(std::ostringstream& out, std::string_view text) {
  // Writing straight to the buffer skips the sentry and formatting; a set width or a failed stream
  // takes the ordinary path so padding and the error state still apply.
  if (out.good() && out.width() == 0) {
    out.rdbuf()->sputn(text.data(), static_cast<std::streamsize>(text.size()));
  } else {
    out << text;
  }
}

void RethrowAt(const std::exception& e, const Location& at) {
  // Any exception type leaves as std::runtime_error; its text is kept unchanged when there is no
  // source or when an inner node has already appended a location, so only the innermost one shows.
  if (at.source == nullptr || std::string_view(e.what()).find(" at row ") != std::string::npos) {
    throw std::runtime_error(e.what());
  }
  throw std::runtime_error(e.what() + ErrorLocation(*at.source, at.pos));
}

Value Context::get(std::string_view name) {
  if (Value* value = values_.Find(name)) return *value;
  return parent_ != nullptr ? parent_->get(name) : Value();
}

bool Context::contains(std::string_view name) {
  if (values_.Find(name) != nullptr) return true;
  return parent_ != nullptr && parent_->contains(name);
}

void Context::set(std::string_view name, Value value) {
  // Binds in this scope only, never in a parent, so a set in a child scope shadows the outer name
  // and ends with the scope.
  if (Value* slot = values_.Find(name)) {
    *slot = std::move(value);
  } else {
    values_.AppendUnique(Value(name), std::move(value));
  }
}

namespace {

void CollectNames(const AssignTarget& target, std::vector<std::string>& names) {
  if (target.items.empty()) {
    names.push_back(target.name);
    return;
  }
  for (const AssignTarget& item : target.items) CollectNames(item, names);
}

// Unpacks `value` into `target`'s names from the `next`-th on; returns the count of names bound.
size_t UnpackFrom(const AssignTarget& target, Value value, size_t next,
                  const std::function<void(size_t, Value)>& assign) {
  // `next` is the index, in TargetNames order, of this target's first name; that is what ties
  // `assign`'s index to var_names.
  if (target.items.empty()) {
    assign(next, std::move(value));
    return 1;
  }
  std::vector<Value> items = Items(value, "unpack");
  if (items.size() != target.items.size()) {
    throw std::runtime_error(
        items.size() < target.items.size()
            ? absl::StrCat("not enough values to unpack (expected ", target.items.size(), ", got ",
                           items.size(), ")")
            : absl::StrCat("too many values to unpack (expected ", target.items.size(), ")"));
  }
  // Example: target a, (b, c) with value [1, [2, 3]]: a gets index 0 and counts 1, then (b, c)
  // starts at 1, so b gets index 1 and c index 2; the call returns 3.
  size_t bound = 0;
  for (size_t i = 0; i < items.size(); ++i)
    bound += UnpackFrom(target.items[i], std::move(items[i]), next + bound, assign);
  return bound;
}

}  // namespace

std::vector<std::string> TargetNames(const AssignTarget& target) {
  std::vector<std::string> names;
  CollectNames(target, names);
  return names;
}

void Unpack(const AssignTarget& target, Value value,
            const std::function<void(size_t, Value)>& assign) {
  UnpackFrom(target, std::move(value), 0, assign);
}

std::string TemplateNode::render(const std::shared_ptr<Context>& context) const {
  std::ostringstream out;
  render(out, context);
  return std::move(out).str();
}

Value VariableExpr::do_evaluate(const std::shared_ptr<Context>& context) const {
  return context->get(name);
}

Value IfExpr::do_evaluate(const std::shared_ptr<Context>& context) const {
  if (Truthy(condition->evaluate(context))) return then_expr->evaluate(context);
  return else_expr ? else_expr->evaluate(context) : Value();
}

Value ArrayExpr::do_evaluate(const std::shared_ptr<Context>& context) const {
  Value::List items;
  items.reserve(elements.size());
  for (const ExprPtr& e : elements) items.push_back(e->evaluate(context));
  return tuple ? Value::MakeTuple(std::move(items)) : Value::MakeList(std::move(items));
}

Value DictExpr::do_evaluate(const std::shared_ptr<Context>& context) const {
  Value result = Value::MakeDict();
  // Each key is evaluated and checked hashable before its value is evaluated, pair by pair in
  // source order.
  for (const auto& [key, value] : elements) {
    Value k = key->evaluate(context);
    if (!IsHashable(k)) throw std::runtime_error("unhashable type: '" + TypeName(k) + "'");
    result.dict().Set(k, value->evaluate(context));
  }
  return result;
}

Value SliceExpr::do_evaluate(const std::shared_ptr<Context>&) const {
  throw std::runtime_error("A slice may only stand in a subscript");
}

Value GetItem(const Value& target, const Value& key) {
  if (target.is_dict()) {
    const Value* member = target.dict().Find(key);
    return member != nullptr ? *member : Value();
  }
  // A bool key indexes as 0 or 1, as in Python; other key types and other targets fall through to
  // undefined.
  if ((target.is_sequence() || target.is_string()) && (key.is_int() || key.is_bool())) {
    const int64_t raw = key.is_int() ? key.int_value() : int64_t{key.bool_value()};
    if (target.is_sequence()) {
      const int64_t i = WrapIndex(raw, target.items().size());
      return i < 0 ? Value() : target.items()[static_cast<size_t>(i)];
    }
    const std::string& s = target.string();
    // Strings index by code point, not byte; when the two counts match, every code point is one
    // byte and the byte substring suffices.
    const size_t characters = CodePointCount(s);
    const int64_t i = WrapIndex(raw, characters);
    if (i < 0) return Value();
    if (characters == s.size()) return Value(s.substr(static_cast<size_t>(i), 1));
    // Relies on offsets having an entry one past the last code point. Example: for a 6-byte string
    // of 5 code points whose second takes two bytes, index 1 takes the bytes from offsets[1] to
    // offsets[2].
    std::vector<size_t> offsets = CodePointOffsets(s);
    return Value(s.substr(offsets[static_cast<size_t>(i)],
                          offsets[static_cast<size_t>(i) + 1] - offsets[static_cast<size_t>(i)]));
  }
  return Value();
}

Value SubscriptExpr::do_evaluate(const std::shared_ptr<Context>& context) const {
  Value target = base->evaluate(context);
  Value key = index->evaluate(context);
  // Only an undefined base is an error; a missing member of a defined value is undefined, so in
  // a.b.c a missing b fails only at the next step. The key is evaluated before this check.
  if (target.is_undefined()) {
    if (auto* variable = dynamic_cast<const VariableExpr*>(base.get())) {
      throw std::runtime_error("'" + variable->get_name() + "' is undefined");
    }
    throw std::runtime_error("Trying to access item '" + PyStr(key) + "' of an undefined value");
  }
  return GetItem(target, key);
}

Value UnaryOpExpr::do_evaluate(const std::shared_ptr<Context>& context) const {
  Value v = expr->evaluate(context);
  switch (op) {
    case Op::Plus:
      if (!v.is_number() && !v.is_bool() && !v.is_big_int()) {
        throw std::runtime_error("bad operand type for unary +: '" + TypeName(v) + "'");
      }
      return v.is_bool() ? Value(int64_t{v.bool_value()}) : v;
    case Op::Minus:
      return Negate(v);
    case Op::LogicalNot:
      return Value(!Truthy(v));
    default:
      // ArgumentsExpression expands `*x` and `**x` without evaluating the UnaryOpExpr, so these
      // ops reach here only when they stand elsewhere.
      throw std::runtime_error("'*' and '**' may only stand among call arguments");
  }
}

bool CompareValues(BinaryOpExpr::Op op, const Value& left, const Value& right) {
  using Op = BinaryOpExpr::Op;
  switch (op) {
    case Op::Eq:
      return Equal(left, right);
    case Op::Ne:
      return !Equal(left, right);
    case Op::Lt:
      return Compare(left, right) < 0;
    case Op::Gt:
      return Compare(left, right) > 0;
    case Op::Le:
      return Compare(left, right) <= 0;
    case Op::Ge:
      return Compare(left, right) >= 0;
    case Op::In:
      // Membership swaps operands: `left in right` asks whether right contains left.
      return Contains(right, left);
    case Op::NotIn:
      return !Contains(right, left);
    default:
      throw std::runtime_error("Not a comparison operator");
  }
}

Value BinaryOpExpr::do_evaluate(const std::shared_ptr<Context>& context) const {
  Value l = left->evaluate(context);
  // And and Or short-circuit and yield an operand, not a bool: `0 or 'x'` gives 'x', and in `''
  // and f()` f is not evaluated.
  if (op == Op::And) return Truthy(l) ? right->evaluate(context) : l;
  if (op == Op::Or) return Truthy(l) ? l : right->evaluate(context);
  // Every other operator goes to CompareValues, so an arithmetic operator evaluated here throws
  // "Not a comparison operator".
  return Value(CompareValues(op, l, right->evaluate(context)));
}

// Positional arguments keep source order with `*x` items spliced in place; keywords from `**d`
// precede all explicit keyword arguments whatever their order in the source.
CallArguments ArgumentsExpression::evaluate(const std::shared_ptr<Context>& context) const {
  CallArguments values;
  values.args.reserve(args.size());
  for (const ExprPtr& arg : args) {
    auto* expansion = dynamic_cast<const UnaryOpExpr*>(arg.get());
    if (expansion != nullptr && expansion->op == UnaryOpExpr::Op::Expansion) {
      Value list = expansion->expr->evaluate(context);
      for (Value& item : Items(list, "*")) values.args.push_back(std::move(item));
    } else if (expansion != nullptr && expansion->op == UnaryOpExpr::Op::ExpansionDict) {
      Value dict = expansion->expr->evaluate(context);
      if (!dict.is_dict()) throw std::runtime_error("argument after ** must be a mapping");
      for (const auto& [key, value] : dict.dict()) {
        if (!key.is_string()) throw std::runtime_error("keywords must be strings");
        values.kwargs.emplace_back(key.string(), value);
      }
    } else {
      values.args.push_back(arg->evaluate(context));
    }
  }
  for (const auto& [name, value] : kwargs)
    values.kwargs.emplace_back(name, value->evaluate(context));
  return values;
}

Value CallMethod(const Value& object, const std::string& name, CallArguments& args,
                 const std::shared_ptr<Context>& context) {
  if (object.is_undefined()) {
    throw std::runtime_error("Trying to call method '" + name + "' on an undefined value");
  }
  // append, pop and insert change the list held by `object` in place, since items() gives a
  // mutable reference even through a const Value.
  if (object.is_list()) {
    Value::List& items = object.items();
    if (name == "append") {
      ExpectArgs(name, args, 1, 1);
      CheckListSize(items.size() + 1);
      items.push_back(args.args[0]);
      return Value::None();
    }
    if (name == "pop") {
      ExpectArgs(name, args, 0, 1);
      if (items.empty()) throw std::runtime_error("pop from empty list");
      // No argument means -1, the last item; e.g. pop(-5) on three items wraps to -1 and is
      // refused.
      const int64_t i =
          WrapIndex(args.args.empty() ? -1 : ToInteger(args.args[0], "pop"), items.size());
      if (i < 0) throw std::runtime_error("pop index out of range");
      const size_t at = static_cast<size_t>(i);
      Value out = std::move(items[at]);
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
      return out;
    }
    if (name == "insert") {
      ExpectArgs(name, args, 2, 2);
      const int64_t n = static_cast<int64_t>(items.size());
      int64_t i = ToInteger(args.args[0], "insert");
      // Out-of-range indices clamp as in Python: on three items insert(-10, x) inserts at 0 and
      // insert(10, x) appends at 3.
      if (i < 0) i = std::max<int64_t>(0, i + n);
      i = std::min(i, n);
      CheckListSize(items.size() + 1);
      items.insert(items.begin() + i, args.args[1]);
      return Value::None();
    }
  } else if (object.is_dict()) {
    Dict& dict = object.dict();
    // The built-in names items, keys, values, pop and get are checked first, so a callable member
    // with one of those names is never reached.
    if (name == "items") {
      ExpectArgs(name, args, 0, 0);
      Value::List out;
      out.reserve(dict.size());
      for (const auto& [key, value] : dict) out.push_back(Value::MakeTuple({key, value}));
      return Value::MakeList(std::move(out));
    }
    if (name == "keys" || name == "values") {
      ExpectArgs(name, args, 0, 0);
      Value::List out;
      out.reserve(dict.size());
      for (const auto& [key, value] : dict) out.push_back(name == "keys" ? key : value);
      return Value::MakeList(std::move(out));
    }
    if (name == "pop") {
      ExpectArgs(name, args, 1, 2);
      if (const Value* found = dict.Find(args.args[0])) {
        Value out = *found;
        dict.Erase(args.args[0]);
        return out;
      }
      // A missing key returns the default when one is given, else raises KeyError; get below
      // returns None instead.
      if (args.args.size() == 2) return args.args[1];
      throw std::runtime_error("KeyError: " + PyRepr(args.args[0]));
    }
    if (name == "get") {
      ExpectArgs(name, args, 1, 2);
      if (const Value* found = dict.Find(args.args[0])) return *found;
      return args.args.size() == 2 ? args.args[1] : Value::None();
    }
    // A callable member: `loop.cycle(...)`, a macro kept in a namespace.
    if (const Value* member = dict.Find(std::string_view(name)); member != nullptr) {
      // A found member is called with the caller's context and the arguments as given; a member
      // that is not callable is an error rather than a fallthrough.
      if (!member->is_callable()) throw std::runtime_error("'" + name + "' is not callable");
      return member->function()(context, args);
    }
  } else if (object.is_string()) {
    const std::string& s = object.string();
    if (name == "strip" || name == "lstrip" || name == "rstrip") {
      ExpectArgs(name, args, 0, 1);
      std::string_view chars = kWhitespace;
      if (!args.args.empty() && !args.args[0].is_none()) chars = StringArgument(name, args.args[0]);
      // The two flags pick the sides: strip trims both, lstrip only the left, rstrip only the
      // right.
      return StripString(object, chars, name != "rstrip", name != "lstrip");
    }
    if (name == "startswith" || name == "endswith") {
      ExpectArgs(name, args, 1, 1);
      const std::string& affix = StringArgument(name, args.args[0]);
      // A longer affix can never match, and this early return keeps s.size() - affix.size() from
      // wrapping below zero.
      if (affix.size() > s.size()) return Value(false);
      return Value(name == "startswith"
                       ? s.compare(0, affix.size(), affix) == 0
                       : s.compare(s.size() - affix.size(), affix.size(), affix) == 0);
    }
  }
  // Reached for unknown names on a list, dict or string and for every method on other value types.
  throw std::runtime_error("Unknown method: " + name);
}

Value MethodCallExpr::do_evaluate(const std::shared_ptr<Context>& context) const {
  Value target = object->evaluate(context);
  CallArguments values = args.evaluate(context);
  return CallMethod(target, method->get_name(), values, context);
}

Value CallExpr::do_evaluate(const std::shared_ptr<Context>& context) const {
  Value callee = object->evaluate(context);
  if (callee.is_dict()) {
    if (const Value* call = callee.dict().Find(std::string_view(kCallMember))) callee = *call;
  }
  if (!callee.is_callable()) {
    if (callee.is_undefined()) {
      if (auto* variable = dynamic_cast<const VariableExpr*>(object.get()))
        throw std::runtime_error("'" + variable->get_name() + "' is undefined");
    }
    throw std::runtime_error("'" + TypeName(callee) + "' object is not callable");
  }
  CallArguments values = args.evaluate(context);
  return callee.function()(context, values);
}

// The cached pointers point into nodes that `parts` owns, so they stay valid only while `parts` is
// unchanged; parts[0] is indexed too so positions line up.
void FilterExpr::IndexCalls() {
  calls_.clear();
  literal_filters_.clear();
  for (const ExprPtr& part : parts) {
    const CallExpr* call = dynamic_cast<const CallExpr*>(part.get());
    calls_.push_back(call);
    auto* literal =
        dynamic_cast<const LiteralExpr*>(call != nullptr ? call->object.get() : part.get());
    literal_filters_.push_back(literal != nullptr ? &literal->value : nullptr);
  }
}

Value FilterExpr::do_evaluate(const std::shared_ptr<Context>& context) const {
  // A cache whose size differs from parts, as before IndexCalls, is ignored: each part is then
  // examined with dynamic_cast and no literal shortcut is used.
  const bool indexed = calls_.size() == parts.size();
  Value result = parts[0]->evaluate(context);
  for (size_t i = 1; i < parts.size(); ++i) {
    // A literal filter is used in place.
    const Value* literal_filter = indexed ? literal_filters_[i] : nullptr;
    Value filter_value;
    CallArguments values;
    if (auto* call = indexed ? calls_[i] : dynamic_cast<const CallExpr*>(parts[i].get())) {
      if (literal_filter == nullptr) filter_value = call->object->evaluate(context);
      values = call->args.evaluate(context);
    } else if (literal_filter == nullptr) {
      filter_value = parts[i]->evaluate(context);
    }
    const Value& filter = literal_filter != nullptr ? *literal_filter : filter_value;
    if (!filter.is_callable()) {
      const ExprPtr& name_expr = dynamic_cast<const CallExpr*>(parts[i].get()) != nullptr
                                     ? static_cast<const CallExpr*>(parts[i].get())->object
                                     : parts[i];
      auto* name = dynamic_cast<const VariableExpr*>(name_expr.get());
      throw std::runtime_error("No filter named '" + (name ? name->get_name() : "?") + "'.");
    }
    // The piped value becomes the first positional argument: `x | f(1, 2)` calls f with x, 1, 2.
    values.args.insert(values.args.begin(), std::move(result));
    result = filter.function()(context, values);
  }
  return result;
}

void SequenceNode::do_render(std::ostringstream& out,
                             const std::shared_ptr<Context>& context) const {
  for (const NodePtr& child : children) child->render(out, context);
}

void TextNode::do_render(std::ostringstream& out, const std::shared_ptr<Context>&) const {
  WriteText(out, text);
}

void ExpressionNode::do_render(std::ostringstream& out,
                               const std::shared_ptr<Context>& context) const {
  out << PyStr(expr->evaluate(context));
}

void IfNode::do_render(std::ostringstream& out, const std::shared_ptr<Context>& context) const {
  for (const auto& [condition, body] : cascade) {
    // Branches are tried in order and only the first whose condition is true, or the
    // null-conditioned else, renders; if none matches, nothing is written.
    if (!condition || Truthy(condition->evaluate(context))) {
      body->render(out, context);
      return;
    }
  }
}

void ForNode::do_render(std::ostringstream&, const std::shared_ptr<Context>&) const {
  throw std::logic_error("A loop renders only once the template is instrumented");
}

void MacroNode::do_render(std::ostringstream&, const std::shared_ptr<Context>&) const {
  throw std::logic_error("A macro renders only once the template is instrumented");
}

void SetNode::do_render(std::ostringstream&, const std::shared_ptr<Context>& context) const {
  Value v = value->evaluate(context);
  // With `ns`, the value goes into the dict named `ns` under the attribute name, and no name in
  // the context is bound.
  if (!ns.empty()) {
    Value target_ns = context->get(ns);
    if (!target_ns.is_dict()) {
      throw std::runtime_error("cannot assign attribute on non-namespace object");
    }
    target_ns.dict().Set(Value(target.name), std::move(v));
    return;
  }
  // var_names comes from TargetNames at construction, so Unpack's index i names the matching
  // variable; all names go into the current scope.
  Unpack(target, std::move(v),
         [&](size_t i, Value item) { context->set(var_names[i], std::move(item)); });
}

void SetTemplateNode::do_render(std::ostringstream&,
                                const std::shared_ptr<Context>& context) const {
  // The body renders in this same context, so sets inside the block also bind here; the rendered
  // text is then bound as a string.
  context->set(name, Value(template_value->render(context)));
}

}  // namespace velkara::library::template_internal

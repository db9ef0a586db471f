#include "library/common/text/prompts/internal/template_nodes.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "library/common/text/prompts/internal/render_limits.h"
#include "library/common/text/prompts/internal/template_arithmetic.h"
#include "library/common/text/prompts/internal/template_syntax.h"
#include "library/common/text/prompts/internal/template_values.h"

namespace velkara::library::template_internal {
namespace {

// An expression whose value can be read in place.
class RefSource {
 public:
  virtual ~RefSource() = default;
  // The value: a reference into the render's values or into `scratch`, which then holds it. Valid
  // while nothing is assigned in the contexts it was read from.
  virtual const Value& Ref(const std::shared_ptr<Context>& context, Value& scratch) const = 0;
};

const RefSource* AsRefSource(const Expression* expr) {
  return dynamic_cast<const RefSource*>(expr);
}

// `expr`'s value read in place where `ref` (`expr` as a `RefSource`, or null) allows, failing with
// the same error text as `expr.evaluate`.
const Value& EvaluateRef(const Expression& expr, const RefSource* ref,
                         const std::shared_ptr<Context>& context, Value& scratch) {
  if (ref == nullptr) {
    scratch = expr.evaluate(context);
    return scratch;
  }
  try {
    return ref->Ref(context, scratch);
  } catch (const std::exception& e) {
    RethrowAt(e, expr.location);
  }
}

// The member `key` of a dict value, or null if it has none.
const Value* FindMember(const Value& dict, const Value& key) {
  if (key.is_string()) return dict.dict().Find(std::string_view(key.string()));
  return dict.dict().Find(key);
}

// A map whose members at known positions are overwritten in place. If the template changed the
// map's layout (`{% set loop.x = ... %}`, `.pop(...)`), members are set by name instead. `keys`
// must outlive the slots.
class Slots {
 public:
  explicit Slots(const std::vector<Value>* keys) : keys_(keys), map_(std::make_shared<Dict>()) {
    map_->reserve(keys->size() + 4);
    for (const Value& key : *keys) map_->AppendUnique(key, Value());
  }

  Value AsValue() const { return Value::MakeDict(map_); }

  void Set(size_t slot, Value value) {
    std::vector<Dict::Entry>& entries = map_->mutable_entries();
    if (slot < entries.size() && entries[slot].first.string() == (*keys_)[slot].string()) {
      entries[slot].second = std::move(value);
    } else {
      map_->Set((*keys_)[slot], std::move(value));
    }
  }

 private:
  const std::vector<Value>* keys_;
  std::shared_ptr<Dict> map_;
};

// The scope of one loop: the loop's variables and `loop` live in slots, in this order, ahead of
// anything the body sets. Other names behave as in any context. `names` must outlive the scope.
class LoopScope : public Context {
 public:
  LoopScope(const std::vector<std::string>* names, const std::shared_ptr<Context>& parent)
      : Context(parent), names_(names), slots_(names->size()) {}

  void SetSlot(size_t slot, Value value) { slots_[slot] = std::move(value); }

  // The slot named `name`, or null; the first slot of a repeated name wins.
  Value* FindSlot(std::string_view name) {
    for (size_t i = 0; i < names_->size(); ++i) {
      if ((*names_)[i] == name) return &slots_[i];
    }
    return nullptr;
  }

  Value get(std::string_view name) override {
    if (Value* slot = FindSlot(name)) return *slot;
    return Context::get(name);
  }
  bool contains(std::string_view name) override {
    return FindSlot(name) != nullptr || Context::contains(name);
  }
  void set(std::string_view name, Value value) override {
    if (Value* slot = FindSlot(name)) {
      *slot = std::move(value);
    } else {
      Context::set(name, std::move(value));
    }
  }

 private:
  const std::vector<std::string>* const names_;
  std::vector<Value> slots_;
};

enum LoopSlot {
  kLength,
  kCycle,
  kIndex,
  kIndex0,
  kRevindex,
  kRevindex0,
  kFirst,
  kLast,
  kPrevitem,
  kNextitem,
  kChanged,
  kLoopSlots
};

constexpr const char* kLoopAttributes[kLoopSlots] = {"length",   "cycle",     "index",  "index0",
                                                     "revindex", "revindex0", "first",  "last",
                                                     "previtem", "nextitem",  "changed"};

class LoopNode : public TemplateNode {
 public:
  LoopNode(const Location& location, AssignTarget target, ExprPtr iterable, ExprPtr condition,
           NodePtr body, NodePtr else_body, bool uses_loop, bool recursive, bool body_writes_scope,
           const std::optional<std::vector<std::string>>& loop_attributes)
      : TemplateNode(location),
        uses_loop_(uses_loop),
        recursive_(recursive),
        body_writes_scope_(body_writes_scope),
        target_(std::move(target)),
        var_names_(TargetNames(target_)),
        iterable_(std::move(iterable)),
        condition_(std::move(condition)),
        body_(std::move(body)),
        else_body_(std::move(else_body)) {
    scope_names_ = var_names_;
    scope_names_.push_back("loop");
    for (int i = 0; i < kLoopSlots; ++i) {
      const bool needed = !loop_attributes.has_value() ||
                          std::find(loop_attributes->begin(), loop_attributes->end(),
                                    kLoopAttributes[i]) != loop_attributes->end();
      loop_slot_[i] = needed ? static_cast<int>(loop_keys_.size()) : -1;
      if (needed) loop_keys_.emplace_back(kLoopAttributes[i]);
    }
  }

  void do_render(std::ostringstream& out, const std::shared_ptr<Context>& context) const override {
    Value iterable = iterable_->evaluate(context);
    if (recursive_) {
      RenderRecursive(out, context, iterable);
      return;
    }
    std::vector<Value> items = Items(iterable, "for");
    auto scope = std::make_shared<LoopScope>(&scope_names_, context);
    const size_t loop_slot = var_names_.size();
    if (condition_) {
      std::vector<Value> kept;
      for (auto& item : items) {
        Bind(*scope, item);
        if (Truthy(condition_->evaluate(scope))) kept.push_back(std::move(item));
      }
      items = std::move(kept);
    }
    if (items.empty()) {
      if (else_body_) else_body_->render(out, context);
      return;
    }
    const int64_t n = static_cast<int64_t>(items.size());
    if (!uses_loop_) {
      for (auto& item : items) {
        CountRenderStep();
        Bind(*scope, std::move(item));
        body_->render(out, BodyScope(scope));
      }
      return;
    }
    // Only the attributes of `loop` that the body can read are kept up to date.
    Slots loop(&loop_keys_);
    auto set = [&](LoopSlot slot, auto&& make_value) {
      if (loop_slot_[slot] >= 0) loop.Set(static_cast<size_t>(loop_slot_[slot]), make_value());
    };
    set(kLength, [&] { return Value(n); });
    set(kCycle, [] {
      auto cycle_index = std::make_shared<size_t>(0);
      return Value::MakeFunction(
          [cycle_index](const std::shared_ptr<Context>&, CallArguments& args) {
            if (args.args.empty() || !args.kwargs.empty()) {
              throw std::runtime_error(
                  "cycle() expects at least 1 positional argument and no named arg");
            }
            Value item = args.args[*cycle_index % args.args.size()];
            *cycle_index = (*cycle_index + 1) % args.args.size();
            return item;
          });
    });
    set(kChanged, [] {
      // True on the first call and whenever the arguments differ from the previous call's.
      auto previous = std::make_shared<std::optional<std::vector<Value>>>();
      return Value::MakeFunction([previous](const std::shared_ptr<Context>&, CallArguments& args) {
        if (!args.kwargs.empty()) throw std::runtime_error("changed() takes no named arguments");
        bool changed = !previous->has_value() || (*previous)->size() != args.args.size();
        for (size_t i = 0; !changed && i < args.args.size(); ++i)
          changed = !Equal((**previous)[i], args.args[i]);
        if (changed) *previous = args.args;
        return Value(changed);
      });
    });
    scope->SetSlot(loop_slot, loop.AsValue());
    const bool keep_items = loop_slot_[kPrevitem] >= 0 || loop_slot_[kNextitem] >= 0;
    for (int64_t i = 0; i < n; ++i) {
      CountRenderStep();
      Bind(*scope, keep_items ? Value(items[i]) : std::move(items[i]));
      set(kIndex, [&] { return Value(i + 1); });
      set(kIndex0, [&] { return Value(i); });
      set(kRevindex, [&] { return Value(n - i); });
      set(kRevindex0, [&] { return Value(n - i - 1); });
      set(kFirst, [&] { return Value(i == 0); });
      set(kLast, [&] { return Value(i == n - 1); });
      set(kPrevitem, [&] { return i > 0 ? items[i - 1] : Value(); });
      set(kNextitem, [&] { return i < n - 1 ? items[i + 1] : Value(); });
      body_->render(out, BodyScope(scope));
    }
  }

 private:
  // What the body sets lives for one iteration, as in Python; the loop's variables and namespaces
  // are found in the enclosing scopes.
  // A body that assigns nothing renders in the loop's own scope.
  std::shared_ptr<Context> BodyScope(const std::shared_ptr<LoopScope>& loop_scope) const {
    if (!body_writes_scope_) return loop_scope;
    return std::make_shared<Context>(loop_scope);
  }

  // A loop marked `recursive`: `loop(items)` renders the body again over `items`, one level
  // deeper, and returns the text. Rare in prompts, so `loop` holds all of its attributes.
  void RenderRecursive(std::ostringstream& out, const std::shared_ptr<Context>& context,
                       const Value& iterable, int64_t depth = 0) const {
    std::vector<Value> items = Items(iterable, "for");
    auto scope = std::make_shared<LoopScope>(&scope_names_, context);
    if (condition_) {
      std::vector<Value> kept;
      for (auto& item : items) {
        Bind(*scope, item);
        if (Truthy(condition_->evaluate(scope))) kept.push_back(std::move(item));
      }
      items = std::move(kept);
    }
    if (items.empty()) {
      if (else_body_) else_body_->render(out, context);
      return;
    }
    const int64_t n = static_cast<int64_t>(items.size());
    Value call = Value::MakeFunction(
        [this, context, depth](const std::shared_ptr<Context>&, CallArguments& args) {
          if (args.args.size() != 1 || !args.kwargs.empty())
            throw std::runtime_error("loop() takes exactly one argument");
          std::ostringstream inner;
          RenderRecursive(inner, context, args.args[0], depth + 1);
          return Value(inner.str());
        });
    // `loop` is called as `loop(items)`: the call is its `__call__` member.
    static const std::vector<Value>* const kKeys =
        new std::vector<Value>{"length",    "depth", "depth0", "index",    "index0",   "revindex",
                               "revindex0", "first", "last",   "previtem", "nextitem", kCallMember};
    Slots attributes(kKeys);
    attributes.Set(11, call);
    Value loop = attributes.AsValue();
    attributes.Set(0, Value(n));
    attributes.Set(1, Value(depth + 1));
    attributes.Set(2, Value(depth));
    scope->SetSlot(var_names_.size(), loop);
    for (int64_t i = 0; i < n; ++i) {
      CountRenderStep();
      Bind(*scope, items[i]);
      attributes.Set(3, Value(i + 1));
      attributes.Set(4, Value(i));
      attributes.Set(5, Value(n - i));
      attributes.Set(6, Value(n - i - 1));
      attributes.Set(7, Value(i == 0));
      attributes.Set(8, Value(i == n - 1));
      attributes.Set(9, i > 0 ? items[i - 1] : Value());
      attributes.Set(10, i < n - 1 ? items[i + 1] : Value());
      body_->render(out, BodyScope(scope));
    }
  }

  void Bind(LoopScope& scope, Value item) const {
    if (target_.items.empty()) {
      scope.SetSlot(0, std::move(item));
      return;
    }
    Unpack(target_, std::move(item), [&](size_t i, Value v) { scope.SetSlot(i, std::move(v)); });
  }

  const bool uses_loop_;
  const bool recursive_;
  const bool body_writes_scope_;
  const AssignTarget target_;
  const std::vector<std::string> var_names_;
  const ExprPtr iterable_, condition_;
  const NodePtr body_, else_body_;
  // The names the loop's scope holds in slots: the variables, then `loop`.
  std::vector<std::string> scope_names_;
  // The attributes `loop` holds, and the position of each in it (-1: not held).
  std::vector<Value> loop_keys_;
  int loop_slot_[kLoopSlots];
};

class MacroDefinitionNode : public TemplateNode {
 public:
  MacroDefinitionNode(const Location& location, std::string name, Expression::Parameters params,
                      NodePtr body)
      : TemplateNode(location), definition_(std::make_shared<Definition>()) {
    definition_->name = std::move(name);
    definition_->params = std::move(params);
    definition_->body = std::move(body);
  }

  void do_render(std::ostringstream&, const std::shared_ptr<Context>& context) const override {
    // The macro holds its defining scope weakly: the scope holds the macro.
    std::weak_ptr<Context> defining_scope = context;
    std::shared_ptr<const Definition> definition = definition_;
    context->set(definition_->name,
                 Value::MakeFunction([defining_scope, definition](const std::shared_ptr<Context>&,
                                                                  CallArguments& args) {
                   return definition->Call(defining_scope.lock(), args);
                 }));
  }

 private:
  struct Definition {
    std::string name;
    Expression::Parameters params;
    NodePtr body;

    Value Call(const std::shared_ptr<Context>& defining_scope, CallArguments& args) const {
      if (!defining_scope)
        throw std::runtime_error("Macro " + name + " called after its scope ended");
      auto scope = std::make_shared<Context>(defining_scope);
      BindParameters(name, params, args, scope);
      return Value(body->render(scope));
    }
  };

  const std::shared_ptr<Definition> definition_;
};

// The text of `value` as `+` and `~` take it: a string in place, anything else through `storage`.
std::string_view TextOf(const Value& value, std::string& storage) {
  if (value.is_string()) return value.string();
  storage = PyStr(value);
  return storage;
}

class ConcatChainExpr : public Expression {
 public:
  ConcatChainExpr(const Location& location, ExprPtr first, std::vector<ConcatLink> links)
      : Expression(location),
        first_(std::move(first)),
        first_ref_(AsRefSource(first_.get())),
        links_(std::move(links)) {
    for (const ConcatLink& link : links_) operand_refs_.push_back(AsRefSource(link.operand.get()));
  }

  Value do_evaluate(const std::shared_ptr<Context>& context) const override {
    std::string text;
    std::optional<Value> value =
        Run(context, [&text](std::string_view piece) { text.append(piece); });
    return value.has_value() ? std::move(*value) : Value(std::move(text));
  }

  // Writes the chain's value to `out` if it is a string; otherwise leaves `out` alone, sets
  // `value` and returns false.
  bool Write(std::ostringstream& out, const std::shared_ptr<Context>& context, Value& value) const {
    try {
      std::optional<Value> result =
          Run(context, [&out](std::string_view piece) { WriteText(out, piece); });
      if (!result.has_value()) return true;
      value = std::move(*result);
      return false;
    } catch (const std::exception& e) {
      RethrowAt(e, location);
    }
  }

 private:
  // Gives `append` the pieces of the chain's string value and returns nothing, or returns the value
  // if it is not a string.
  template <typename Append>
  std::optional<Value> Run(const std::shared_ptr<Context>& context, Append&& append) const {
    // Until the value is a string, each operator is applied as it stands.
    Value value;
    size_t size = 0;
    bool text = false;
    size_t i = 0;
    for (; i < links_.size() && !text; ++i) {
      const ConcatLink& link = links_[i];
      try {
        Value scratch;
        if (i == 0) value = EvaluateRef(*first_, first_ref_, context, scratch);
        const Value& right = EvaluateRef(*link.operand, operand_refs_[i], context, scratch);
        if (link.op == ArithmeticOp::kConcat || (value.is_string() && right.is_string())) {
          std::string left_storage, right_storage;
          const std::string_view left_text = TextOf(value, left_storage);
          const std::string_view right_text = TextOf(right, right_storage);
          size = left_text.size() + right_text.size();
          CheckStringSize(size);
          append(left_text);
          append(right_text);
          text = true;
        } else {
          value = Apply(link.op, value, right);
        }
      } catch (const std::exception& e) {
        RethrowAt(e, link.location);
      }
    }
    if (!text) return value;
    for (; i < links_.size(); ++i) {
      const ConcatLink& link = links_[i];
      try {
        Value scratch;
        const Value& right = EvaluateRef(*link.operand, operand_refs_[i], context, scratch);
        std::string storage;
        std::string_view piece;
        if (link.op == ArithmeticOp::kConcat || right.is_string()) {
          piece = TextOf(right, storage);
        } else {
          // `str + x` for anything but a string: the operator's own error.
          storage = PyStr(Apply(link.op, Value(std::string()), right));
          piece = storage;
        }
        size += piece.size();
        CheckStringSize(size);
        append(piece);
      } catch (const std::exception& e) {
        RethrowAt(e, link.location);
      }
    }
    return std::nullopt;
  }

  const ExprPtr first_;
  const RefSource* const first_ref_;
  const std::vector<ConcatLink> links_;
  std::vector<const RefSource*> operand_refs_;
};

class OutputNode : public TemplateNode {
 public:
  OutputNode(const Location& location, ExprPtr expr)
      : TemplateNode(location),
        expr_(std::move(expr)),
        expr_ref_(AsRefSource(expr_.get())),
        chain_(dynamic_cast<const ConcatChainExpr*>(expr_.get())) {}

  void do_render(std::ostringstream& out, const std::shared_ptr<Context>& context) const override {
    Value scratch;
    if (chain_ != nullptr && chain_->Write(out, context, scratch)) return;
    const Value& result =
        chain_ != nullptr ? scratch : EvaluateRef(*expr_, expr_ref_, context, scratch);
    if (result.is_string()) {
      WriteText(out, result.string());
    } else if (result.is_int()) {
      char buffer[24];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), result.int_value());
      out.write(buffer, end - buffer);
    } else if (result.is_undefined()) {
      // Undefined renders as nothing.
    } else if (result.is_callable()) {
      throw std::runtime_error("Cannot render a callable");
    } else {
      WriteText(out, PyStr(result));
    }
  }

 private:
  const ExprPtr expr_;
  const RefSource* const expr_ref_;
  const ConcatChainExpr* const chain_;
};

// Python truthiness of `inner` as a boolean, negated if `negate`.
class ConditionExpr : public Expression {
 public:
  ConditionExpr(const Location& location, ExprPtr inner, bool negate)
      : Expression(location),
        inner_(std::move(inner)),
        inner_ref_(AsRefSource(inner_.get())),
        inner_condition_(dynamic_cast<const ConditionExpr*>(inner_.get())),
        negate_(negate) {}

  Value do_evaluate(const std::shared_ptr<Context>& context) const override {
    return Value(Test(context));
  }

  // As `Truthy(evaluate(context))`, without building the value.
  bool Evaluate(const std::shared_ptr<Context>& context) const {
    try {
      return Test(context);
    } catch (const std::exception& e) {
      ThrowAt(e, location);
    }
  }

 private:
  [[noreturn]] static void ThrowAt(const std::exception& e, const Location& at) {
    RethrowAt(e, at);
  }

  bool Test(const std::shared_ptr<Context>& context) const {
    if (!negate_) return TestInner(context);
    // `not x`: errors name `x`'s location once more, as the truth test of `x` inside it would.
    try {
      return !TestInner(context);
    } catch (const std::exception& e) {
      ThrowAt(e, inner_->location);
    }
  }

  bool TestInner(const std::shared_ptr<Context>& context) const {
    if (inner_condition_ != nullptr) return inner_condition_->Evaluate(context);
    Value scratch;
    return Truthy(EvaluateRef(*inner_, inner_ref_, context, scratch));
  }

  const ExprPtr inner_;
  const RefSource* const inner_ref_;
  const ConditionExpr* const inner_condition_;
  const bool negate_;
};

// `{% if %}` with conditions tested without building their values.
class BranchNode : public TemplateNode {
 public:
  BranchNode(const Location& location, std::vector<std::pair<ExprPtr, NodePtr>> cascade)
      : TemplateNode(location), cascade_(std::move(cascade)) {
    for (const auto& [condition, body] : cascade_)
      conditions_.push_back(dynamic_cast<const ConditionExpr*>(condition.get()));
  }

  void do_render(std::ostringstream& out, const std::shared_ptr<Context>& context) const override {
    for (size_t i = 0; i < cascade_.size(); ++i) {
      const auto& [condition, body] = cascade_[i];
      bool enter = true;
      if (conditions_[i] != nullptr) {
        enter = conditions_[i]->Evaluate(context);
      } else if (condition) {
        enter = Truthy(condition->evaluate(context));
      }
      if (enter) {
        if (!body) throw std::runtime_error("IfNode.cascade.second is null");
        body->render(out, context);
        return;
      }
    }
  }

 private:
  const std::vector<std::pair<ExprPtr, NodePtr>> cascade_;
  std::vector<const ConditionExpr*> conditions_;
};

class LookupExpr : public VariableExpr, public RefSource {
 public:
  LookupExpr(const Location& location, const std::string& name) : VariableExpr(location, name) {}

  Value do_evaluate(const std::shared_ptr<Context>& context) const override {
    Value scratch;
    const Value& value = Ref(context, scratch);
    return &value == &scratch ? std::move(scratch) : value;
  }

  // As `Context::get`: the innermost context holding the name. Plain contexts and loop scopes are
  // searched directly; any other class answers through its own `get`.
  const Value& Ref(const std::shared_ptr<Context>& context, Value& scratch) const override {
    // Types are told apart by the address of their type information, without comparing names:
    // should one type have two such objects, the lookup only goes through `get`, which answers
    // the same.
    const std::type_info* const loop_scope = &typeid(LoopScope);
    const std::type_info* const plain = &typeid(Context);
    for (Context* c = context.get(); c != nullptr; c = c->parent().get()) {
      const std::type_info* type = &typeid(*c);
      if (type == loop_scope) {
        if (const Value* slot = static_cast<LoopScope*>(c)->FindSlot(name)) return *slot;
      } else if (type != plain) {
        scratch = c->get(name);
        return scratch;
      }
      if (const Value* value = c->values().Find(std::string_view(name))) return *value;
    }
    scratch = Value();
    return scratch;
  }
};

// A literal read in place; still a literal to the instrumentation.
class InPlaceLiteralExpr : public LiteralExpr, public RefSource {
 public:
  InPlaceLiteralExpr(const Location& location, const Value& value) : LiteralExpr(location, value) {}

  const Value& Ref(const std::shared_ptr<Context>&, Value&) const override { return value; }
};

class ConstantSubscriptExpr : public Expression, public RefSource {
 public:
  ConstantSubscriptExpr(const Location& location, ExprPtr base, Value key)
      : Expression(location),
        base_(std::move(base)),
        base_ref_(AsRefSource(base_.get())),
        key_(std::move(key)) {}

  Value do_evaluate(const std::shared_ptr<Context>& context) const override {
    Value scratch;
    const Value& value = Ref(context, scratch);
    return &value == &scratch ? std::move(scratch) : value;
  }

  const Value& Ref(const std::shared_ptr<Context>& context, Value& scratch) const override {
    Value base_scratch;
    const Value& target = EvaluateRef(*base_, base_ref_, context, base_scratch);
    if (target.is_undefined()) {
      if (auto* variable = dynamic_cast<const VariableExpr*>(base_.get())) {
        throw std::runtime_error(
            "'" + variable->get_name() + "' is " +
            (context->contains(variable->get_name()) ? "undefined" : "not defined"));
      }
      throw std::runtime_error("Trying to access property '" + PyStr(key_) +
                               "' of an undefined value");
    }
    if (target.is_dict()) {
      // The member, or undefined.
      const Value* member = FindMember(target, key_);
      if (member == nullptr) {
        scratch = Value();
        return scratch;
      }
      if (&target != &base_scratch) return *member;
      scratch = *member;
      return scratch;
    }
    scratch = GetItem(target, key_);
    return scratch;
  }

 private:
  const ExprPtr base_;
  const RefSource* const base_ref_;
  const Value key_;
};

}  // namespace

ExprPtr MakeConditionExpr(const Location& location, ExprPtr inner, bool negate) {
  return std::make_shared<ConditionExpr>(location, std::move(inner), negate);
}

ExprPtr MakeLiteralExpr(const Location& location, const Value& value) {
  return std::make_shared<InPlaceLiteralExpr>(location, value);
}

NodePtr MakeTextNode(const Location& location, std::string text) {
  return std::make_shared<TextNode>(location, std::move(text));
}

NodePtr MakeIfNode(const Location& location, std::vector<std::pair<ExprPtr, NodePtr>> cascade) {
  return std::make_shared<BranchNode>(location, std::move(cascade));
}

ExprPtr MakeConstantSubscriptExpr(const Location& location, ExprPtr base, Value key) {
  return std::make_shared<ConstantSubscriptExpr>(location, std::move(base), std::move(key));
}

NodePtr MakeLoopNode(const Location& location, AssignTarget target, ExprPtr iterable,
                     ExprPtr condition, NodePtr body, NodePtr else_body, bool uses_loop,
                     bool recursive, bool body_writes_scope,
                     const std::optional<std::vector<std::string>>& loop_attributes) {
  return std::make_shared<LoopNode>(location, std::move(target), std::move(iterable),
                                    std::move(condition), std::move(body), std::move(else_body),
                                    uses_loop, recursive, body_writes_scope, loop_attributes);
}

NodePtr MakeMacroNode(const Location& location, std::string name, Expression::Parameters params,
                      NodePtr body) {
  return std::make_shared<MacroDefinitionNode>(location, std::move(name), std::move(params),
                                               std::move(body));
}

NodePtr MakeExpressionNode(const Location& location, ExprPtr expr) {
  return std::make_shared<OutputNode>(location, std::move(expr));
}

ExprPtr MakeConcatChainExpr(const Location& location, ExprPtr first,
                            std::vector<ConcatLink> links) {
  return std::make_shared<ConcatChainExpr>(location, std::move(first), std::move(links));
}

ExprPtr MakeVariableExpr(const Location& location, const std::string& name) {
  return std::make_shared<LookupExpr>(location, name);
}

}  // namespace velkara::library::template_internal

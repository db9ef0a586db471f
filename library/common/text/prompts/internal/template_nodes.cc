#include "library/common/text/prompts/internal/template_nodes.h"

#include <charconv>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "library/common/text/prompts/internal/template_guard.h"
#include "library/common/text/prompts/internal/template_values.h"

namespace velkara::library::template_internal {
namespace {

using minja::Context;
using minja::Expression;
using minja::TemplateNode;
using minja::Value;
using Json = nlohmann::ordered_json;
// The engine's object representation; building it directly avoids a lookup per member.
using ObjectMap = nlohmann::ordered_map<Json, Value>;
using ExprPtr = std::shared_ptr<Expression>;
using NodePtr = std::shared_ptr<TemplateNode>;

// A map whose members at known positions are overwritten in place. If the template changed the
// map's layout (`{% set loop.x = ... %}`, `.pop(...)`), members are set by name instead.
class Slots {
 public:
  explicit Slots(std::vector<std::string> names) : map_(std::make_shared<ObjectMap>()) {
    map_->reserve(names.size() + 4);
    for (auto& name : names) {
      keys_.emplace_back(std::move(name));
      map_->emplace_back(keys_.back(), Value());
    }
  }

  Value AsValue() const { return Value::object(map_); }

  void Set(size_t slot, Value value) {
    // ordered_map's operator[] looks up a key; index the underlying vector instead.
    auto member = map_->begin() + static_cast<std::ptrdiff_t>(slot);
    if (slot < map_->size() && member->first == keys_[slot]) {
      member->second = std::move(value);
    } else {
      (*map_)[keys_[slot]] = std::move(value);
    }
  }

 private:
  std::vector<Json> keys_;
  std::shared_ptr<ObjectMap> map_;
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
  kNextitem
};

class LoopNode : public TemplateNode {
 public:
  LoopNode(const minja::Location& location, std::vector<std::string> var_names, ExprPtr iterable,
           ExprPtr condition, NodePtr body, NodePtr else_body, bool uses_loop)
      : TemplateNode(location),
        uses_loop_(uses_loop),
        var_names_(std::move(var_names)),
        iterable_(std::move(iterable)),
        condition_(std::move(condition)),
        body_(std::move(body)),
        else_body_(std::move(else_body)) {}

  void do_render(std::ostringstream& out, const std::shared_ptr<Context>& context) const override {
    Value iterable = iterable_->evaluate(context);
    std::vector<Value> items;
    if (!iterable.is_null()) {
      if (!iterable.is_iterable())
        throw std::runtime_error("For loop iterable must be iterable: " + iterable.dump());
      items = Items(iterable, "for");
    }
    std::vector<std::string> scope_names = var_names_;
    scope_names.push_back("loop");
    Slots scope_slots(scope_names);
    auto scope = std::make_shared<Context>(scope_slots.AsValue(), context);
    const size_t loop_slot = var_names_.size();
    if (condition_) {
      std::vector<Value> kept;
      for (auto& item : items) {
        Bind(scope_slots, item);
        if (condition_->evaluate(scope).to_bool()) kept.push_back(std::move(item));
      }
      items = std::move(kept);
    }
    if (items.empty()) {
      if (else_body_) else_body_->render(out, context);
      return;
    }
    const int64_t n = static_cast<int64_t>(items.size());
    if (!uses_loop_) {
      for (const auto& item : items) {
        CountRenderStep();
        Bind(scope_slots, item);
        try {
          body_->render(out, scope);
        } catch (const minja::LoopControlException& e) {
          if (e.control_type == minja::LoopControlType::Break) break;
        }
      }
      return;
    }
    Slots loop({"length", "cycle", "index", "index0", "revindex", "revindex0", "first", "last",
                "previtem", "nextitem"});
    loop.Set(kLength, Value(n));
    auto cycle_index = std::make_shared<size_t>(0);
    loop.Set(kCycle, Value::callable([cycle_index](const std::shared_ptr<Context>&,
                                                   minja::ArgumentsValue& args) {
               if (args.args.empty() || !args.kwargs.empty()) {
                 throw std::runtime_error(
                     "cycle() expects at least 1 positional argument and no named arg");
               }
               Value item = args.args[*cycle_index % args.args.size()];
               *cycle_index = (*cycle_index + 1) % args.args.size();
               return item;
             }));
    scope_slots.Set(loop_slot, loop.AsValue());
    for (int64_t i = 0; i < n; ++i) {
      CountRenderStep();
      Bind(scope_slots, items[i]);
      loop.Set(kIndex, Value(i + 1));
      loop.Set(kIndex0, Value(i));
      loop.Set(kRevindex, Value(n - i));
      loop.Set(kRevindex0, Value(n - i - 1));
      loop.Set(kFirst, Value(i == 0));
      loop.Set(kLast, Value(i == n - 1));
      loop.Set(kPrevitem, i > 0 ? items[i - 1] : Value());
      loop.Set(kNextitem, i < n - 1 ? items[i + 1] : Value());
      try {
        body_->render(out, scope);
      } catch (const minja::LoopControlException& e) {
        if (e.control_type == minja::LoopControlType::Break) break;
      }
    }
  }

 private:
  void Bind(Slots& slots, const Value& item) const {
    if (var_names_.size() == 1) {
      slots.Set(0, item);
      return;
    }
    if (!item.is_array() || item.size() != var_names_.size()) {
      throw std::runtime_error(
          "Mismatched number of variables and items in destructuring assignment");
    }
    for (size_t i = 0; i < var_names_.size(); ++i) slots.Set(i, item.at(i));
  }

  const bool uses_loop_;
  const std::vector<std::string> var_names_;
  const ExprPtr iterable_, condition_;
  const NodePtr body_, else_body_;
};

class MacroNode : public TemplateNode {
 public:
  MacroNode(const minja::Location& location, std::string name, Expression::Parameters params,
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
                 Value::callable([defining_scope, definition](const std::shared_ptr<Context>&,
                                                              minja::ArgumentsValue& args) {
                   return definition->Call(defining_scope.lock(), args);
                 }));
  }

 private:
  struct Definition {
    std::string name;
    Expression::Parameters params;
    NodePtr body;

    Value Call(const std::shared_ptr<Context>& defining_scope, minja::ArgumentsValue& args) const {
      if (!defining_scope)
        throw std::runtime_error("Macro " + name + " called after its scope ended");
      auto scope = Context::make(Value::object(), defining_scope);
      std::vector<bool> bound(params.size(), false);
      if (args.args.size() > params.size())
        throw std::runtime_error("Too many positional arguments for macro " + name);
      for (size_t i = 0; i < args.args.size(); ++i) {
        scope->set(params[i].first, args.args[i]);
        bound[i] = true;
      }
      for (auto& [arg_name, value] : args.kwargs) {
        size_t i = 0;
        while (i < params.size() && params[i].first != arg_name) ++i;
        if (i == params.size())
          throw std::runtime_error("Unknown parameter name for macro " + name + ": " + arg_name);
        if (bound[i])
          throw std::runtime_error("Macro " + name + " got multiple values for argument " +
                                   arg_name);
        scope->set(arg_name, value);
        bound[i] = true;
      }
      for (size_t i = 0; i < params.size(); ++i) {
        if (bound[i]) continue;
        // Defaults are evaluated at call time; parameters without one are undefined.
        scope->set(params[i].first, params[i].second ? params[i].second->evaluate(scope) : Value());
      }
      return Value(body->render(scope));
    }
  };

  const std::shared_ptr<Definition> definition_;
};

class ExpressionNode : public TemplateNode {
 public:
  ExpressionNode(const minja::Location& location, ExprPtr expr)
      : TemplateNode(location), expr_(std::move(expr)) {}

  void do_render(std::ostringstream& out, const std::shared_ptr<Context>& context) const override {
    Value result = expr_->evaluate(context);
    if (result.is_string()) {
      out << result.get<std::string>();
    } else if (result.is_number_integer()) {
      char buffer[24];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), result.get<int64_t>());
      out.write(buffer, end - buffer);
    } else if (result.is_null()) {
      // Undefined and none render as nothing.
    } else if (result.is_callable()) {
      throw std::runtime_error("Cannot render a callable");
    } else if (result.is_array() || result.is_object()) {
      out << result.dump();
    } else {
      out << PyStr(result);
    }
  }

 private:
  const ExprPtr expr_;
};

class VariableExpr : public minja::VariableExpr {
 public:
  VariableExpr(const minja::Location& location, const std::string& name)
      : minja::VariableExpr(location, name), key_(name) {}

  Value do_evaluate(const std::shared_ptr<Context>& context) const override {
    return context->get(key_);
  }

 private:
  const Value key_;
};

class ConstantSubscriptExpr : public Expression {
 public:
  ConstantSubscriptExpr(const minja::Location& location, ExprPtr base, Value key)
      : Expression(location), base_(std::move(base)), key_(std::move(key)) {}

  Value do_evaluate(const std::shared_ptr<Context>& context) const override {
    Value target = base_->evaluate(context);
    if (target.is_null()) {
      if (auto* variable = dynamic_cast<minja::VariableExpr*>(base_.get())) {
        throw std::runtime_error(
            "'" + variable->get_name() + "' is " +
            (context->contains(variable->get_name()) ? "null" : "not defined"));
      }
      throw std::runtime_error("Trying to access property '" + key_.dump() + "' on null!");
    }
    return target.get(key_);
  }

 private:
  const ExprPtr base_;
  const Value key_;
};

}  // namespace

ExprPtr MakeConstantSubscriptExpr(const minja::Location& location, ExprPtr base, Value key) {
  return std::make_shared<ConstantSubscriptExpr>(location, std::move(base), std::move(key));
}

NodePtr MakeLoopNode(const minja::Location& location, std::vector<std::string> var_names,
                     ExprPtr iterable, ExprPtr condition, NodePtr body, NodePtr else_body,
                     bool uses_loop) {
  return std::make_shared<LoopNode>(location, std::move(var_names), std::move(iterable),
                                    std::move(condition), std::move(body), std::move(else_body),
                                    uses_loop);
}

NodePtr MakeMacroNode(const minja::Location& location, std::string name,
                      Expression::Parameters params, NodePtr body) {
  return std::make_shared<MacroNode>(location, std::move(name), std::move(params), std::move(body));
}

NodePtr MakeExpressionNode(const minja::Location& location, ExprPtr expr) {
  return std::make_shared<ExpressionNode>(location, std::move(expr));
}

ExprPtr MakeVariableExpr(const minja::Location& location, const std::string& name) {
  return std::make_shared<VariableExpr>(location, name);
}

}  // namespace velkara::library::template_internal

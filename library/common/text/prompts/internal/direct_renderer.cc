/*
 * Renders a compiled template program straight over JSON variables so that the text matches the
 * engine's, and abandons the render by throwing GiveUp wherever a case departs from what it
 * mirrors. DirectRenderer::Render builds a fresh Renderer for each call. That Renderer walks Node
 * trees with Render and evaluates Expr trees with Eval into Val values, which point into the
 * variables' JSON or into the renderer's own ranges, and appends text to the caller's string. The
 * free helpers at the top hold the engine's conversions: JSON to Val, truth, equality, ordering
 * and repr. All per-render state (bindings, loop counters, the lookup cache, the step and output
 * counters) lives only in that Renderer, so a give-up part-way needs no cleanup beyond discarding
 * it.
 */
#include "library/common/text/prompts/internal/direct_renderer.h"

#include <charconv>
#include <cstdint>
#include <exception>
#include <forward_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "library/common/text/prompts/internal/direct_program.h"
#include "library/common/text/prompts/internal/template_values.h"
#include "minja.hpp"

namespace velkara::library::template_internal {
namespace direct {
namespace {

using Op = minja::BinaryOpExpr::Op;

// Thrown while rendering: the engine must render instead.
struct GiveUp {};

// Every unsupported case ends here; the throw unwinds out of the whole render to
// DirectRenderer::Render, which returns false so the caller renders with the engine.
[[noreturn]] void Fallback() { throw GiveUp{}; }

// The value of a variable's JSON, as the engine converts it: unsigned integers read as signed.
Val FromJson(const Json& j) {
  Val v;
  switch (j.type()) {
    case Json::value_t::null:
      return v;
    case Json::value_t::boolean:
      return Bool(j.get<bool>());
    case Json::value_t::number_integer:
      return Int(j.get<int64_t>());
    case Json::value_t::number_unsigned:
      // The cast wraps modulo 2^64, so UINT64_MAX becomes -1.
      return Int(static_cast<int64_t>(j.get<uint64_t>()));
    case Json::value_t::number_float:
      v.type = Val::Type::kFloat;
      v.number = j.get<double>();
      return v;
    case Json::value_t::string:
      // No copy is made: the Val points at the JSON's own string, just as arrays and objects below
      // point at their JSON, so these values live only as long as the variables passed to Render.
      return String(&j.get_ref<const std::string&>());
    case Json::value_t::array:
      v.type = Val::Type::kArray;
      v.json = &j;
      return v;
    case Json::value_t::object:
      v.type = Val::Type::kObject;
      v.json = &j;
      return v;
    default:
      Fallback();
  }
}

bool IsNumber(const Val& v) { return v.type == Val::Type::kInt || v.type == Val::Type::kFloat; }

double AsDouble(const Val& v) {
  // Less compares even two integers as doubles; only ScalarEqual keeps two integers exact.
  return v.type == Val::Type::kInt ? static_cast<double>(v.integer) : v.number;
}

// The engine's truth of a value: an empty mapping is true.
bool EngineTruth(const Val& v) {
  switch (v.type) {
    case Val::Type::kNull:
      return false;
    case Val::Type::kBool:
      return v.boolean;
    case Val::Type::kInt:
    case Val::Type::kFloat:
      // 0 and 0.0 are false; any other number, negative ones included, is true.
      return AsDouble(v) != 0;
    case Val::Type::kString:
      return !v.string->empty();
    case Val::Type::kArray:
      return !v.json->empty();
    case Val::Type::kObject:
      return true;
    case Val::Type::kRange:
      return v.range->count > 0;
  }
  return false;
}

// Python's truth of a value, which conditions use: as the engine's, but an empty mapping is false.
bool Truth(const Val& v) {
  // With e = {}, `{% if e %}` takes the false branch while `{{ e is true }}` writes True.
  return v.type == Val::Type::kObject ? !v.json->empty() : EngineTruth(v);
}

// Equality of two scalars as JSON compares them: numbers by value, other kinds only among
// themselves.
bool ScalarEqual(const Val& a, const Val& b) {
  if (IsNumber(a) && IsNumber(b)) {
    // Two integers compare exactly, so 9223372036854775807 == big holds; one float turns both into
    // doubles, so -3 == -3.0 holds.
    if (a.type == Val::Type::kInt && b.type == Val::Type::kInt) return a.integer == b.integer;
    return AsDouble(a) == AsDouble(b);
  }
  // A bool never equals a number here (t == 1 is false), and null equals only null.
  if (a.type != b.type) return false;
  switch (a.type) {
    case Val::Type::kNull:
      return true;
    case Val::Type::kBool:
      return a.boolean == b.boolean;
    case Val::Type::kString:
      return *a.string == *b.string;
    default:
      // Compare rejects containers and ranges before calling, so only kinds outside these cases
      // reach this.
      Fallback();
  }
}

// `a < b` (or `a > b` if `greater`) as the engine orders values: numbers as doubles, strings by
// bytes.
bool Less(const Val& a, const Val& b, bool greater) {
  if (IsNumber(a) && IsNumber(b)) {
    // The `greater` flag lets Compare write Le and Ge as negations of these two tests.
    return greater ? AsDouble(a) > AsDouble(b) : AsDouble(a) < AsDouble(b);
  }
  if (a.type == Val::Type::kString && b.type == Val::Type::kString) {
    return greater ? *a.string > *b.string : *a.string < *b.string;
  }
  // Mixed kinds such as 'a' < 1, and null or container operands, give up.
  Fallback();
}

// Characters of a string as Python counts them, read from UTF-8 as the engine's filters do.
int64_t CharacterCount(const std::string& s) {
  // Counts one character per lead byte; each following byte of the form 10xxxxxx joins the
  // character before it. For "hé" (bytes 68 C3 A9), A9 joins C3, giving 2.
  int64_t count = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
    ++count;
    i += len;
  }
  return count;
}

// The Python-like repr the engine writes for a string inside a list or mapping.
void AppendQuoted(const Json& string, std::string& out) {
  // Works from the JSON dump, so escapes such as \t stay as the dump writes them. A string holding
  // a single quote keeps the dump's double quotes (it's gives "it's"); otherwise the outer quotes
  // become single quotes and each \" becomes a bare ", so a"b gives 'a"b'.
  const std::string dumped = string.dump();
  if (dumped.find('\'') != std::string::npos) {
    out += dumped;
    return;
  }
  out += '\'';
  // Skips the dump's first and last characters, its quotes; dumped[i + 1] stays in bounds because
  // the closing quote always follows.
  for (size_t i = 1, n = dumped.size() - 1; i < n; ++i) {
    if (dumped[i] == '\\' && dumped[i + 1] == '"') {
      out += '"';
      ++i;
    } else {
      out += dumped[i];
    }
  }
  out += '\'';
}

// How the engine writes a list or mapping, and the values inside one.
void AppendRepr(const Json& j, std::string& out) {
  switch (j.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      // Booleans use Python spelling inside containers, while null stays "null".
      out += j.get<bool>() ? "True" : "False";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      // Unsigned integers go through FromJson, so a container writes UINT64_MAX wrapped to -1, the
      // same way `{{ u }}` writes it.
      out += std::to_string(FromJson(j).integer);
      return;
    case Json::value_t::number_float:
      // Floats inside containers use the JSON dump, not the PyStr path that Write uses for a lone
      // float.
      out += j.dump();
      return;
    case Json::value_t::string:
      AppendQuoted(j, out);
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : j) {
        if (!first) out += ", ";
        first = false;
        AppendRepr(item, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        // Keys are quoted by the same rules as string values.
        AppendQuoted(Json(it.key()), out);
        out += ": ";
        AppendRepr(it.value(), out);
      }
      out += '}';
      return;
    }
    default:
      Fallback();
  }
}

// One render. Variables set by the template live in `bindings_`, innermost scope last; the scope
// of the loop being rendered starts at `scope_start_`.
class Renderer {
 public:
  // out_base_ marks where this render starts in `out`, so the output limit counts only this
  // render's bytes; resolved_ and looked_up_ hold one slot per program name and are indexed by
  // name id.
  Renderer(const DirectRenderer::Program& program, const Json* variables, std::string& out)
      : program_(program),
        variables_(variables),
        out_(out),
        out_base_(out.size()),
        resolved_(program.names.size(), nullptr),
        looked_up_(program.names.size(), false) {}

  // Text nodes take no step but are checked against the output limit; every other node counts one
  // step toward kMaxRenderSteps before doing its work.
  void Render(const Node& node) {
    switch (node.kind) {
      case NodeKind::kText:
        out_ += node.text;
        CheckOutput();
        return;
      case NodeKind::kSequence:
        Step();
        for (const auto& child : node.children) Render(*child);
        return;
      case NodeKind::kOutput:
        Step();
        Write(Eval(*node.exprs[0]));
        return;
      case NodeKind::kIf:
        Step();
        for (size_t i = 0; i < node.exprs.size(); ++i) {
          // A null condition marks the `else` branch. The first branch whose condition holds
          // renders and the rest are skipped; when none holds, nothing is written.
          if (node.exprs[i] == nullptr || Eval(*node.exprs[i]).boolean) {
            Render(*node.children[i]);
            return;
          }
        }
        return;
      case NodeKind::kFor:
        Step();
        Loop(node);
        return;
      case NodeKind::kSet: {
        Step();
        Val value = Eval(*node.exprs[0]);
        // Searches only the current loop's scope. A set inside a loop rebinds a name set earlier
        // in that loop, the loop variable included, but a name set outside gets a new binding that
        // the loop's end drops: in the `scopes` case, `a` set to 2 in the loop still writes 1
        // afterwards.
        for (size_t i = scope_start_; i < bindings_.size(); ++i) {
          if (bindings_[i].name == node.name) {
            bindings_[i].value = value;
            return;
          }
        }
        // Outside any loop scope_start_ is 0, so top-level sets last until the render ends.
        bindings_.push_back({node.name, value});
        return;
      }
    }
  }

 private:
  struct Binding {
    // Index into program_.names, the same id that Find uses.
    int name;
    Val value;
  };
  struct LoopState {
    // Zero-based position of the current item; the loop counters derive from it and length.
    int64_t index;
    int64_t length;
  };

  void Step() {
    // Caps total work even for loops that write nothing, such as the 100000×100 nested range case.
    if (++steps_ > kMaxRenderSteps) Fallback();
  }

  void CheckOutput() const {
    if (out_.size() - out_base_ > kMaxOutputBytes) Fallback();
  }

  void Loop(const Node& node) {
    // Evaluated once before iterating; arrays and objects are walked in place through the JSON
    // pointer.
    const Val iterable = Eval(*node.exprs[0]);
    int64_t length = 0;
    switch (iterable.type) {
      // Undefined and none iterate as empty, so they take the else branch; the `missing` case
      // writes "undefined".
      case Val::Type::kNull:
        break;
      case Val::Type::kArray:
      case Val::Type::kObject:
        length = static_cast<int64_t>(iterable.json->size());
        break;
      case Val::Type::kRange:
        length = iterable.range->count;
        break;
      default:
        // Strings, numbers and bools give up; only containers and ranges iterate.
        Fallback();
    }
    if (length == 0) {
      // No scope or loop state is pushed for the else branch, so `loop.index` there refers to the
      // enclosing loop; in the nested loops case, `[{{ loop.index }}]` writes the outer row's
      // index.
      if (node.children[1] != nullptr) Render(*node.children[1]);
      return;
    }
    // Opens the loop's scope at the loop variable's slot, and sets in the body append above it.
    const size_t saved_scope = scope_start_;
    const size_t slot = bindings_.size();
    scope_start_ = slot;
    bindings_.push_back({node.name, Val()});
    loops_.push_back({0, length});
    const Node& body = *node.children[0];
    auto iterate = [&](int64_t i, Val item) {
      Step();
      // The same slot is rebound on each pass, and bindings the body created stay until the loop
      // ends, so a `set b` made on the first pass is still read on later passes.
      bindings_[slot].value = item;
      loops_.back().index = i;
      Render(body);
    };
    if (iterable.type == Val::Type::kRange) {
      const IntRange& range = *iterable.range;
      for (int64_t i = 0; i < length; ++i)
        iterate(i, Int(static_cast<int64_t>(range.start + static_cast<__int128>(i) * range.step)));
    } else if (iterable.type == Val::Type::kArray) {
      int64_t i = 0;
      for (const Json& item : *iterable.json) iterate(i++, FromJson(item));
    } else {
      int64_t i = 0;
      for (auto it = iterable.json->begin(); it != iterable.json->end(); ++it)
        iterate(i++, String(&it.key()));
    }
    // Drops the loop variable and every binding the body made, then restores the enclosing scope.
    // A give-up skips this, but the whole Renderer is then discarded.
    loops_.pop_back();
    bindings_.resize(slot);
    scope_start_ = saved_scope;
  }

  void Write(const Val& v) {
    switch (v.type) {
      case Val::Type::kNull:
        // None and undefined write nothing.
        return;
      case Val::Type::kString:
        out_ += *v.string;
        break;
      case Val::Type::kInt: {
        // 24 bytes hold any int64; INT64_MIN takes 20 characters.
        char buffer[24];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), v.integer);
        out_.append(buffer, end);
        break;
      }
      case Val::Type::kBool:
        out_ += v.boolean ? "True" : "False";
        break;
      case Val::Type::kFloat:
        // Floats are formatted by PyStr applied to a minja::Value that holds the number.
        out_ += PyStr(minja::Value(v.number));
        break;
      case Val::Type::kArray:
      case Val::Type::kObject:
        AppendRepr(*v.json, out_);
        break;
      case Val::Type::kRange:
        Fallback();
    }
    CheckOutput();
  }

  // The variable `name` as the innermost scope holding it gives it; false if none does.
  bool Find(int name, Val& value) {
    // Innermost first: later bindings shadow earlier ones, and any binding shadows the variables.
    for (size_t i = bindings_.size(); i-- > 0;) {
      if (bindings_[i].name == name) {
        value = bindings_[i].value;
        return true;
      }
    }
    // The first miss for a name searches the variables once and caches the result, absence
    // included, so later reads skip the search.
    if (!looked_up_[name]) {
      looked_up_[name] = true;
      if (variables_ != nullptr) {
        auto it = variables_->find(program_.names[name]);
        if (it != variables_->end()) resolved_[name] = &*it;
      }
    }
    if (resolved_[name] == nullptr) return false;
    value = FromJson(*resolved_[name]);
    return true;
  }

  // Fails unless the built-in `name` is what the template reaches by it.
  void RequireBuiltin(int name) {
    Val shadow;
    // A set or a variable of that name would be what the engine reaches instead of its built-in,
    // so `{% set length = 3 %}` before `s|length` gives up.
    if (Find(name, shadow)) Fallback();
  }

  Val Eval(const Expr& e) {
    switch (e.kind) {
      case ExprKind::kLiteral:
        return e.literal;
      case ExprKind::kVariable: {
        Val value;
        if (Find(e.name, value)) return value;
        // An unset built-in name such as `{{ range }}` gives up; any other unknown name is
        // undefined and evaluates to null.
        if (program_.builtin[e.name]) Fallback();
        return value;
      }
      case ExprKind::kLoopCounter: {
        // For the third of five items (index 2): index 3, index0 2, revindex 3, revindex0 2, first
        // and last false, length 5.
        const LoopState& loop = loops_.back();
        switch (static_cast<LoopCounter>(e.op)) {
          case LoopCounter::kIndex:
            return Int(loop.index + 1);
          case LoopCounter::kIndex0:
            return Int(loop.index);
          case LoopCounter::kRevindex:
            return Int(loop.length - loop.index);
          case LoopCounter::kRevindex0:
            return Int(loop.length - loop.index - 1);
          case LoopCounter::kFirst:
            return Bool(loop.index == 0);
          case LoopCounter::kLast:
            return Bool(loop.index == loop.length - 1);
          case LoopCounter::kLength:
            return Int(loop.length);
        }
        Fallback();
      }
      case ExprKind::kSubscript: {
        const Val target = Eval(*e.operands[0]);
        return Subscript(target, Eval(*e.operands[1]));
      }
      case ExprKind::kNegate: {
        Val value = Eval(*e.operands[0]);
        if (value.type == Val::Type::kFloat) {
          value.number = -value.number;
        } else if (value.type == Val::Type::kInt && value.integer != INT64_MIN) {
          value.integer = -value.integer;
        } else {
          // Negating strings, bools, null, containers or ranges gives up.
          Fallback();
        }
        return value;
      }
      case ExprKind::kCondition: {
        const bool truth = Truth(Eval(*e.operands[0]));
        // Conditions use Python truth, so `not e` is true for e = {}.
        return Bool(e.negate ? !truth : truth);
      }
      case ExprKind::kAnd:
        // `and` yields a boolean, and evaluates the right side only when the left is true.
        return Bool(Truth(Eval(*e.operands[0])) && Truth(Eval(*e.operands[1])));
      case ExprKind::kOr: {
        Val left = Eval(*e.operands[0]);
        // `or` yields the deciding operand itself, not a boolean: `{{ e or 'or' }}` writes or, and
        // `{{ s or 'no' }}` writes x.
        return Truth(left) ? left : Eval(*e.operands[1]);
      }
      case ExprKind::kTest: {
        const bool result = Test(static_cast<TestKind>(e.op), Eval(*e.operands[0]));
        return Bool(e.negate ? !result : result);
      }
      case ExprKind::kCompare: {
        const Val left = Eval(*e.operands[0]);
        return Bool(Compare(static_cast<Op>(e.op), left, Eval(*e.operands[1])));
      }
      case ExprKind::kArithmetic: {
        const Val left = Eval(*e.operands[0]);
        const Val right = Eval(*e.operands[1]);
        // Only two integers qualify, so floats, strings (`s + 'x'`) and bools give up.
        if (left.type != Val::Type::kInt || right.type != Val::Type::kInt) Fallback();
        int64_t result;
        // Add and Sub are checked by name and any other op is multiplication; each builtin reports
        // overflow instead of wrapping, so `big + 1` gives up.
        bool overflow = static_cast<Op>(e.op) == Op::Add
                            ? __builtin_add_overflow(left.integer, right.integer, &result)
                        : static_cast<Op>(e.op) == Op::Sub
                            ? __builtin_sub_overflow(left.integer, right.integer, &result)
                            : __builtin_mul_overflow(left.integer, right.integer, &result);
        if (overflow) Fallback();
        return Int(result);
      }
      case ExprKind::kLength: {
        const Val value = Eval(*e.operands[0]);
        RequireBuiltin(e.name);
        switch (value.type) {
          case Val::Type::kString:
            // Counts characters, not bytes, so 'hé'|length is 2.
            return Int(CharacterCount(*value.string));
          case Val::Type::kArray:
          case Val::Type::kObject:
            return Int(static_cast<int64_t>(value.json->size()));
          case Val::Type::kRange:
            return Int(value.range->count);
          default:
            Fallback();
        }
      }
      case ExprKind::kRange:
        RequireBuiltin(e.name);
        return Range(e);
      case ExprKind::kChoice:
        if (Eval(*e.operands[0]).boolean) return Eval(*e.operands[1]);
        // Without an else, a false condition yields null, which writes nothing.
        return e.operands.size() > 2 ? Eval(*e.operands[2]) : Val();
    }
    Fallback();
  }

  // `target[key]` and `target.key` as the engine reads them.
  static Val Subscript(const Val& target, const Val& key) {
    // Handles both `target[key]` and `target.key` through the same lookup.
    switch (target.type) {
      case Val::Type::kNull:
      case Val::Type::kRange:
        Fallback();
      case Val::Type::kObject:
        if (key.type == Val::Type::kString) {
          auto it = target.json->find(*key.string);
          // A missing key reads as null.
          return it == target.json->end() ? Val() : FromJson(*it);
        }
        if (key.type == Val::Type::kArray || key.type == Val::Type::kObject ||
            key.type == Val::Type::kRange) {
          Fallback();
        }
        return Val();
      case Val::Type::kArray: {
        // Non-integer keys (strings, bools, floats) read as null, so xs['a'], xs[t] and xs[1.0]
        // write nothing.
        if (key.type != Val::Type::kInt) return Val();
        if (key.integer < INT32_MIN || key.integer > INT32_MAX) Fallback();
        const int64_t size = static_cast<int64_t>(target.json->size());
        // Negative keys count from the end: with 7 items, -1 becomes 6. Anything still outside [0,
        // size) gives up, so xs[10] does.
        const int64_t index = key.integer < 0 ? size + key.integer : key.integer;
        if (index < 0 || index >= size) Fallback();
        return FromJson((*target.json)[static_cast<size_t>(index)]);
      }
      default:
        // Strings, numbers and bools read as null, so s.x and i.x write nothing.
        return Val();
    }
  }

  static bool Test(TestKind test, const Val& v) {
    using Type = Val::Type;
    // Every test on a range gives up.
    if (v.type == Type::kRange) Fallback();
    switch (test) {
      case TestKind::kNone:
        return v.type == Type::kNull;
      case TestKind::kBoolean:
        return v.type == Type::kBool;
      case TestKind::kInteger:
        return v.type == Type::kInt;
      case TestKind::kFloat:
        return v.type == Type::kFloat;
      case TestKind::kNumber:
        return IsNumber(v);
      case TestKind::kString:
        return v.type == Type::kString;
      case TestKind::kMapping:
        return v.type == Type::kObject;
      case TestKind::kIterable:
        // Strings count as iterable here even though Loop gives up on them.
        return v.type == Type::kArray || v.type == Type::kObject || v.type == Type::kString;
      case TestKind::kSequence:
        return v.type == Type::kArray;
      case TestKind::kDefined:
        // Undefined and none both evaluate to null, so neither is defined and `n is defined`
        // writes False.
        return v.type != Type::kNull;
      case TestKind::kTrue:
        // Tests use engine truth, where an empty mapping is true.
        return EngineTruth(v);
      case TestKind::kFalse:
        return !EngineTruth(v);
    }
    Fallback();
  }

  static bool Compare(Op op, const Val& left, const Val& right) {
    auto scalar = [](const Val& v) {
      return v.type != Val::Type::kArray && v.type != Val::Type::kObject &&
             v.type != Val::Type::kRange;
    };
    switch (op) {
      case Op::Eq:
      case Op::Ne:
        // Equality covers scalars only; `xs == xs` gives up.
        if (!scalar(left) || !scalar(right)) Fallback();
        return ScalarEqual(left, right) == (op == Op::Eq);
      default:
        break;
    }
    // Ordering with a null left side gives up; Less rejects the remaining mixed kinds.
    if (left.type == Val::Type::kNull) Fallback();
    switch (op) {
      case Op::Lt:
        return Less(left, right, false);
      case Op::Gt:
        return Less(left, right, true);
      case Op::Le:
        // a <= b is computed as not (a > b), and a >= b as not (a < b).
        return !Less(left, right, true);
      case Op::Ge:
        return !Less(left, right, false);
      default:
        Fallback();
    }
  }

  Val Range(const Expr& e) {
    int64_t bounds[3] = {0, 0, 0};
    for (size_t i = 0; i < e.operands.size(); ++i) {
      const Val v = Eval(*e.operands[i]);
      if (v.type != Val::Type::kInt) Fallback();
      bounds[i] = v.integer;
    }
    // One argument is the stop; two give start and stop; three add the step.
    int64_t start = 0, stop = bounds[0], step = 1;
    if (e.operands.size() > 1) {
      start = bounds[0];
      stop = bounds[1];
      if (e.operands.size() == 3) step = bounds[2];
    }
    // A zero step gives up.
    if (step == 0) Fallback();
    const __int128 span =
        step > 0 ? static_cast<__int128>(stop) - start : static_cast<__int128>(start) - stop;
    const __int128 magnitude = step > 0 ? step : -static_cast<__int128>(step);
    // The count is the ceiling of span over the step's magnitude: range(5, -5, -3) has span 10 and
    // magnitude 3, so (10 + 2) / 3 = 4 items: 5, 2, -1, -4.
    const __int128 count = span <= 0 ? 0 : (span + magnitude - 1) / magnitude;
    // range(1000000) exceeds the cap and gives up.
    if (count > kMaxRangeItems) Fallback();
    // forward_list never moves its elements, so every pointer handed out stays valid for the whole
    // render, including a range stored by `set` and iterated later.
    ranges_.push_front({start, step, static_cast<int64_t>(count)});
    Val v;
    v.type = Val::Type::kRange;
    v.range = &ranges_.front();
    return v;
  }

  const DirectRenderer::Program& program_;
  const Json* const variables_;
  std::string& out_;
  const size_t out_base_;
  // Per name: the variable's JSON once looked up (null: no such variable).
  absl::InlinedVector<const Json*, 32> resolved_;
  absl::InlinedVector<bool, 32> looked_up_;
  // Template-set variables and loop variables, innermost last.
  absl::InlinedVector<Binding, 16> bindings_;
  // One entry per loop being rendered, innermost last; the loop counters read the back.
  absl::InlinedVector<LoopState, 4> loops_;
  // The ranges built so far, kept in place while values refer to them (nothing is allocated for
  // templates without ranges).
  std::forward_list<IntRange> ranges_;
  // Index in bindings_ where the current loop's scope begins.
  size_t scope_start_ = 0;
  int64_t steps_ = 0;
};

}  // namespace
}  // namespace direct

DirectRenderer::DirectRenderer(std::unique_ptr<Program> program) : program_(std::move(program)) {}

DirectRenderer::~DirectRenderer() = default;

// A new Renderer for each call keeps the shared Program read-only. On any exception, `out` keeps
// the prefix written so far and the call returns false.
bool DirectRenderer::Render(const direct::Json* variables, std::string& out) const {
  try {
    direct::Renderer renderer(*program_, variables, out);
    renderer.Render(*program_->root);
    return true;
  } catch (const direct::GiveUp&) {
    return false;
  } catch (const std::exception&) {
    // Whatever failed here, the engine reproduces with its own error text.
    return false;
  }
}

}  // namespace velkara::library::template_internal

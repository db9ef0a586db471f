#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_DIRECT_PROGRAM_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_DIRECT_PROGRAM_H_

// The compiled form of a template for `DirectRenderer`: nodes and expressions over the names the
// template uses, built once from the engine's parsed tree (direct_compiler.cc) and walked by every
// render (direct_renderer.cc).
//
// Thread-safety: immutable once compiled.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "library/common/text/prompts/internal/direct_renderer.h"
#include "nlohmann/json.hpp"

namespace velkara::library::template_internal {
namespace direct {

using Json = nlohmann::ordered_json;

// The items of a `range(...)`.
struct IntRange {
  int64_t start;
  int64_t step;
  int64_t count;
};

// A value during a render: a scalar, a string or container of the variables or the template (by
// reference), or a `range(...)` the render holds. Two words, copied freely.
struct Val {
  enum class Type : uint8_t { kNull, kBool, kInt, kFloat, kString, kArray, kObject, kRange };
  Type type = Type::kNull;
  union {
    bool boolean;
    int64_t integer = 0;
    double number;
    const std::string* string;
    const Json* json;  // kArray, kObject
    const IntRange* range;
  };
};

inline Val Bool(bool b) {
  Val v;
  v.type = Val::Type::kBool;
  v.boolean = b;
  return v;
}

inline Val Int(int64_t i) {
  Val v;
  v.type = Val::Type::kInt;
  v.integer = i;
  return v;
}

inline Val String(const std::string* s) {
  Val v;
  v.type = Val::Type::kString;
  v.string = s;
  return v;
}

enum class ExprKind {
  kLiteral,
  kVariable,
  kLoopCounter,
  kSubscript,
  kNegate,
  kCondition,
  kAnd,
  kOr,
  kTest,
  kCompare,
  kArithmetic,
  kLength,
  kRange,
  kChoice
};

enum class LoopCounter { kIndex, kIndex0, kRevindex, kRevindex0, kFirst, kLast, kLength };

enum class TestKind {
  kNone,
  kBoolean,
  kInteger,
  kFloat,
  kNumber,
  kString,
  kMapping,
  kIterable,
  kSequence,
  kDefined,
  kTrue,
  kFalse
};

struct Expr {
  ExprKind kind;
  // kVariable: the variable; kLength, kRange: the name the built-in is looked up by.
  int name = -1;
  // kLoopCounter: a LoopCounter; kTest: a TestKind; kCompare, kArithmetic: the engine's operator.
  int op = 0;
  // kCondition: `not`; kTest: `is not`.
  bool negate = false;
  // kLiteral: the value, referring to `text` for a string.
  Val literal;
  std::string text;
  std::vector<std::unique_ptr<Expr>> operands;
};

enum class NodeKind { kText, kSequence, kOutput, kIf, kFor, kSet };

struct Node {
  NodeKind kind;
  std::string text;  // kText
  // kSequence: the children; kIf: one body per branch; kFor: the body, then the else body or null.
  std::vector<std::unique_ptr<Node>> children;
  // kOutput, kSet: the value; kIf: one condition per branch (null: else); kFor: the iterable.
  std::vector<std::unique_ptr<Expr>> exprs;
  int name = -1;  // kFor: the loop variable; kSet: the variable set
};

}  // namespace direct

struct DirectRenderer::Program {
  std::vector<std::string> names;
  // Per name: a built-in function answers it when no variable does.
  std::vector<bool> builtin;
  std::unique_ptr<direct::Node> root;
};

}  // namespace velkara::library::template_internal

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_DIRECT_PROGRAM_H_

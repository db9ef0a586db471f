/*
 * Names, through one X-macro list, the members of the engine's parsed tree, values and contexts
 * that the rewrite reads. Each entry expands to an empty tag struct carrying the member-pointer
 * type, plus a constexpr `MemberPointer` overload that the tag argument selects.
 * `Field<Tag>(object)` applies that pointer to an object and yields a reference to the member.
 * Adding a member is one `X` line: its tag, class, type and name. The same list can be expanded by
 * other macros that take the same four arguments.
 */
#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_MINJA_TREE_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_MINJA_TREE_H_

// The members of the engine's parsed tree, values and contexts that the template rewrite reads
// (made public by the build's patch of the engine's header). Each entry gives a tag whose
// `MemberPointer` is the pointer to that member.
//
// Example:
//   for (NodePtr& child : Field<SequenceChildren>(sequence_node)) ...
//
// Thread-safety: reading a member is as safe as reading the node.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "minja.hpp"

namespace velkara::library::template_internal {

using TreeExprPtr = std::shared_ptr<minja::Expression>;
using TreeNodePtr = std::shared_ptr<minja::TemplateNode>;
using TreeCascade = std::vector<std::pair<TreeExprPtr, TreeNodePtr>>;
using TreeDictElements = std::vector<std::pair<TreeExprPtr, TreeExprPtr>>;
using TreeVariablePtr = std::shared_ptr<minja::VariableExpr>;

// X(tag, class, member type, member).
#define VELKARA_MINJA_TREE_MEMBERS(X)                                           \
  X(SequenceChildren, SequenceNode, std::vector<TreeNodePtr>, children)         \
  X(TextNodeText, TextNode, std::string, text)                                  \
  X(ExpressionNodeExpr, ExpressionNode, TreeExprPtr, expr)                      \
  X(IfNodeCascade, IfNode, TreeCascade, cascade)                                \
  X(ForVarNames, ForNode, std::vector<std::string>, var_names)                  \
  X(ForRecursive, ForNode, bool, recursive)                                     \
  X(ForIterable, ForNode, TreeExprPtr, iterable)                                \
  X(ForCondition, ForNode, TreeExprPtr, condition)                              \
  X(ForBody, ForNode, TreeNodePtr, body)                                        \
  X(ForElseBody, ForNode, TreeNodePtr, else_body)                               \
  X(MacroParams, MacroNode, minja::Expression::Parameters, params)              \
  X(MacroBody, MacroNode, TreeNodePtr, body)                                    \
  X(MacroNameExpr, MacroNode, TreeVariablePtr, name)                            \
  X(FilterNodeFilter, FilterNode, TreeExprPtr, filter)                          \
  X(FilterNodeBody, FilterNode, TreeNodePtr, body)                              \
  X(SetNodeNamespace, SetNode, std::string, ns)                                 \
  X(SetNodeNames, SetNode, std::vector<std::string>, var_names)                 \
  X(SetNodeValue, SetNode, TreeExprPtr, value)                                  \
  X(SetTemplateValue, SetTemplateNode, TreeNodePtr, template_value)             \
  X(IfExprCondition, IfExpr, TreeExprPtr, condition)                            \
  X(IfExprThen, IfExpr, TreeExprPtr, then_expr)                                 \
  X(IfExprElse, IfExpr, TreeExprPtr, else_expr)                                 \
  X(ArrayElements, ArrayExpr, std::vector<TreeExprPtr>, elements)               \
  X(DictExprElements, DictExpr, TreeDictElements, elements)                     \
  X(SubscriptBase, SubscriptExpr, TreeExprPtr, base)                            \
  X(SubscriptIndex, SubscriptExpr, TreeExprPtr, index)                          \
  X(BinaryLeft, BinaryOpExpr, TreeExprPtr, left)                                \
  X(BinaryRight, BinaryOpExpr, TreeExprPtr, right)                              \
  X(BinaryOp, BinaryOpExpr, minja::BinaryOpExpr::Op, op)                        \
  X(MethodObject, MethodCallExpr, TreeExprPtr, object)                          \
  X(MethodName, MethodCallExpr, TreeVariablePtr, method)                        \
  X(MethodArgs, MethodCallExpr, minja::ArgumentsExpression, args)               \
  X(FilterExprParts, FilterExpr, std::vector<TreeExprPtr>, parts)               \
  X(LiteralValue, LiteralExpr, minja::Value, value)                             \
  X(ValuePrimitive, Value, nlohmann::ordered_json, primitive_)                  \
  X(ValueObject, Value, std::shared_ptr<minja::Value::ObjectType>, object_)     \
  X(ValueArrayItems, Value, std::shared_ptr<std::vector<minja::Value>>, array_) \
  X(ContextValues, Context, minja::Value, values_)                              \
  X(ContextParent, Context, std::shared_ptr<minja::Context>, parent_)

// The tag carries only `Type`; the `MemberPointer` overload is chosen by the tag's type alone, so
// no tag object holds state. Taking `&minja::Class::field` here requires the member to be
// accessible at this point.
#define VELKARA_MINJA_TREE_TAG(TagName, Class, FieldType, field) \
  struct TagName {                                               \
    using Type = FieldType minja::Class::*;                      \
  };                                                             \
  constexpr TagName::Type MemberPointer(TagName) { return &minja::Class::field; }
// One expansion per list entry, so each tag gets exactly one `MemberPointer` overload in this
// namespace; two entries with the same tag name would fail to compile.
VELKARA_MINJA_TREE_MEMBERS(VELKARA_MINJA_TREE_TAG)
#undef VELKARA_MINJA_TREE_TAG

// The member of `object` that `Tag` names (const when `object` is).
template <typename Tag, typename Object>
auto& Field(Object& object) {
  // `.*` on an lvalue yields an lvalue of the member's type, const-qualified when `object` is
  // const, and `auto&` keeps that. For example, `Field<ForRecursive>(for_node)` is a `bool&`, and
  // assigning through it changes the node itself. `Object` must be the tag's class or derived from
  // it, or this fails to compile.
  return object.*MemberPointer(Tag{});
}

}  // namespace velkara::library::template_internal

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_MINJA_TREE_H_

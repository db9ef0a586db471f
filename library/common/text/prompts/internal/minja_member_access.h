#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_MINJA_MEMBER_ACCESS_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_MINJA_MEMBER_ACCESS_H_

// Read access to members that the template engine keeps private. The engine offers no visitor over
// its syntax tree and no view of its values' representation; pointers to those members are obtained
// through explicit template instantiation, which the language exempts from access checking, so the
// engine's source stays untouched.
//
// Example (at namespace scope in velkara::library::template_internal, outside any unnamed
// namespace, since an explicit instantiation must stand in the template's own namespace):
//   VELKARA_MINJA_MEMBER(SequenceChildren, SequenceNode, std::vector<NodePtr>, children);
//   ... node.*Member(SequenceChildren{}) ...
//
// Tag names must be unique across the library: each tag and its `Member` have external linkage.

namespace velkara::library::template_internal {

template <typename Tag, typename Tag::Type kMember>
struct MemberAccess {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-template-friend"
  friend typename Tag::Type Member(Tag) { return kMember; }
#pragma GCC diagnostic pop
};

}  // namespace velkara::library::template_internal

#define VELKARA_MINJA_MEMBER(TagName, Class, FieldType, field) \
  struct TagName {                                             \
    using Type = FieldType minja::Class::*;                    \
    friend Type Member(TagName);                               \
  };                                                           \
  template struct MemberAccess<TagName, &minja::Class::field>

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_MINJA_MEMBER_ACCESS_H_

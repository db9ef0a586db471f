#include "library/common/text/prompts/internal/minja_tree.h"

#include "library/common/text/prompts/internal/minja_member_access.h"

namespace velkara::library::template_internal {

// Each tag's pointer, reached through an access tag of its own.
#define VELKARA_MINJA_TREE_POINTER(TagName, Class, FieldType, field) \
  VELKARA_MINJA_MEMBER(TagName##Access, Class, FieldType, field);    \
  TagName::Type MemberPointer(TagName) { return Member(TagName##Access{}); }
VELKARA_MINJA_TREE_MEMBERS(VELKARA_MINJA_TREE_POINTER)
#undef VELKARA_MINJA_TREE_POINTER

}  // namespace velkara::library::template_internal

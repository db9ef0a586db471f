/*
 * Checks that the text scan and the value walk of the nesting helpers report the same depth,
 * including JSON that sits exactly at the library limit. It also checks that a value far deeper
 * than the limit is refused with the expected message.
 */
#include "library/common/json_nesting.h"

#include <string>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace velkara {
namespace {

// `levels` arrays around a scalar, or around nothing when `empty_inside`.
std::string NestedArrays(int levels, bool empty_inside) {
  return std::string(levels, '[') + (empty_inside ? "" : "1") + std::string(levels, ']');
}

TEST(JsonNestingTest, TextAndValueAgreeOnTheDepth) {
  struct Case {
    std::string text;
    int depth;
  };
  // Brackets inside a string, as in the second case, count for nothing, so that case has depth 0.
  const Case cases[] = {
      {"1", 0},
      {"\"[[[{\"", 0},
      {"[]", 1},
      {"{\"a\": 1}", 1},
      {"{\"a\": [1], \"b\": {\"c\": {}}}", 3},
      {"[[], [[]], 2]", 3},
      {NestedArrays(kMaxJsonNestingDepth, true), kMaxJsonNestingDepth},
      {NestedArrays(kMaxJsonNestingDepth, false), kMaxJsonNestingDepth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const nlohmann::json value = nlohmann::json::parse(c.text);
    const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(c.text);
    // Each case is tried at its own depth, where it must not count as deeper, and one level below,
    // where it must; a depth of 0 skips the negative limit.
    for (int limit : {c.depth - 1, c.depth}) {
      if (limit < 0) continue;
      const bool deeper = c.depth > limit;
      EXPECT_EQ(JsonNestsDeeperThan(c.text, limit), deeper) << limit;
      EXPECT_EQ(JsonValueNestsDeeperThan(value, limit), deeper) << limit;
      EXPECT_EQ(JsonValueNestsDeeperThan(ordered, limit), deeper) << limit;
    }
    // Every case nests at most kMaxJsonNestingDepth levels, so the check passes.
    EXPECT_TRUE(CheckJsonNesting(value, "Input").ok());
  }
}

TEST(JsonNestingTest, AnyDepthIsMeasuredWithoutRecursion) {
  // Far deeper than a recursive walk survives on a worker thread's stack.
  for (int levels : {kMaxJsonNestingDepth + 1, 200000}) {
    SCOPED_TRACE(levels);
    const nlohmann::ordered_json value =
        nlohmann::ordered_json::parse(NestedArrays(levels, levels % 2 == 0));
    EXPECT_EQ(CheckJsonNesting(value, "Graph input"),
              absl::InvalidArgumentError(
                  "Graph input nests objects and arrays more than 256 levels deep."));
  }
}

}  // namespace
}  // namespace velkara

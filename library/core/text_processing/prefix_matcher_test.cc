/*
 * Checks the trie that PrefixMatcher builds from a list of element sequences. Each test walks it
 * node by node from the root and reads each node's is_end flag and children. The cases cover
 * shared prefixes, a duplicate sequence, an empty list, an empty sequence and int elements.
 */
#include "library/core/text_processing/prefix_matcher.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace velkara::library {
namespace {

// Walks `text` from the root; returns the node reached, or null when a byte has no child.
const Node<char>* WalkAll(const PrefixMatcher<char>& matcher, const std::string& text) {
  const Node<char>* node = &matcher.Root();
  for (char c : text) {
    auto it = node->children.find(c);
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

TEST(PrefixMatcherTest, WalksPrefixesAndEnds) {
  // The duplicate {'a','b'} ends on the same node as the first one, so that node ends up with the
  // single child 'c', which is checked after the loop.
  auto matcher = PrefixMatcher<char>::Create({{'a', 'b'}, {'a', 'b', 'c'}, {'a', 'b'}, {'x'}});
  struct Case {
    std::string text;
    bool reached;
    bool is_end;
  };
  const Case kCases[] = {
      {"a", true, false}, {"ab", true, true},    {"abc", true, true},
      {"x", true, true},  {"abd", false, false}, {"b", false, false},
  };
  for (const Case& c : kCases) {
    const Node<char>* node = WalkAll(*matcher, c.text);
    // ASSERT stops at the first wrong walk outcome, and the streamed text names the failing case.
    ASSERT_EQ(node != nullptr, c.reached) << c.text;
    if (node != nullptr) {
      EXPECT_EQ(node->is_end, c.is_end) << c.text;
    }
  }
  EXPECT_FALSE(matcher->Root().is_end);
  EXPECT_EQ(WalkAll(*matcher, "ab")->children.size(), 1u);  // An end that still continues.
}

TEST(PrefixMatcherTest, EmptyListAndEmptySequence) {
  EXPECT_TRUE(PrefixMatcher<char>::Create({})->Root().children.empty());
  // A list holding one empty sequence marks the root itself as an end and adds no child.
  auto with_empty = PrefixMatcher<char>::Create({{}});
  EXPECT_TRUE(with_empty->Root().is_end);
  EXPECT_TRUE(with_empty->Root().children.empty());
}

TEST(PrefixMatcherTest, WorksOverOtherElementTypes) {
  auto matcher = PrefixMatcher<int>::Create({{7, 8}});
  const Node<int>& seven = *matcher->Root().children.at(7);
  EXPECT_FALSE(seven.is_end);
  EXPECT_TRUE(seven.children.at(8)->is_end);
}

}  // namespace
}  // namespace velkara::library

#ifndef VELKARA_LIBRARY_CORE_TEXT_PROCESSING_PREFIX_MATCHER_H_
#define VELKARA_LIBRARY_CORE_TEXT_PROCESSING_PREFIX_MATCHER_H_

// `PrefixMatcher<T>` is an immutable trie over a fixed set of sequences of `T`. A caller walks it
// one element at a time from `Root()`: a missing child means no configured sequence continues, a
// node with `is_end` means the elements walked so far spell a whole sequence, and running out of
// input on a node means the input ends inside a sequence.
//
// Example:
//   auto matcher = PrefixMatcher<char>::Create({{'<', '/', 's', '>'}});
//   const Node<char>* node = &matcher->Root();
//   for (char c : text) {
//     auto it = node->children.find(c);
//     if (it == node->children.end()) break;  // No sequence here.
//     node = it->second.get();
//     if (node->is_end) break;                // A whole sequence.
//   }
//
// Thread-safety: immutable after `Create`; every method is thread-safe.

#include <memory>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace velkara::library {

// One node of the trie: the prefix spelled by the path from the root.
template <typename T>
struct Node {
  // The node reached by each element that continues some sequence from here.
  absl::flat_hash_map<T, std::unique_ptr<Node<T>>> children;
  // True iff the path from the root to this node is a whole configured sequence. An end node still
  // has children when one sequence is a prefix of another.
  bool is_end = false;
};

template <typename T>
class PrefixMatcher {
 public:
  // Builds the trie over `sequences`. Never fails: an empty list gives a root without children, an
  // empty sequence marks the root as an end, and duplicates change nothing.
  static std::unique_ptr<PrefixMatcher<T>> Create(const std::vector<std::vector<T>>& sequences) {
    auto root = std::make_unique<Node<T>>();
    for (const std::vector<T>& sequence : sequences) {
      Node<T>* node = root.get();
      for (const T& element : sequence) {
        std::unique_ptr<Node<T>>& child = node->children[element];
        if (child == nullptr) child = std::make_unique<Node<T>>();
        node = child.get();
      }
      node->is_end = true;
    }
    return std::unique_ptr<PrefixMatcher<T>>(new PrefixMatcher<T>(std::move(root)));
  }

  PrefixMatcher(const PrefixMatcher&) = delete;
  PrefixMatcher& operator=(const PrefixMatcher&) = delete;

  // The node of the empty prefix, where every walk starts.
  const Node<T>& Root() const { return *root_; }

 private:
  explicit PrefixMatcher(std::unique_ptr<Node<T>> root) : root_(std::move(root)) {}

  const std::unique_ptr<Node<T>> root_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_CORE_TEXT_PROCESSING_PREFIX_MATCHER_H_

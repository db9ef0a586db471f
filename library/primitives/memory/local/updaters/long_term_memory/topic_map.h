#ifndef VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_LONG_TERM_MEMORY_TOPIC_MAP_H_
#define VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_LONG_TERM_MEMORY_TOPIC_MAP_H_

// A map keyed by topic that iterates in first-insertion order, so that the same inputs give the
// same topics, tasks and record order in every process. Replacing a value keeps its position.
//
// Thread-safety: none; a value of one thread.

#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace velkara::library {

template <typename T>
class TopicMap {
 public:
  using Entry = std::pair<std::string, T>;

  // The value of `topic`, default-constructed and appended when absent.
  T& operator[](const std::string& topic) {
    auto [it, inserted] = index_.try_emplace(topic, entries_.size());
    if (inserted) entries_.emplace_back(topic, T{});
    return entries_[it->second].second;
  }

  const T* Find(const std::string& topic) const {
    auto it = index_.find(topic);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }

  bool Contains(const std::string& topic) const { return index_.contains(topic); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  typename std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  typename std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  absl::flat_hash_map<std::string, size_t> index_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_LONG_TERM_MEMORY_TOPIC_MAP_H_

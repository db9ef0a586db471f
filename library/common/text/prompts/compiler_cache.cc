/*
 * Keeps compiled templates in a map from text to list position and compiler, with the list
 * ordering texts from most to least recently used. GetOrCreate checks under the lock and moves a
 * hit to the front. On a miss it compiles unlocked, then relocks to insert, evicting the list's
 * tail once full.
 */
#include "library/common/text/prompts/compiler_cache.h"

namespace velkara::library {

CompilerCache::CompilerCache(uint64_t capacity, CompileFunction compile)
    : cache_capacity_(capacity),
      compile_(compile != nullptr ? std::move(compile) : [](const std::string& text) {
        return Compiler::Create(text);
      }) {}

void CompilerCache::Refresh(const std::string& template_text) {
  // Moving the node keeps its iterator valid and copies nothing.
  recency_list_.splice(recency_list_.begin(), recency_list_,
                       compiler_cache_.find(template_text)->second.first);
}

absl::StatusOr<std::shared_ptr<CompilerCache::Compiler>> CompilerCache::GetOrCreate(
    const std::string& template_text) {
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto it = compiler_cache_.find(template_text);
    if (it != compiler_cache_.end()) {
      std::shared_ptr<Compiler> compiler = it->second.second;
      Refresh(template_text);
      return compiler;
    }
  }
  absl::StatusOr<std::unique_ptr<Compiler>> compiled = compile_(template_text);
  if (!compiled.ok()) return compiled.status();
  // Ownership moves into a shared_ptr so the cache and its callers can hold the compiler together;
  // an eviction drops only the cache's reference.
  std::shared_ptr<Compiler> compiler = *std::move(compiled);

  std::lock_guard<std::mutex> lock(cache_mutex_);
  // The lock was released during compiling, so the text is looked up again before inserting.
  auto it = compiler_cache_.find(template_text);
  if (it != compiler_cache_.end()) {
    // Another thread compiled the same text meanwhile: the newer compiler takes its place.
    it->second.second = compiler;
    Refresh(template_text);
    return compiler;
  }
  if (compiler_cache_.size() >= cache_capacity_ && !recency_list_.empty()) {
    // The map entry goes first because its key is found through the list's last string, which
    // pop_back then destroys.
    compiler_cache_.erase(recency_list_.back());
    recency_list_.pop_back();
  }
  recency_list_.push_front(template_text);
  compiler_cache_.emplace(template_text, std::make_pair(recency_list_.begin(), compiler));
  return compiler;
}

uint64_t CompilerCache::size() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  return compiler_cache_.size();
}

bool CompilerCache::Contains(const std::string& template_text) const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  return compiler_cache_.contains(template_text);
}

}  // namespace velkara::library

#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_COMPILER_CACHE_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_COMPILER_CACHE_H_

// A cache of compiled templates, shared by the template nodes and the goal state machine: at most
// `capacity` compiled templates keyed by their template text, the least recently used evicted
// first. Compilation runs outside the lock, so two threads that miss on one text both compile it;
// the later insertion replaces the earlier compiler, and each caller keeps the compiler it
// compiled. Failures are never cached.
//
// Example:
//   CompilerCache cache;
//   absl::StatusOr<std::shared_ptr<JinjaCompiler>> compiler =
//       cache.GetOrCreate("Hello {{ name }}");
//
// Thread-safety: every method may be called from any thread.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "library/common/text/prompts/jinja_compiler.h"

namespace velkara::library {

class CompilerCache {
 public:
  using Compiler = JinjaCompiler;
  using CompileFunction =
      std::function<absl::StatusOr<std::unique_ptr<Compiler>>(const std::string& template_text)>;

  static constexpr uint64_t kDefaultCapacity = 10;

  // `compile` defaults to `JinjaCompiler::Create`.
  explicit CompilerCache(uint64_t capacity = kDefaultCapacity, CompileFunction compile = nullptr);
  CompilerCache(const CompilerCache&) = delete;
  CompilerCache& operator=(const CompilerCache&) = delete;

  // The compiler of `template_text`, from the cache (refreshing its recency) or newly compiled and
  // inserted. A compile failure is returned unchanged and leaves the cache as it was.
  absl::StatusOr<std::shared_ptr<Compiler>> GetOrCreate(const std::string& template_text);

  // Introspection for tests.
  uint64_t size() const;
  bool Contains(const std::string& template_text) const;

 private:
  // Puts the entry of `template_text`, which must be cached, at the front of the recency list.
  void Refresh(const std::string& template_text) ABSL_EXCLUSIVE_LOCKS_REQUIRED(cache_mutex_);

  const uint64_t cache_capacity_;
  const CompileFunction compile_;
  mutable std::mutex cache_mutex_;
  // Most recently used first.
  std::list<std::string> recency_list_ ABSL_GUARDED_BY(cache_mutex_);
  // Holds exactly the texts of `recency_list_`, each with its position there; never a null
  // compiler.
  absl::flat_hash_map<std::string,
                      std::pair<std::list<std::string>::iterator, std::shared_ptr<Compiler>>>
      compiler_cache_ ABSL_GUARDED_BY(cache_mutex_);
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_COMPILER_CACHE_H_

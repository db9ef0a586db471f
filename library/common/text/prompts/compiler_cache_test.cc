/*
 * Exercises CompilerCache: least-recently-used eviction once more texts arrive than it can hold,
 * that failed compilations leave no entry, and that concurrent lookups through a counting or
 * blocking compile function keep one entry per text and never grow past the capacity. Each
 * template differs only in its T<i> prefix, so a render shows which text a compiler was built
 * from.
 */
#include "library/common/text/prompts/compiler_cache.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velkara::library {
namespace {

// Distinct texts per index that all print the variable x; Template(3) is "T3 {{ x }}".
std::string Template(int i) { return "T" + std::to_string(i) + " {{ x }}"; }

// Builds with x set to "!", so a compiler made from Template(i) yields "T<i> !"; value() assumes
// the build succeeded.
std::string Render(const std::shared_ptr<JinjaCompiler>& compiler) {
  return compiler->Build(nlohmann::ordered_json{{"x", "!"}}).value();
}

// The test expects ten entries to fit: after T0..T9 and a refresh of T0, T10 pushes out T1 and T11
// pushes out T2, the two oldest uses left.
TEST(CompilerCacheTest, EvictsTheLeastRecentlyUsedBeyondCapacity) {
  CompilerCache cache;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(cache.GetOrCreate(Template(i)).ok());
  EXPECT_EQ(cache.size(), 10u);
  // Using T0 again makes T1 the least recently used.
  std::shared_ptr<JinjaCompiler> t0 = cache.GetOrCreate(Template(0)).value();
  EXPECT_EQ(cache.GetOrCreate(Template(0)).value(), t0);  // A hit returns the cached compiler.
  ASSERT_TRUE(cache.GetOrCreate(Template(10)).ok());
  ASSERT_TRUE(cache.GetOrCreate(Template(11)).ok());
  EXPECT_EQ(cache.size(), 10u);
  EXPECT_TRUE(cache.Contains(Template(0)));
  EXPECT_FALSE(cache.Contains(Template(1)));
  EXPECT_FALSE(cache.Contains(Template(2)));
  for (int i = 3; i < 12; ++i) EXPECT_TRUE(cache.Contains(Template(i))) << i;
  // An evicted compiler still held by a caller keeps working.
  EXPECT_EQ(Render(t0), "T0 !");
}

TEST(CompilerCacheTest, FailuresAreNotCached) {
  CompilerCache cache;
  EXPECT_EQ(cache.GetOrCreate("").status(),
            absl::InvalidArgumentError("Prompt template is empty!"));
  EXPECT_EQ(cache.GetOrCreate("{% if %}").status().code(), absl::StatusCode::kInternal);
  // Neither the empty text nor the malformed if tag was stored.
  EXPECT_EQ(cache.size(), 0u);
}

// Two threads that miss on the same text both compile it; the later insertion replaces the
// earlier, each thread keeps the compiler it compiled, and the cache holds the text once.
TEST(CompilerCacheTest, ConcurrentMissesOnOneTextReplaceTheEntry) {
  std::mutex mu;
  std::condition_variable cv;
  int compiling = 0;
  // The compile function holds each caller until both threads are inside it, so both must have
  // missed before either can insert.
  CompilerCache cache(CompilerCache::kDefaultCapacity, [&](const std::string& text) {
    std::unique_lock<std::mutex> lock(mu);
    ++compiling;
    cv.notify_all();
    cv.wait(lock, [&] { return compiling == 2; });  // Both threads have missed.
    return JinjaCompiler::Create(text);
  });
  std::shared_ptr<JinjaCompiler> results[2];
  std::thread first([&] { results[0] = cache.GetOrCreate(Template(1)).value(); });
  std::thread second([&] { results[1] = cache.GetOrCreate(Template(1)).value(); });
  first.join();
  second.join();
  ASSERT_NE(results[0], nullptr);
  ASSERT_NE(results[1], nullptr);
  // Distinct pointers prove that two separate compilations took place.
  EXPECT_NE(results[0], results[1]);
  EXPECT_EQ(cache.size(), 1u);
  // A third lookup, after both insertions, hits whichever compiler the cache kept.
  std::shared_ptr<JinjaCompiler> cached = cache.GetOrCreate(Template(1)).value();
  EXPECT_TRUE(cached == results[0] || cached == results[1]);
  EXPECT_EQ(compiling, 2);  // The hit compiled nothing.
}

TEST(CompilerCacheTest, ManyThreadsOverMoreTextsThanCapacity) {
  std::atomic<int> compiles{0};
  CompilerCache cache(CompilerCache::kDefaultCapacity, [&](const std::string& text) {
    ++compiles;
    return JinjaCompiler::Create(text);
  });
  constexpr int kThreads = 8;
  constexpr int kTexts = 15;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        // Stride 7 plus a per-thread offset spreads the eight threads over fifteen texts, more
        // than the cache holds, so lookups keep evicting while other threads read.
        const int text = (i * 7 + t) % kTexts;
        absl::StatusOr<std::shared_ptr<JinjaCompiler>> compiler = cache.GetOrCreate(Template(text));
        if (!compiler.ok() || Render(*compiler) != "T" + std::to_string(text) + " !") ++wrong;
        // Checked after every lookup, so any moment where the cache reports more than its capacity
        // counts as a failure.
        if (cache.size() > CompilerCache::kDefaultCapacity) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  // Fifteen distinct texts outnumber the capacity, so the cache ends full.
  EXPECT_EQ(cache.size(), CompilerCache::kDefaultCapacity);
  // Each text compiles at least once; evictions and concurrent misses can add more, so only a
  // lower bound holds.
  EXPECT_GE(compiles, kTexts);
}

}  // namespace
}  // namespace velkara::library

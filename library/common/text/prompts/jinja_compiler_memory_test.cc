// The work and memory of `JinjaCompiler::Create` grow in proportion to the template, counted
// without a clock: this executable replaces the global allocation functions to count the
// allocations a compile makes, the bytes it asks for and the most it holds at once.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "gtest/gtest.h"
#include "library/common/text/prompts/jinja_compiler.h"

namespace {

std::atomic<int64_t> g_allocations{0};
std::atomic<int64_t> g_bytes{0};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* CountedAlloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const auto usable = static_cast<int64_t>(malloc_usable_size(p));
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(usable, std::memory_order_relaxed);
  const int64_t live = g_live.fetch_add(usable, std::memory_order_relaxed) + usable;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void CountedFree(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return CountedAlloc(size); }
void* operator new[](std::size_t size) { return CountedAlloc(size); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }

namespace velkara::library {
namespace {

struct Usage {
  int64_t allocations = 0;
  int64_t bytes = 0;
  // The most held at once during the compile beyond what was held before it.
  int64_t peak = 0;
  // What the compiled template itself holds.
  int64_t kept = 0;
};

Usage Compile(const std::string& text) {
  const int64_t live_before = g_live.load();
  g_peak.store(live_before);
  const int64_t allocations_before = g_allocations.load();
  const int64_t bytes_before = g_bytes.load();
  auto compiler = JinjaCompiler::Create(text);
  Usage usage;
  usage.allocations = g_allocations.load() - allocations_before;
  usage.bytes = g_bytes.load() - bytes_before;
  usage.peak = g_peak.load() - live_before;
  usage.kept = g_live.load() - live_before;
  EXPECT_TRUE(compiler.ok()) << compiler.status();
  return usage;
}

std::string Repeat(const std::string& piece, size_t size) {
  std::string text;
  text.reserve(size + piece.size());
  while (text.size() < size) text += piece;
  return text;
}

// Ten times the text takes at most eleven times the allocations, bytes and peak memory, and what a
// compile holds beyond the compiled template stays within a small multiple of the text: nothing is
// kept per token or per tag until the end, and no buffer grows faster than the text.
TEST(JinjaCompilerMemoryTest, CompileGrowsLinearlyWithTheTemplate) {
  struct Case {
    const char* name;
    std::function<std::string(size_t)> make;
  };
  const Case cases[] = {
      {"prompt",
       [](size_t n) { return Repeat("Some persona text that goes on. {{ name|trim }}\n", n); }},
      {"statements",
       [](size_t n) {
         return Repeat(
             "{% for m in messages if m.role != 'system' %}{{ loop.index }}: {{ m['content'] }}"
             "{% else %}-{% endfor %}{% set x = [1, 2][0] + (3 * y) %}{# note #}\n",
             n);
       }},
      {"comment", [](size_t n) { return "{# " + std::string(n, 'x') + " #}ok"; }},
      {"identifier", [](size_t n) { return "{{ " + std::string(n, 'x') + " }}"; }},
      {"string literal", [](size_t n) { return "{{ '" + std::string(n, 'x') + "'|length }}"; }},
      {"whitespace",
       [](size_t n) { return "{%" + std::string(n, ' ') + "if true %}y{% endif %}"; }},
  };
  constexpr size_t kSmall = 64 << 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string small_text = c.make(kSmall);
    const std::string large_text = c.make(10 * kSmall);
    const Usage small = Compile(small_text);
    const Usage large = Compile(large_text);
    EXPECT_LE(large.allocations, 11 * small.allocations);
    EXPECT_LE(large.bytes, 11 * small.bytes);
    EXPECT_LE(large.peak, 11 * small.peak);
    const auto size = static_cast<int64_t>(large_text.size());
    EXPECT_LE(large.peak - large.kept, 4 * size)
        << "peak " << large.peak << ", kept " << large.kept;
  }
}

}  // namespace
}  // namespace velkara::library

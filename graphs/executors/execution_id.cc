#include "graphs/executors/execution_id.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace velkara {
namespace {

// Counts the forks this process descends from: a generator that fork copied into a child must not
// go on drawing the very ids the parent draws.
std::atomic<uint64_t> fork_count{0};

void CountForkInChild() { fork_count.fetch_add(1, std::memory_order_relaxed); }

struct Generator {
  std::mt19937_64 engine;
  // The fork count when the engine was seeded; the largest value means never.
  uint64_t seeded_at = UINT64_MAX;
};

// This thread's generator, seeded from the random device on first use (and again in a forked
// child): one random device per thread rather than per id.
std::mt19937_64& ThreadGenerator() {
  static const bool fork_handler_installed = [] {
    return pthread_atfork(nullptr, nullptr, &CountForkInChild) == 0;
  }();
  (void)fork_handler_installed;
  // On the heap: the engine's 2.5 kB would not fit the static TLS reserve that a shared library
  // loaded at run time may use.
  thread_local std::unique_ptr<Generator> owned;
  if (owned == nullptr) owned = std::make_unique<Generator>();
  Generator& generator = *owned;
  const uint64_t forks = fork_count.load(std::memory_order_relaxed);
  if (generator.seeded_at != forks) {
    std::random_device device("default");
    std::array<uint32_t, 8> words;
    for (uint32_t& word : words) word = device();
    std::seed_seq seed(words.begin(), words.end());
    generator.engine.seed(seed);
    generator.seeded_at = forks;
  }
  return generator.engine;
}

}  // namespace

std::string GenerateExecutionId() {
  std::mt19937_64& engine = ThreadGenerator();
  const uint64_t words[2] = {engine(), engine()};
  std::array<uint8_t, 16> bytes;
  static_assert(sizeof(words) == sizeof(bytes));
  std::memcpy(bytes.data(), words, sizeof(bytes));
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;

  // Two hex digits per byte from one table look-up, each pair copied to its fixed place between
  // the dashes.
  static constexpr auto kHexPairs = [] {
    constexpr char kHex[] = "0123456789abcdef";
    std::array<char, 512> pairs{};
    for (size_t i = 0; i < 256; ++i) {
      pairs[2 * i] = kHex[i >> 4];
      pairs[2 * i + 1] = kHex[i & 0x0F];
    }
    return pairs;
  }();
  static constexpr size_t kOffsets[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                          19, 21, 24, 26, 28, 30, 32, 34};
  char text[36];
  text[8] = text[13] = text[18] = text[23] = '-';
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::memcpy(text + kOffsets[i], &kHexPairs[2 * bytes[i]], 2);
  }
  return std::string(text, sizeof(text));
}

}  // namespace velkara

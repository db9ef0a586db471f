#include "graphs/executors/execution_id.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>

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
  std::array<uint8_t, 16> bytes;
  for (size_t i = 0; i < bytes.size(); i += 8) {
    const uint64_t word = engine();
    for (size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
  }
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;

  // Two hex digits per byte from one table look-up, written into the finished string's buffer.
  static constexpr auto kHexPairs = [] {
    constexpr char kHex[] = "0123456789abcdef";
    std::array<char, 512> pairs{};
    for (size_t i = 0; i < 256; ++i) {
      pairs[2 * i] = kHex[i >> 4];
      pairs[2 * i + 1] = kHex[i & 0x0F];
    }
    return pairs;
  }();
  std::string id(36, '-');
  char* out = id.data();
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++out;  // Past the dash already there.
    out[0] = kHexPairs[2 * bytes[i]];
    out[1] = kHexPairs[2 * bytes[i] + 1];
    out += 2;
  }
  return id;
}

}  // namespace velkara

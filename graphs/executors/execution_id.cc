#include "graphs/executors/execution_id.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "absl/base/attributes.h"

namespace velkara {
namespace {

// Counts the forks this process descends from: a generator that fork copied into a child must not
// go on drawing the very ids the parent draws.
std::atomic<uint64_t> fork_count{0};

void CountForkInChild() { fork_count.fetch_add(1, std::memory_order_relaxed); }

// xoshiro256++: four words of state and a few shifts per draw, where a Mersenne Twister keeps
// 2.5 kB and regenerates it in bulk. Statistically sound for ids, which are not secrets.
struct Generator {
  uint64_t state[4] = {};
  // The fork count when the state was seeded; the largest value means never.
  uint64_t seeded_at = UINT64_MAX;

  static uint64_t RotateLeft(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  uint64_t operator()() {
    const uint64_t result = RotateLeft(state[0] + state[3], 23) + state[0];
    const uint64_t t = state[1] << 17;
    state[2] ^= state[0];
    state[3] ^= state[1];
    state[1] ^= state[2];
    state[0] ^= state[3];
    state[2] ^= t;
    state[3] = RotateLeft(state[3], 45);
    return result;
  }
};

// Seeds `generator` with 256 bits from the random device; out of line, as it runs once per thread.
ABSL_ATTRIBUTE_NOINLINE void Seed(Generator& generator, uint64_t forks) {
  std::random_device device("default");
  for (uint64_t& word : generator.state) word = (uint64_t{device()} << 32) | device();
  // The all-zero state would only ever give zeros.
  if ((generator.state[0] | generator.state[1] | generator.state[2] | generator.state[3]) == 0) {
    generator.state[0] = 1;
  }
  generator.seeded_at = forks;
}

// This thread's generator, seeded from the random device on first use (and again in a forked
// child): one random device per thread rather than per id.
Generator& ThreadGenerator() {
  static const bool fork_handler_installed = [] {
    return pthread_atfork(nullptr, nullptr, &CountForkInChild) == 0;
  }();
  (void)fork_handler_installed;
  // 40 bytes, constant-initialized: no guard and no destructor for the thread.
  thread_local Generator generator;
  const uint64_t forks = fork_count.load(std::memory_order_relaxed);
  if (generator.seeded_at != forks) Seed(generator, forks);
  return generator;
}

}  // namespace

std::string GenerateExecutionId() {
  Generator& generator = ThreadGenerator();
  const uint64_t words[2] = {generator(), generator()};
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

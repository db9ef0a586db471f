#ifndef VELKARA_GRAPHS_EXECUTORS_INTERNAL_EXECUTION_ID_HASH_H_
#define VELKARA_GRAPHS_EXECUTORS_INTERNAL_EXECUTION_ID_HASH_H_

// The hash by which the executor's registry finds an execution id (see `ExecutionRegistry`).
//
// Example:
//   const size_t hash = HashExecutionId(id);
//   registry.Find(id, hash);
//
// Thread-safety: thread-safe.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>

namespace velkara::graphs::executor_internal {
namespace id_hash_internal {

// The high and low halves of the 128-bit product, folded together.
inline uint64_t MultiplyFold(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

inline uint64_t Load64(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

inline uint64_t Load32(const char* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

}  // namespace id_hash_internal

// The hash of an execution id, taken once per call and kept with the execution, so that the
// registry never hashes the same id twice. Ids come from callers, who may choose them: the hash is
// keyed with a random number drawn once per process, so that no set of ids chosen in advance lands
// in one place of the registry. Two multiplications per 16 bytes; a fresh id has 36.
inline size_t HashExecutionId(std::string_view id) {
  using id_hash_internal::Load32;
  using id_hash_internal::Load64;
  using id_hash_internal::MultiplyFold;
  static const uint64_t kKey = [] {
    std::random_device device;
    return (uint64_t{device()} << 32) ^ device();
  }();
  constexpr uint64_t kOdd1 = 0xa0761d6478bd642f;
  constexpr uint64_t kOdd2 = 0xe7037ed1a0b428db;
  const char* p = id.data();
  size_t left = id.size();
  uint64_t state = kKey ^ MultiplyFold(left ^ kOdd1, kOdd2);
  for (; left > 16; left -= 16, p += 16) {
    state = MultiplyFold(Load64(p) ^ state, Load64(p + 8) ^ kOdd1);
  }
  // The last 1 to 16 bytes, as two words that may overlap; nothing when the id is empty.
  uint64_t a = 0;
  uint64_t b = 0;
  if (left > 8) {
    a = Load64(p);
    b = Load64(p + left - 8);
  } else if (left >= 4) {
    a = Load32(p);
    b = Load32(p + left - 4);
  } else if (left > 0) {
    a = (uint64_t{static_cast<uint8_t>(p[0])} << 16) |
        (uint64_t{static_cast<uint8_t>(p[left / 2])} << 8) | static_cast<uint8_t>(p[left - 1]);
  }
  return MultiplyFold(MultiplyFold(a ^ state, b ^ kOdd1) ^ kOdd2, state ^ left);
}

}  // namespace velkara::graphs::executor_internal

#endif  // VELKARA_GRAPHS_EXECUTORS_INTERNAL_EXECUTION_ID_HASH_H_

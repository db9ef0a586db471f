#ifndef VELKARA_LIBRARY_COMMON_SANITIZERS_H_
#define VELKARA_LIBRARY_COMMON_SANITIZERS_H_

// Which sanitizer instruments the build, for the few places that must behave differently under one
// (an allocator that would hide reuse from AddressSanitizer, a test whose subject the sanitizer's
// own allocator ends). GCC announces a sanitizer by a macro, Clang through __has_feature.
//
// Example:
//   constexpr bool kKeepFreedBlocks = !kAddressSanitizer;
//   for (int i = 0; i < SanitizerScaledRounds(3000); ++i) CheckOneRandomCase(random);

#if defined(__SANITIZE_ADDRESS__)
#define VELKARA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELKARA_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define VELKARA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELKARA_THREAD_SANITIZER 1
#endif
#endif

namespace velkara {

#if defined(VELKARA_ADDRESS_SANITIZER)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(VELKARA_THREAD_SANITIZER)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// The rounds of a randomized test loop: all of them in a plain build, a tenth (at least one) under
// a sanitizer, whose build runs such loops ten to fifty times slower. The plain pass keeps the
// coverage; the sanitizer passes still run every path, and end well under their time limits on a
// loaded two-core machine.
constexpr int SanitizerScaledRounds(int rounds) {
#if defined(VELKARA_ADDRESS_SANITIZER) || defined(VELKARA_THREAD_SANITIZER)
  return rounds >= 10 ? rounds / 10 : 1;
#else
  return rounds;
#endif
}

}  // namespace velkara

#endif  // VELKARA_LIBRARY_COMMON_SANITIZERS_H_

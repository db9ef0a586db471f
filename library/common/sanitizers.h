#ifndef VELKARA_LIBRARY_COMMON_SANITIZERS_H_
#define VELKARA_LIBRARY_COMMON_SANITIZERS_H_

// Which sanitizer instruments the build, for the few places that must behave differently under one
// (an allocator that would hide reuse from AddressSanitizer, a test whose subject the sanitizer's
// own allocator ends). GCC announces a sanitizer by a macro, Clang through __has_feature.
//
// Example:
//   constexpr bool kKeepFreedBlocks = !kAddressSanitizer;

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

}  // namespace velkara

#endif  // VELKARA_LIBRARY_COMMON_SANITIZERS_H_

#ifndef VELKARA_LIBRARY_COMMON_UTF8_H_
#define VELKARA_LIBRARY_COMMON_UTF8_H_

// Checking and repairing UTF-8 text that came from outside (hosts, services) before it goes where
// only well-formed UTF-8 is accepted (JSON parsers, protobuf string fields).
//
// Well-formed means up to U+10FFFF, no surrogates, no overlong forms. Repair replaces each maximal
// subpart of an ill-formed sequence (the longest start of a well-formed sequence, at least one
// byte) by one U+FFFD, as Unicode recommends; well-formed sequences are kept byte for byte.

#include <string>
#include <string_view>

namespace velkara::library {

bool IsWellFormedUtf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string ReplaceIllFormedUtf8(std::string_view text);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_COMMON_UTF8_H_

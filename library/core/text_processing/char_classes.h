#ifndef VELKARA_LIBRARY_CORE_TEXT_PROCESSING_CHAR_CLASSES_H_
#define VELKARA_LIBRARY_CORE_TEXT_PROCESSING_CHAR_CLASSES_H_

// Byte classes shared by the text filters. They classify bytes as `isspace` and `ispunct` do in the
// POSIX locale, without depending on the process locale: bytes 0x80 and above belong to no class,
// so the bytes of a non-ASCII character are never white space, punctuation or word characters.
//
// Thread-safety: every function is thread-safe.

#include <string_view>

namespace velkara {

// Returns true iff `c` is space, tab, newline, vertical tab, form feed or carriage return.
inline bool IsWhitespace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Returns true iff `c` is one of the 32 printable ASCII characters that are neither letters, digits
// nor space.
inline bool IsPunctuation(char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Returns true iff `c` is an ASCII letter.
inline bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Returns true iff `c` is a word character: an ASCII letter, digit or underscore.
inline bool IsWordChar(char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

// `text` without its leading white space.
inline std::string_view TrimLeadingWhitespace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsWhitespace(text[i])) ++i;
  return text.substr(i);
}

// `text` without its trailing white space.
inline std::string_view TrimTrailingWhitespace(std::string_view text) {
  std::size_t n = text.size();
  while (n > 0 && IsWhitespace(text[n - 1])) --n;
  return text.substr(0, n);
}

}  // namespace velkara

#endif  // VELKARA_LIBRARY_CORE_TEXT_PROCESSING_CHAR_CLASSES_H_

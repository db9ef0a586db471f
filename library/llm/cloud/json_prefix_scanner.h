#ifndef VELKARA_LIBRARY_LLM_CLOUD_JSON_PREFIX_SCANNER_H_
#define VELKARA_LIBRARY_LLM_CLOUD_JSON_PREFIX_SCANNER_H_

// Follows the syntax of one JSON text as it grows, byte by byte, so that a reader holding an
// incomplete reply value can tell in constant time per byte whether the text so far can already be
// complete, instead of parsing all of it again after every appended line.
//
// Example:
//   JsonPrefixScanner scanner;
//   scanner.Append("{\"a\":");
//   scanner.verdict();  // kIncomplete
//   scanner.Append("1}");
//   scanner.verdict();  // kComplete
//
// The syntax is the JSON parser's (nlohmann): white space is space, tab, carriage return and line
// feed; a UTF-8 byte order mark may open the text; strings refuse raw control characters and lone
// surrogate escapes, and take any other byte (the reply parser reads ill-formed UTF-8 as U+FFFD).
//
// Thread-safety: none; one owner.

#include <cstdint>
#include <string_view>
#include <vector>

namespace velkara::library {

class JsonPrefixScanner {
 public:
  enum class Verdict {
    // Only white space so far, or a proper start of one JSON value: more text may complete it.
    kIncomplete,
    // One complete JSON value, possibly followed by white space.
    kComplete,
    // No text appended to this can be one JSON value.
    kMalformed,
  };

  void Append(std::string_view text);
  Verdict verdict() const;
  // Back to the empty text.
  void Reset();

 private:
  enum class State : std::uint8_t;

  void Step(unsigned char c);
  void EndValue();

  State state_{};
  // The open arrays ('[') and objects ('{'), innermost last.
  std::vector<char> open_;
  // Inside a string: whether it is an object key, and the \u escape being read.
  bool key_ = false;
  int hex_digits_ = 0;
  std::uint32_t code_unit_ = 0;
  // A high surrogate escape was read; a low one must follow at once.
  bool want_low_surrogate_ = false;
  // Inside a literal: the rest of the literal's letters still to come.
  std::string_view literal_rest_;
  // Bytes of the text so far (for the byte order mark, valid only at the very start).
  std::uint64_t bytes_ = 0;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_LLM_CLOUD_JSON_PREFIX_SCANNER_H_

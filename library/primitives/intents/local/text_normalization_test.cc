/*
 * Checks NormalizeText against a table of inputs and expected outputs, then checks that an empty
 * input fails with InvalidArgument.
 */
#include "library/primitives/intents/local/text_normalization.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"

namespace velkara::library {
namespace {

TEST(NormalizeTextTest, KeepsLowerCasedLettersDigitsAndWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The last case is built with an explicit length of 3 so that the NUL byte stays in the input;
  // normalization drops it like any other byte that is not kept.
  const std::vector<Case> cases = {
      {"Hello, World!", "hello world"},
      {"  Hello,   World! ", "  hello   world "},
      {"a\tb  c", "a\tb  c"},
      {"\xC3\x87"
       "a va?",
       "a va"},  // "Ça va?": both bytes of the cedilla go.
      {"!!!", ""},
      {"Route 66\r\n\v\f", "route 66\r\n\v\f"},
      {std::string("a\0b", 3), "ab"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::string> out = NormalizeText(c.in);
    ASSERT_TRUE(out.ok()) << c.in;
    EXPECT_EQ(*out, c.out) << c.in;
  }
  EXPECT_EQ(NormalizeText("").status(), absl::InvalidArgumentError("Cannot normalize empty text"));
}

}  // namespace
}  // namespace velkara::library

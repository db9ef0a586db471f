#include "library/core/text_processing/internal/short_text_scan.h"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace velkara::internal {
namespace {

// Bit i set iff byte i of `text` is one of `bytes`: what `Matches` must find.
uint32_t MatchesByteByByte(std::string_view text, std::string_view bytes) {
  uint32_t found = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (bytes.find(text[i]) != std::string_view::npos) found |= uint32_t{1} << i;
  }
  return found;
}

TEST(ShortTextTest, MatchesTheBytesOfTheSet) {
  struct Case {
    std::string_view set;
    std::string text;
  };
  const Case kCases[] = {
      // Sets whose range lies outside the lower-case letters, tested against it first.
      {";:,.!?", "hello"},
      {";:,.!?", "well, really?"},
      {";:,.!?", "3.14"},
      {";:,.!?", " A."},
      {"#*", "*smiles*"},
      {"<U", " User:"},
      {"<U", "<|im_end|>"},
      // Sets whose range covers them, and a single byte.
      {"([{<*", "(laughs) [x] {y}"},
      {"([{<*", "plain"},
      {" ", "a  b "},
      // Bytes at the edges of the range and outside it on both sides.
      {"!?", "  !\x22?@ "},
      {"\x80\xFF", "\x7F\x80\xFE\xFF"},
      {"", "anything"},
      {"abcdefghijklmnop", "the quick brown"},
      {";:,.!?", ""},
      {";:,.!?", "sixteen bytes !."},
  };
  for (const Case& c : kCases) {
    const std::optional<ShortText> text = ShortText::Of(c.text);
    ASSERT_TRUE(text.has_value()) << c.text;
    EXPECT_EQ(text->Matches(ByteSet(c.set)), MatchesByteByByte(c.text, c.set))
        << "set '" << c.set << "' text '" << c.text << "'";
  }
}

TEST(ShortTextTest, MatchesLikeByteByByteOnRandomTexts) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> length(0, kShortTextLength);
  std::uniform_int_distribution<std::size_t> set_size(1, kShortTextLength);
  for (int round = 0; round < 2000; ++round) {
    std::string set;
    const std::size_t size = set_size(random);
    while (set.size() < size) {
      // Bytes near the ends of the range, where wrapping matters, come up often.
      const char c = static_cast<char>(round % 2 == 0 ? byte(random) : 0x20 + byte(random) % 0x40);
      if (set.find(c) == std::string::npos) set.push_back(c);
    }
    std::string text;
    const std::size_t n = length(random);
    for (std::size_t i = 0; i < n; ++i) {
      text.push_back(random() % 3 == 0 ? set[random() % set.size()]
                                       : static_cast<char>(byte(random)));
    }
    const std::optional<ShortText> short_text = ShortText::Of(text);
    if (!short_text.has_value()) continue;
    ASSERT_EQ(short_text->Matches(ByteSet(set)), MatchesByteByByte(text, set)) << round;
    ASSERT_EQ(short_text->Matches(set[0]), MatchesByteByByte(text, set.substr(0, 1))) << round;
  }
}

}  // namespace
}  // namespace velkara::internal

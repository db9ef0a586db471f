/*
 * Checks JsonPrefixScanner against nlohmann::json::parse as the reference. Each listed text gets a
 * verdict from the parser, and the scanner must reach the same verdict whether the text arrives in
 * one Append call or one byte per call. A second test checks that Reset takes a scanner that has
 * seen malformed text back to the empty state. From there, a byte order mark followed by a value
 * is complete again.
 */
#include "library/llm/cloud/json_prefix_scanner.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace velkara::library {
namespace {

using Verdict = JsonPrefixScanner::Verdict;

// What the JSON parser itself makes of `text`: complete, cut short at the end, or malformed.
Verdict ParserVerdict(const std::string& text) {
  try {
    const nlohmann::json value = nlohmann::json::parse(text);
    (void)value;
    return Verdict::kComplete;
  } catch (const nlohmann::json::parse_error& error) {
    // The parser's error byte counts from one and counts the end of input as a read. A failure at
    // size + 1 therefore means the text ran out, and more could complete it. For "[1," (3 bytes)
    // the error is at byte 4, giving kIncomplete. For "[1,]" it is at byte 4 of 4, the ']', giving
    // kMalformed.
    return error.byte == text.size() + 1 ? Verdict::kIncomplete : Verdict::kMalformed;
  }
}

// The scanner agrees with the parser on every text, whether it gets the text at once or byte by
// byte; a disagreement would make the reader hold text the parser drops, or parse it again.
TEST(JsonPrefixScannerTest, AgreesWithTheParser) {
  const std::vector<std::string> texts = {
      "",
      " \t\r\n",
      "{",
      "{}",
      " {} \r",
      "[",
      "[]",
      "[1,",
      "[1,]",
      "[1 2]",
      "{\"a\"",
      "{\"a\":",
      "{\"a\":1",
      "{\"a\":1,",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{1:2}",
      "{\"a\":1}}",
      "{\"a\":1]",
      "[}",
      "{]",
      "{}{",
      "{} x",
      "{}{}",
      "\"abc",
      "\"abc\"",
      "\"a\\",
      "\"a\\q\"",
      "\"a\\n\"",
      "\"\\u12",
      "\"\\u12g4\"",
      "\"\\u00e9\"",
      "\"\\uD83D",
      "\"\\uD83D\\",
      "\"\\uD83D\\uDE00\"",
      "\"\\uD83Dx\"",
      "\"\\uDE00\"",
      "\"\\uD83D\\u0041\"",
      "\"\\uD83D\\n\"",
      "\"a\x01\"",
      "\"caf\xC3",
      "\"caf\xC3\xA9\"",
      "-",
      "-0",
      "-01",
      "0",
      "01",
      "1.",
      "1.5",
      "1.e3",
      "1e",
      "1e+",
      "1e+3",
      "1E-3",
      "12",
      "[0]",
      "[-]",
      "[1.5e3,",
      "t",
      "tr",
      "true",
      "tru ",
      "trux",
      "f",
      "fals",
      "false",
      "n",
      "null",
      "nul",
      "[true,false,null]",
      "x",
      "<html>",
      "data: {}",
      "\xEF\xBB\xBF{}",
      "\xEF\xBB",
      "\xEF{}",
      " \xEF\xBB\xBF{}",
      "\xEF\xBB\xBF",
      "{\"result\":{\"choices\":[{\"text\":\"Hi\"}],\"usage\":{\"promptTokens\":1}}}",
      "{\"a\":[{\"b\":[[]]},{}],\"c\":\"}\"}",
      "[\"]\"",
      "{\"a\":\"\\\"}\"",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const Verdict expected = ParserVerdict(text);
    JsonPrefixScanner whole;
    whole.Append(text);
    EXPECT_EQ(whole.verdict(), expected);
    JsonPrefixScanner bytes;
    for (char c : text) bytes.Append(std::string(1, c));
    EXPECT_EQ(bytes.verdict(), expected);
  }
}

TEST(JsonPrefixScannerTest, ResetStartsAgain) {
  JsonPrefixScanner scanner;
  scanner.Append("}");
  EXPECT_EQ(scanner.verdict(), Verdict::kMalformed);
  scanner.Reset();
  EXPECT_EQ(scanner.verdict(), Verdict::kIncomplete);
  scanner.Append("\xEF\xBB\xBF[1]");
  EXPECT_EQ(scanner.verdict(), Verdict::kComplete);
}

}  // namespace
}  // namespace velkara::library

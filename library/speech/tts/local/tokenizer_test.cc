/*
 * Tests `TtsTokenizer` against vocabulary files written into a fresh temporary folder. It checks
 * loading and its errors, the ids and warnings of `Tokenize`, and that both `TokenizeWide` paths
 * agree with `Tokenize`. `LogCapture` records log lines from its construction on, and `Count`
 * matches them by prefix.
 */
#include "library/speech/tts/local/tokenizer.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/log_capture.h"

namespace velkara::library {
namespace {

// The number of warning or info lines that begin with `prefix`.
int Count(const velkara::testing::LogCapture& logs, const std::string& prefix) {
  int n = 0;
  for (const auto severity : {google::GLOG_INFO, google::GLOG_WARNING}) {
    // `rfind(prefix, 0) == 0` holds only when the message starts with `prefix`.
    for (const std::string& m : logs.Messages(severity)) n += m.rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return n;
}

class TtsTokenizerTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& content) {
    // The counter gives each call its own file, so cases within one test never overwrite each
    // other.
    const std::string path = (dir_ / ("tokens" + std::to_string(count_++) + ".json")).string();
    // The temporary stream closes at the end of the statement, so the content is flushed before
    // `Create` reads the path.
    std::ofstream(path) << content;
    return path;
  }

  std::filesystem::path dir_ = std::filesystem::path(::testing::TempDir()) / "tokenizer_test";
  int count_ = 0;

  void SetUp() override { std::filesystem::create_directories(dir_); }
  // Deletes every file the test wrote.
  void TearDown() override { std::filesystem::remove_all(dir_); }
};

TEST_F(TtsTokenizerTest, LoadsTable) {
  struct Case {
    std::string content;
    absl::StatusCode code;
    std::string message_prefix;
  };
  // Trailing words load because reading stops after the object. "42" and "null" load no
  // single-character key and so count as empty. The "\xFF" key is refused by the parser itself.
  const Case kCases[] = {
      {R"({"a": 5, "b": 6, "ab": 7, "": 8})", absl::StatusCode::kOk, ""},
      {R"({"a": 1} trailing words)", absl::StatusCode::kOk, ""},
      {R"({"\u00e6": 3, "a": 1, "a": 2})", absl::StatusCode::kOk, ""},
      {"{}", absl::StatusCode::kInvalidArgument, "Tokenizer file is empty."},
      {"42", absl::StatusCode::kInvalidArgument, "Tokenizer file is empty."},
      {"null", absl::StatusCode::kInvalidArgument, "Tokenizer file is empty."},
      {"{\"a\": ", absl::StatusCode::kInvalidArgument, "Failed to parse JSON: "},
      {"", absl::StatusCode::kInvalidArgument, "Failed to parse JSON: "},
      // Refused rather than read as "0", "1", ... or thrown out of the loader.
      {R"([5, 6])", absl::StatusCode::kInvalidArgument, "Tokenizer file must hold a JSON object."},
      {R"({"a": "five"})", absl::StatusCode::kInvalidArgument, "Token id of 'a'"},
      {R"({"a": 1.5})", absl::StatusCode::kInvalidArgument, "Token id of 'a'"},
      {R"({"a": 4294967296})", absl::StatusCode::kInvalidArgument, "Token id of 'a'"},
      {"{\"\xFF\": 1}", absl::StatusCode::kInvalidArgument, "Failed to parse JSON: "},
  };
  for (const Case& c : kCases) {
    absl::StatusOr<std::unique_ptr<TtsTokenizer>> tokenizer =
        TtsTokenizer::Create(Write(c.content));
    // The status is streamed on failure so the mismatched case shows its message.
    EXPECT_EQ(tokenizer.status().code(), c.code) << c.content << ": " << tokenizer.status();
    EXPECT_THAT(std::string(tokenizer.status().message()), ::testing::StartsWith(c.message_prefix))
        << c.content;
  }
}

TEST_F(TtsTokenizerTest, SkipsMultiCharacterKeysWithWarnings) {
  velkara::testing::LogCapture logs;
  absl::StatusOr<std::unique_ptr<TtsTokenizer>> tokenizer =
      TtsTokenizer::Create(Write(R"({"a": 5, "b": 6, "ab": 7, "": 8})"));
  ASSERT_TRUE(tokenizer.ok());
  // Both "ab" and the empty key are skipped, leaving the two tokens the next line counts.
  EXPECT_EQ(Count(logs, "Skipping multi-character token: "), 2);
  EXPECT_EQ(Count(logs, "TTS tokenizer created with [2] tokens."), 1);
}

TEST_F(TtsTokenizerTest, MissingFileIsNotFound) {
  const std::string path = (dir_ / "missing.json").string();
  absl::StatusOr<std::unique_ptr<TtsTokenizer>> tokenizer = TtsTokenizer::Create(path);
  EXPECT_EQ(tokenizer.status().code(), absl::StatusCode::kNotFound);
  // The whole message is compared, path included.
  EXPECT_EQ(tokenizer.status().message(), "Tokenizer file not found at path: " + path);
}

TEST_F(TtsTokenizerTest, Tokenizes) {
  std::unique_ptr<TtsTokenizer> tokenizer =
      *TtsTokenizer::Create(Write(R"({"a": 5, "b": 6, "😀": 9})"));
  // Created after the tokenizer, so only the lines logged by the `Tokenize` calls are counted.
  velkara::testing::LogCapture logs;
  EXPECT_THAT(*tokenizer->Tokenize("abc"), ::testing::ElementsAre(0, 5, 6));
  // 'c' is the one unknown character and is quoted as its code point, 99.
  EXPECT_EQ(Count(logs, "Unknown characters skipped: 1 (the first: 99)."), 1);
  // Untrusted text makes one line per call, however many characters are unknown.
  EXPECT_THAT(*tokenizer->Tokenize("a" + std::string(100000, 'c') + "xyz"),
              ::testing::ElementsAre(0, 5));
  // 100000 'c's plus x, y and z make 100003 unknown characters, but only the first five are
  // quoted.
  EXPECT_EQ(Count(logs, "Unknown characters skipped: 100003 (the first: 99, 99, 99, 99, 99)."), 1);
  // The prefix matches both warnings: one line for each call.
  EXPECT_EQ(Count(logs, "Unknown character"), 2);
  // Text with no known character still yields the start id.
  EXPECT_THAT(*tokenizer->Tokenize("c"), ::testing::ElementsAre(0));
  // 😀 lies above the table bound and is found in the map.
  EXPECT_THAT(*tokenizer->Tokenize("a😀"), ::testing::ElementsAre(0, 5, 9));

  // Ids on both sides of U+0300, below which phoneme text mostly lies.
  std::unique_ptr<TtsTokenizer> ipa = *TtsTokenizer::Create(
      Write(R"({"\u0000": -7, "\u02ff": 2147483647, "\u0300": -2147483648, "ə": 0})"));
  // The length is explicit because the text begins with NUL: 1 byte for U+0000, then 2 bytes each
  // for U+02FF, U+0300, ə and U+0301, making 9. U+0301 has no id and is dropped. The ids test the
  // int32 extremes and 0 on both sides of the table bound.
  EXPECT_THAT(*ipa->Tokenize(std::string("\0\u02ff\u0300ə\u0301", 9)),
              ::testing::ElementsAre(0, -7, 2147483647, -2147483648, 0));

  absl::StatusOr<std::vector<int32_t>> empty = tokenizer->Tokenize("");
  EXPECT_EQ(empty.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(empty.status().message(), "Input text is empty.");
  // A lone lead byte at the end is not valid UTF-8.
  EXPECT_EQ(tokenizer->Tokenize("a\xC3").status().code(), absl::StatusCode::kInvalidArgument);
}

// Only `Tokenize` of its own: `TokenizeWide` is the interface's.
class NarrowOnly : public TokenizerInterface {
 public:
  // Holds a reference only, so the wrapped tokenizer must outlive this object.
  explicit NarrowOnly(const TokenizerInterface& tokenizer) : tokenizer_(tokenizer) {}
  absl::StatusOr<std::vector<int32_t>> Tokenize(const std::string& text) const override {
    return tokenizer_.Tokenize(text);
  }

 private:
  const TokenizerInterface& tokenizer_;
};

// Each text is run through `TtsTokenizer`'s own `TokenizeWide` and, via `NarrowOnly`, through the
// interface's default. The results must equal `Tokenize` widened, including its failures for empty
// and ill-formed text.
TEST_F(TtsTokenizerTest, TokenizesWideAsItTokenizes) {
  std::unique_ptr<TtsTokenizer> tokenizer = *TtsTokenizer::Create(
      Write(R"({"a": 5, "b": 6, "😀": 9, "\u02ff": 2147483647, "\u0300": -2147483648, "ə": 0})"));
  const NarrowOnly narrow(*tokenizer);
  const std::string kTexts[] = {"abc",
                                "a😀b",
                                std::string("\u02ff\u0300ə\u0301"),
                                "xyz",
                                "",
                                "a\xC3",
                                "b\xFF",
                                std::string(1000, 'a')};
  for (const TokenizerInterface* wide : {static_cast<const TokenizerInterface*>(tokenizer.get()),
                                         static_cast<const TokenizerInterface*>(&narrow)}) {
    for (const std::string& text : kTexts) {
      const absl::StatusOr<std::vector<int32_t>> expected = tokenizer->Tokenize(text);
      // Whatever it held before is replaced.
      std::vector<int64_t> ids = {1, 2, 3};
      // Statuses compare by code and message, so both paths must fail with the same text.
      EXPECT_EQ(wide->TokenizeWide(text, ids), expected.status()) << text;
      const std::vector<int64_t> widened =
          expected.ok() ? std::vector<int64_t>(expected->begin(), expected->end())
                        : std::vector<int64_t>();
      EXPECT_EQ(ids, widened) << text;
    }
  }
}

}  // namespace
}  // namespace velkara::library

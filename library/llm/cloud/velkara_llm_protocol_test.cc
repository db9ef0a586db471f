/*
 * Checks the wire helpers byte for byte: the request body's key order, number widening and UTF-8
 * refusal, the two header lines, key validation, the base URL read from the environment, and how
 * reply lines are classified. Each reply-line row is run through ParseVelkaraReplyLine once per
 * endpoint, so one table shows where the chat and completion text paths part on the same input.
 * Nesting depth and the size cap on error text get their own tables, as does the int32 reading of
 * token counts.
 */
#include "library/llm/cloud/velkara_llm_protocol.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/os_utils.h"

namespace velkara::library {
namespace {

using ::testing::HasSubstr;
using Kind = Chunk::Kind;

// The expected bytes show sorted keys ("prompt" before "serving_id" before
// "text_generation_config"), max_new_tokens sent as "max_tokens", and floats widened to double:
// 0.7f prints as 0.699999988079071 because the float nearest 0.7 is not 0.7 as a double. The
// non-ASCII text stays raw while the quote and newline are escaped.
TEST(VelkaraLlmProtocolTest, PayloadBytesAreCompactSortedAndWidened) {
  TextGenerationConfig config;
  config.max_new_tokens = 0;
  config.max_prompt_length = 999;  // Never sent.
  config.temperature = 0.7f;
  config.top_p = 0.9f;
  config.repetition_penalty = 1.01f;
  config.frequency_penalty = 0.0f;
  config.presence_penalty = 2.0f;
  absl::StatusOr<std::string> body = MakeVelkaraPayload(
      config, {{"prompt", {{"text", "Grüße \"q\"\n"}}}}, "m", "SERVICE_PROVIDER_VELKARA");
  ASSERT_TRUE(body.ok()) << body.status();
  // "user_id" under serving_id is always the literal "user_id" here; no argument of
  // MakeVelkaraPayload supplies it.
  EXPECT_EQ(
      *body,
      R"({"prompt":{"text":"Grüße \"q\"\n"},)"
      R"("serving_id":{"model_id":{"model":"m","service_provider":"SERVICE_PROVIDER_VELKARA"},)"
      R"("user_id":"user_id"},)"
      R"("text_generation_config":{"frequency_penalty":0.0,"max_tokens":0,)"
      R"("presence_penalty":2.0,"repetition_penalty":1.0099999904632568,)"
      R"("stop_sequences":[],"stream":true,"temperature":0.699999988079071,)"
      R"("top_p":0.8999999761581421}})");

  // A negative limit is passed through unchanged rather than refused or clamped, and empty model
  // and provider strings are accepted.
  config.max_new_tokens = -5;
  config.stop_sequences = {"\n\n", "User:"};
  body = MakeVelkaraPayload(config, {{"messages", nlohmann::json::array()}}, "", "");
  ASSERT_TRUE(body.ok()) << body.status();
  EXPECT_THAT(*body, HasSubstr(R"("max_tokens":-5,)"));
  EXPECT_THAT(*body, HasSubstr(R"("stop_sequences":["\n\n","User:"])"));
  // With a "messages" input the body still opens with the input key, since "messages" sorts before
  // "serving_id".
  EXPECT_THAT(*body, ::testing::StartsWith(R"({"messages":[],"serving_id")"));
}

// Bytes that are not valid UTF-8 are refused wherever the body carries text: a prompt text, a
// message content, a stop sequence and the model name each give InvalidArgument.
TEST(VelkaraLlmProtocolTest, TextThatIsNotUtf8IsInvalidArgument) {
  TextGenerationConfig config;
  for (const nlohmann::json& input :
       {nlohmann::json{{"prompt", {{"text", "bad \xFF byte"}}}},
        nlohmann::json{{"messages", {{{"role", "MESSAGE_ROLE_USER"}, {"content", "\xC3"}}}}}}) {
    absl::StatusOr<std::string> body = MakeVelkaraPayload(config, input, "m", "p");
    EXPECT_EQ(body.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(body.status().message()), HasSubstr("not valid UTF-8"));
  }
  config.stop_sequences = {"\xFE"};
  EXPECT_EQ(MakeVelkaraPayload(config, {{"prompt", {{"text", "ok"}}}}, "m", "p").status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(
      MakeVelkaraPayload(config, {{"prompt", {{"text", "ok"}}}}, "m\x80", "p").status().code(),
      absl::StatusCode::kInvalidArgument);
}

// The key is appended without any encoding, so a colon and a space inside it reach the header as
// they are.
TEST(VelkaraLlmProtocolTest, HeadersCarryTheKeyByteForByte) {
  EXPECT_THAT(MakeVelkaraHeaders("a:b c"), ::testing::ElementsAre("Content-Type: application/json",
                                                                  "Authorization: Basic a:b c"));
}

// Each key holds a byte below 0x20 or 0x7F: CR LF that would begin a new header line, a lone LF, a
// tab, a NUL (built with an explicit length so the string keeps it) and DEL.
TEST(VelkaraLlmProtocolTest, ApiKeysWithControlCharactersAreRefused) {
  EXPECT_EQ(ValidateApiKey(""), absl::InvalidArgumentError("API key is not specified!"));
  for (const std::string& key : std::vector<std::string>{"k\r\nX-Injected: 1", "k\n", "\tk",
                                                         std::string("k\0", 2), "k\x7F"}) {
    EXPECT_EQ(ValidateApiKey(key),
              absl::InvalidArgumentError("API key contains control characters."));
  }
  // Punctuation and bytes at or above 0x80, such as the UTF-8 of "é", are not control characters
  // and pass.
  EXPECT_TRUE(ValidateApiKey("sk-abc.DEF_123 =+/~").ok());
  EXPECT_TRUE(ValidateApiKey("clé").ok());
}

// The variable is saved and restored so later tests see it unchanged. Unset gives the default, set
// but empty gives "", and any other value comes back verbatim, trailing slash included.
TEST(VelkaraLlmProtocolTest, BaseUrlComesFromTheEnvironmentWhenSet) {
  const std::optional<std::string> saved = GetEnvVar(kVelkaraHttpEndpointVariable);
  unsetenv(kVelkaraHttpEndpointVariable);
  EXPECT_EQ(VelkaraHttpBaseUrl(), kDefaultVelkaraHttpEndpoint);
  EXPECT_THAT(VelkaraHttpBaseUrl(), ::testing::StartsWith("https://"));
  SetEnvVar(kVelkaraHttpEndpointVariable, "");
  EXPECT_EQ(VelkaraHttpBaseUrl(), "");
  SetEnvVar(kVelkaraHttpEndpointVariable, "http://127.0.0.1:9/");
  EXPECT_EQ(VelkaraHttpBaseUrl(), "http://127.0.0.1:9/");
  if (saved.has_value()) {
    SetEnvVar(kVelkaraHttpEndpointVariable, *saved);
  } else {
    unsetenv(kVelkaraHttpEndpointVariable);
  }
}

// One reply line with the kind expected from each endpoint; text and the two counts are checked
// only for the kinds that carry them.
struct LineCase {
  std::string line;
  Kind chat_kind;
  Kind completion_kind;
  std::string text = "";
  std::optional<int> input = std::nullopt;
  std::optional<int> output = std::nullopt;
};

TEST(VelkaraLlmProtocolTest, ClassifiesReplyLines) {
  // Rows are grouped by outcome. Chat reads choices[0].message.content and completion reads
  // choices[0].text, and only the first choice counts ("a" wins over "b"). An empty string is
  // still a text piece. The one mixed row is text for completion but an error for chat, since chat
  // finds no text there.
  const std::vector<LineCase> cases = {
      // Text lines of each endpoint.
      {R"({"result":{"choices":[{"message":{"content":"Hi"}}]}})", Kind::kText, Kind::kNoText,
       "Hi"},
      {R"({"result":{"choices":[{"text":"Hi"}]}})", Kind::kNoText, Kind::kText, "Hi"},
      {R"({"result":{"choices":[{"text":"","finishReason":"STOP"}]}})", Kind::kNoText, Kind::kText,
       ""},
      {R"({"result":{"choices":[{"text":"a"},{"text":"b"}]}})", Kind::kNoText, Kind::kText, "a"},
      {R"({"result":{"choices":[{"message":{"content":"é"},"text":"é"}],)"
       R"("usage":{"promptTokens":12,"completionTokens":1}}})",
       Kind::kText, Kind::kText, "é", 12, 1},
      // Text wins over an error.
      {R"({"error":{"message":"x"},"result":{"choices":[{"text":"t"}]}})", Kind::kError,
       Kind::kText, "t"},
      // Error lines: no counts.
      {R"({"error":{"code":5,"message":"not found"}})", Kind::kError, Kind::kError, "not found"},
      {R"({"error":{"message":"x"},"result":{"usage":{"promptTokens":3}}})", Kind::kError,
       Kind::kError, "x"},
      {R"({"error":"quota"})", Kind::kError, Kind::kError, "quota"},
      {R"({"error":{"code":7}})", Kind::kError, Kind::kError, R"({"code":7})"},
      {R"({"error":{"message":42}})", Kind::kError, Kind::kError, R"({"message":42})"},
      {R"({"error":null})", Kind::kError, Kind::kError, "null"},
      // No-text lines, counts kept.
      {R"({"result":{"choices":[],"usage":{"completionTokens":4}}})", Kind::kNoText, Kind::kNoText,
       "", std::nullopt, 4},
      {R"({"result":{"choices":[{}]}})", Kind::kNoText, Kind::kNoText},
      {R"({"result":{"choices":[{"message":{"content":null}}]}})", Kind::kNoText, Kind::kNoText},
      {R"({"result":{"choices":[{"message":{"content":5}}]}})", Kind::kNoText, Kind::kNoText},
      {R"({"result":{"choices":[{"message":"Hi"}]}})", Kind::kNoText, Kind::kNoText},
      {R"({"result":{"choices":[{"text":["a"]}]}})", Kind::kNoText, Kind::kNoText},
      {R"({"result":{"choices":{"0":{"text":"a"}}}})", Kind::kNoText, Kind::kNoText},
      {R"({"result":{"choices":["a"]}})", Kind::kNoText, Kind::kNoText},
      {R"({"result":"done"})", Kind::kNoText, Kind::kNoText},
      {R"({"result":[1]})", Kind::kNoText, Kind::kNoText},
      {"[1,2]", Kind::kNoText, Kind::kNoText},
      {"42", Kind::kNoText, Kind::kNoText},
      {"\"text\"", Kind::kNoText, Kind::kNoText},
      {"null", Kind::kNoText, Kind::kNoText},
      {"{}", Kind::kNoText, Kind::kNoText},
      {"  {}\r", Kind::kNoText, Kind::kNoText},
      // Text that later lines may complete.
      {"", Kind::kInvalid, Kind::kInvalid},
      {"\r", Kind::kInvalid, Kind::kInvalid},
      {"{", Kind::kInvalid, Kind::kInvalid},
      {R"({"result":{"choices":[{"text":"unfinished)", Kind::kInvalid, Kind::kInvalid},
      {"{\"result\":{\"choices\":[{\"text\":\"caf\xC3", Kind::kInvalid, Kind::kInvalid},
      {R"({"a":tr)", Kind::kInvalid, Kind::kInvalid},
      {R"({"a":1,)", Kind::kInvalid, Kind::kInvalid},
      // Text no later line can complete: dropped.
      {"garbage", Kind::kNoText, Kind::kNoText},
      {"<html>", Kind::kNoText, Kind::kNoText},
      {R"(data: {"result":{}})", Kind::kNoText, Kind::kNoText},
      {R"({"a":1}{"b":2})", Kind::kNoText, Kind::kNoText},
      {R"({"a":1} x)", Kind::kNoText, Kind::kNoText},
      {"{\"text\":\"\xFF\"}", Kind::kNoText, Kind::kNoText},
      // Ill-formed UTF-8 in a text is read as U+FFFD, one per ill-formed sequence.
      {"{\"result\":{\"choices\":[{\"text\":\"B\xFF\xFE\xE2\x82"
       "C\"}]}}",
       Kind::kNoText, Kind::kText, "B\uFFFD\uFFFD\uFFFDC"},
      {R"({"a" 1})", Kind::kNoText, Kind::kNoText},
      {R"({"a":1e999})", Kind::kNoText, Kind::kNoText},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    for (VelkaraEndpoint endpoint : {VelkaraEndpoint::kChat, VelkaraEndpoint::kCompletion}) {
      Chunk chunk = ParseVelkaraReplyLine(endpoint, c.line);
      Kind kind = endpoint == VelkaraEndpoint::kChat ? c.chat_kind : c.completion_kind;
      EXPECT_EQ(chunk.kind, kind) << (endpoint == VelkaraEndpoint::kChat ? "chat" : "completion");
      if (kind == Kind::kText || kind == Kind::kError) {
        // The one text-and-error mixed line differs only in kind between the endpoints.
        if (c.chat_kind == c.completion_kind) {
          EXPECT_EQ(chunk.text, c.text);
        }
      } else {
        // kInvalid and kNoText chunks carry no text, even when the line holds a string somewhere.
        EXPECT_EQ(chunk.text, "");
      }
      // Counts ride on text and no-text chunks; error chunks drop them even when the line has a
      // usage object, as the error row with promptTokens 3 shows.
      if (kind == Kind::kText || kind == Kind::kNoText) {
        EXPECT_EQ(chunk.input_tokens_delta, c.input);
        EXPECT_EQ(chunk.output_tokens_delta, c.output);
      } else {
        EXPECT_EQ(chunk.input_tokens_delta, std::nullopt);
        EXPECT_EQ(chunk.output_tokens_delta, std::nullopt);
      }
    }
  }
}

// Builds an error line whose value is `depth` arrays nested in one another; the enclosing object
// adds one level, so a depth of 255 reaches exactly the 256-level limit.
std::string NestedErrorLine(int depth) {
  return R"({"error":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// A hostile service cannot reach a recursive walk of a deep value on the transfer thread: such a
// line is an error line, refused before it is parsed, and nothing deeper than 256 levels is
// written back.
TEST(VelkaraLlmProtocolTest, LinesNestedTooDeeplyAreErrorLines) {
  const std::string refused = "Reply line is nested more than 256 levels deep.";
  struct DepthCase {
    std::string line;
    std::string text;
  };
  // The last two rows put brackets inside a JSON string, one after an escaped quote; they must not
  // count toward depth, so the depth scan has to follow strings and escapes rather than count
  // every bracket.
  const std::vector<DepthCase> cases = {
      {NestedErrorLine(100000), refused},
      {NestedErrorLine(256), refused},  // The object holding "error" is one level more.
      {NestedErrorLine(255), std::string(255, '[') + std::string(255, ']')},
      {R"({"error":")" + std::string(300, '[') + R"("})", std::string(300, '[')},
      {"{\"error\":\"\\\"" + std::string(300, '{') + "\"}", "\"" + std::string(300, '{')},
  };
  for (const DepthCase& c : cases) {
    for (VelkaraEndpoint endpoint : {VelkaraEndpoint::kChat, VelkaraEndpoint::kCompletion}) {
      Chunk chunk = ParseVelkaraReplyLine(endpoint, c.line);
      EXPECT_EQ(chunk.kind, Kind::kError);
      EXPECT_EQ(chunk.text, c.text);
    }
  }
  // Incomplete text deeper than the limit is refused as well rather than held.
  EXPECT_EQ(ParseVelkaraReplyLine(VelkaraEndpoint::kChat, std::string(300, '[')).kind,
            Kind::kError);
}

// 100000 elements would write far past the cap; the text lands between 1000 and 1024 bytes, the
// slack allowing the cut to fall between characters.
TEST(VelkaraLlmProtocolTest, ErrorValuesAreWrittenWithinABound) {
  std::string line = R"({"error":[)";
  for (int i = 0; i < 100000; ++i) line += "\"\u00e9\",";
  line += "1]}";
  Chunk chunk = ParseVelkaraReplyLine(VelkaraEndpoint::kChat, line);
  ASSERT_EQ(chunk.kind, Kind::kError);
  EXPECT_LE(chunk.text.size(), 1024u);
  EXPECT_GE(chunk.text.size(), 1000u);
  EXPECT_THAT(chunk.text, ::testing::StartsWith("[\"é\",\"é\""));
  // Cut before a character, never inside one: the text is still well-formed UTF-8.
  EXPECT_NO_THROW(nlohmann::json(chunk.text).dump());
}

// Numbers and booleans both count: fractions truncate toward zero (2.9 gives 2, -2.9 gives -2),
// true and false give 1 and 0, and out-of-range values saturate, so 1e300 and the uint64 maximum
// both give 2147483647. Strings, null, arrays, a usage that is not an object and a missing key
// give no value.
TEST(VelkaraLlmProtocolTest, ReadsCountsAsInt32) {
  struct Case {
    std::string usage;
    std::optional<int> count;
  };
  const std::vector<Case> cases = {
      {R"({"promptTokens":12})", 12},
      {R"({"promptTokens":0})", 0},
      {R"({"promptTokens":-3})", -3},
      {R"({"promptTokens":2.9})", 2},
      {R"({"promptTokens":-2.9})", -2},
      {R"({"promptTokens":true})", 1},
      {R"({"promptTokens":false})", 0},
      {R"({"promptTokens":1e300})", 2147483647},
      {R"({"promptTokens":-1e300})", -2147483648},
      {R"({"promptTokens":18446744073709551615})", 2147483647},
      {R"({"promptTokens":-9223372036854775808})", -2147483648},
      {R"({"promptTokens":"12"})", std::nullopt},
      {R"({"promptTokens":null})", std::nullopt},
      {R"({"promptTokens":[1]})", std::nullopt},
      {R"({"completionTokens":1})", std::nullopt},
      {R"([{"promptTokens":1}])", std::nullopt},
      {R"("usage")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    // Each snippet becomes the value of result.usage, so only the last step of the path varies
    // between rows.
    nlohmann::json line = nlohmann::json::parse(R"({"result":{"usage":)" + c.usage + "}}");
    EXPECT_EQ(GetInputTokensDelta(line), c.count);
  }
  // An array where an object is needed, at "result" or at the top, breaks the path before "usage"
  // is reached.
  EXPECT_EQ(GetInputTokensDelta(nlohmann::json::parse(R"({"result":[{"usage":{}}]})")),
            std::nullopt);
  EXPECT_EQ(GetInputTokensDelta(nlohmann::json::parse("[]")), std::nullopt);
  // The output count reads "completionTokens" and ignores "promptTokens" beside it.
  EXPECT_EQ(GetOutputTokensDelta(nlohmann::json::parse(
                R"({"result":{"usage":{"completionTokens":7,"promptTokens":1}}})")),
            7);
}

}  // namespace
}  // namespace velkara::library

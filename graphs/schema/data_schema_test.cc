/*
 * Tests the text forms that graph data kinds print through ToString. A table of values pins their
 * exact expected text, and further tests cover the audio preview cap, tolerance of invalid UTF-8,
 * the depth limit beyond which JSON prints a marker, and audio sharing when a TTSOutput is copied.
 * NestedObjects and NestedArrays build deep values. Pretty dumps a reference value with the same
 * indent-2, non-ASCII-unescaped settings, so each depth case compares ToString against a plain
 * dump of the value it should be cut down to.
 */
#include "graphs/schema/data_schema.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velkara::graphs {
namespace {

// One row of the table: a label printed when the row fails, the value, and its exact expected
// text.
struct Case {
  const char* name;
  std::shared_ptr<BaseData> value;
  std::string expected;
};

// Sample i is i times 0.5, so Ramp(3) is {0.0, 0.5, 1.0} and the tenth sample of any longer ramp
// is 4.5.
std::vector<float> Ramp(int n) {
  std::vector<float> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<float>(i) * 0.5f);
  return out;
}

// Each row pins one printing rule. Keys of a plain nlohmann::json come out sorted: {"b", 1}, {"a",
// ...} prints "a" first. The kinds' own keys keep their order, with "text" before "is_safe" and
// "belief_state" last. Floats are widened to double, so 0.85f prints as 0.8500000238418579, and
// NaN prints as null. An empty audio omits its preview, and status code 42, outside the canonical
// set, prints as code 2, UNKNOWN.
TEST(DataSchemaTest, ToStringForms) {
  const Case kCases[] = {
      {"text", std::make_shared<Text>("plain \"text\""), "plain \"text\""},
      {"empty text", std::make_shared<Text>(""), ""},
      {"json string", std::make_shared<Json>(nlohmann::json("hi")), "\"hi\""},
      {"json null", std::make_shared<Json>(nlohmann::json()), "null"},
      {"json sorted keys", std::make_shared<Json>(nlohmann::json{{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}),
       "{\n  \"a\": {\n    \"c\": 3,\n    \"d\": 2\n  },\n  \"b\": 1\n}"},
      {"chat messages",
       std::make_shared<ChatMessages>(
           std::vector<std::map<std::string, std::string>>{{{"role", "user"}, {"content", "hé"}}}),
       "{\n  \"messages\": [\n    {\n      \"content\": \"hé\",\n      \"role\": \"user\"\n    }\n  ]\n}"},
      {"no chat messages", std::make_shared<ChatMessages>(std::vector<std::map<std::string, std::string>>{}),
       "{\n  \"messages\": []\n}"},
      {"audio 3", std::make_shared<Audio>(Ramp(3), 16000),
       "{\n  \"sample_rate\": 16000,\n  \"waveform_length\": 3,\n  \"waveform_preview\": [\n    0.0,\n"
       "    0.5,\n    1.0\n  ]\n}"},
      {"audio empty", std::make_shared<Audio>(std::vector<float>{}, 0),
       "{\n  \"sample_rate\": 0,\n  \"waveform_length\": 0\n}"},
      {"error", std::make_shared<Error>(absl::InvalidArgumentError("bad input")),
       "{\n  \"error\": {\n    \"code\": 3,\n    \"code_name\": \"INVALID_ARGUMENT\",\n"
       "    \"message\": \"bad input\"\n  }\n}"},
      {"error ok", std::make_shared<Error>(absl::OkStatus()),
       "{\n  \"error\": {\n    \"code\": 0,\n    \"code_name\": \"OK\",\n    \"message\": \"\"\n  }\n}"},
      {"error raw code", std::make_shared<Error>(absl::Status(static_cast<absl::StatusCode>(42), "x")),
       "{\n  \"error\": {\n    \"code\": 2,\n    \"code_name\": \"UNKNOWN\",\n    \"message\": \"x\"\n  }\n}"},
      {"safety", std::make_shared<SafetyResult>("hi", false),
       "{\n  \"text\": \"hi\",\n  \"is_safe\": false\n}"},
      {"knowledge empty", std::make_shared<KnowledgeRecords>(std::vector<std::string>{}),
       "{\n  \"knowledge_records\": []\n}"},
      {"knowledge", std::make_shared<KnowledgeRecords>(std::vector<std::string>{"b", "a"}),
       "{\n  \"knowledge_records\": [\n    \"b\",\n    \"a\"\n  ]\n}"},
      {"intents",
       std::make_shared<MatchedIntents>(std::vector<IntentMatch>{{"greet", 1.0f}, {"bye", 0.5f}, {"x", 0.85f}}),
       "{\n  \"intent_matches\": [\n    {\n      \"intent_name\": \"greet\",\n      \"score\": 1.0\n    },\n"
       "    {\n      \"intent_name\": \"bye\",\n      \"score\": 0.5\n    },\n"
       "    {\n      \"intent_name\": \"x\",\n      \"score\": 0.8500000238418579\n    }\n  ]\n}"},
      {"intent nan", std::make_shared<MatchedIntents>(std::vector<IntentMatch>{{"n", std::nanf("")}}),
       "{\n  \"intent_matches\": [\n    {\n      \"intent_name\": \"n\",\n      \"score\": null\n    }\n  ]\n}"},
      {"goals",
       std::make_shared<GoalAdvancement>(std::vector<std::string>{"z", "a"}, std::vector<std::string>{},
                                         std::vector<std::string>{"m"},
                                         nlohmann::json{{"b", 1}, {"a", nlohmann::json::array({2, 1})}}),
       "{\n  \"activated_goals\": [\n    \"z\",\n    \"a\"\n  ],\n  \"completed_goals\": [],\n"
       "  \"current_goals\": [\n    \"m\"\n  ],\n  \"belief_state\": {\n    \"a\": [\n      2,\n      1\n"
       "    ],\n    \"b\": 1\n  }\n}"},
      {"goals null belief",
       std::make_shared<GoalAdvancement>(std::vector<std::string>{}, std::vector<std::string>{},
                                         std::vector<std::string>{}, nlohmann::json()),
       "{\n  \"activated_goals\": [],\n  \"completed_goals\": [],\n  \"current_goals\": [],\n"
       "  \"belief_state\": null\n}"},
  };
  for (const Case& c : kCases) {
    // The row's name labels a failing comparison, so the output shows which case broke.
    EXPECT_EQ(c.value->ToString(), c.expected) << c.name;
  }
}

// With 25 samples the length still reports 25, but the preview holds only the first ten, ending at
// index 9, whose value is 9 * 0.5 = 4.5.
TEST(DataSchemaTest, AudioPreviewIsCappedAtTenSamples) {
  const nlohmann::json parsed = nlohmann::json::parse(Audio(Ramp(25), 8000).ToString());
  EXPECT_EQ(parsed["waveform_length"], 25);
  EXPECT_EQ(parsed["waveform_preview"].size(), 10u);
  EXPECT_EQ(parsed["waveform_preview"][9], 4.5);
}

// Token streams split characters; printing such a value must never throw.
TEST(DataSchemaTest, InvalidUtf8NeverThrows) {
  const std::string broken = "caf\xC3";  // The first byte of "é" alone.
  // Text prints its bytes unchanged, even when they are not valid UTF-8.
  EXPECT_EQ(Text(broken).ToString(), broken);
  std::string out;
  // Inside a JSON form the lone byte is replaced by U+FFFD, written as its three UTF-8 bytes,
  // instead of making the dump throw.
  ASSERT_NO_THROW(out = Error(absl::InternalError(broken)).ToString());
  EXPECT_THAT(out, ::testing::HasSubstr("\"message\": \"caf\xEF\xBF\xBD\""));
  // The remaining kinds are only checked not to throw; their exact text is not pinned here.
  EXPECT_NO_THROW(KnowledgeRecords({broken}).ToString());
  EXPECT_NO_THROW(SafetyResult(broken, true).ToString());
  EXPECT_NO_THROW(MatchedIntents({{broken, 1.0f}}).ToString());
  EXPECT_NO_THROW(ChatMessages({std::map<std::string, std::string>{{broken, broken}}}).ToString());
  EXPECT_NO_THROW(Json(nlohmann::json(broken)).ToString());
  EXPECT_NO_THROW(GoalAdvancement({broken}, {}, {}, nlohmann::json{{broken, broken}}).ToString());
}

// `levels` nested objects {"a": i, "n": <the next level>, "z": [true, "s"]}, counted from 1; the
// innermost level's "n" and "z" are the given values.
nlohmann::json NestedObjects(int levels, const nlohmann::json& innermost_n,
                             const nlohmann::json& innermost_z) {
  // Built from the innermost level outward, so the loop ends with level 1 outside. The null start
  // is never read, because the first pass takes the given innermost values instead.
  nlohmann::json value;
  for (int i = levels; i >= 1; --i) {
    nlohmann::json level = nlohmann::json::object();
    level["a"] = i;
    // Not a conditional expression: its result would be a const copy of `value`, made recursively.
    if (i == levels) {
      level["n"] = innermost_n;
      level["z"] = innermost_z;
    } else {
      level["n"] = std::move(value);
      level["z"] = nlohmann::json::array({true, "s"});
    }
    // value now holds levels i through levels, ready to become the "n" of level i - 1.
    value = std::move(level);
  }
  return value;
}

// `depth` nested arrays around `innermost`.
template <typename JsonType>
JsonType NestedArrays(int depth, JsonType innermost) {
  // Depth 0 returns innermost itself; each pass wraps the whole value in a one-element array, so
  // depth 3 around 1 gives [[[1]]].
  JsonType value = std::move(innermost);
  for (int i = 0; i < depth; ++i) {
    JsonType outer = JsonType::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

template <typename JsonType>
std::string Pretty(const JsonType& value) {
  // Indent 2 with spaces and non-ASCII unescaped, the settings ToString is compared against, so a
  // match means only the marker substitution differs.
  return value.dump(2, ' ', false);
}

// Objects and arrays nested inside 256 others print as the marker, wherever they are; members keep
// their order and everything shallower prints as usual.
TEST(DataSchemaTest, DeepJsonPrintsWithinTheDepthLimit) {
  // Pins the limit the table's depths are chosen around: 255 object levels fit with their arrays,
  // 256 is the last object level, and 257 or more are cut.
  static_assert(kMaxPrintedJsonDepth == 256);
  // The marker as a JSON string, so it can stand in for a value when building the expected
  // reference.
  const nlohmann::json marker = kDeepJsonMarker;
  const nlohmann::json pair = nlohmann::json::array({true, "s"});
  const struct {
    nlohmann::json value;
    std::string expected;
  } kCases[] = {
      {NestedObjects(255, nullptr, pair), Pretty(NestedObjects(255, nullptr, pair))},
      // The innermost object is at the limit, and holds no array.
      {NestedObjects(256, nullptr, 0), Pretty(NestedObjects(256, nullptr, 0))},
      {NestedObjects(256, nullptr, pair), Pretty(NestedObjects(256, nullptr, marker))},
      {NestedObjects(257, nullptr, pair), Pretty(NestedObjects(256, marker, marker))},
      {NestedObjects(300, nullptr, pair), Pretty(NestedObjects(256, marker, marker))},
      {NestedArrays<nlohmann::json>(300, 1), Pretty(NestedArrays<nlohmann::json>(256, marker))},
  };
  for (const auto& c : kCases) {
    // Take the third row. In 256 nested objects, the innermost pair array would be nested inside
    // 256 others, so it prints as the marker. With 257 levels, the 257th object becomes the marker
    // too, leaving 256 levels whose innermost "n" and "z" are both markers.
    EXPECT_EQ(Json(c.value).ToString(), c.expected);
  }

  // The belief state sits inside the outer object, so one level less of it is printed.
  const auto goals = [](nlohmann::json belief_state) {
    return GoalAdvancement({"g"}, {}, {}, std::move(belief_state)).ToString();
  };
  // The outer GoalAdvancement object takes one level, so the belief state's 255th object is the
  // deepest printed, and its "n" and "z" become markers.
  EXPECT_EQ(goals(NestedObjects(300, nullptr, pair)), goals(NestedObjects(255, marker, marker)));
  EXPECT_THAT(goals(NestedObjects(255, marker, marker)),
              ::testing::HasSubstr("\"n\": \"<nested too deeply to print>\""));

  // DumpJsonText applies the same limit to ordered_json: of 300 arrays, 256 print around the
  // marker.
  EXPECT_EQ(DumpJsonText(NestedArrays<nlohmann::ordered_json>(300, 1)),
            Pretty(NestedArrays<nlohmann::ordered_json>(256, kDeepJsonMarker)));
}

// However deep the value, printing it neither overflows the stack nor throws, and the text stays
// small: a text indented 100,000 levels deep would take gigabytes.
TEST(DataSchemaTest, HundredThousandLevelsPrint) {
  // Far beyond the 256 printed levels; only the cut keeps each text under one megabyte.
  constexpr int kDepth = 100000;
  const auto check = [](const std::string& text, const char* what) {
    EXPECT_LT(text.size(), 1000000u) << what;
    // Every value here is cut, so the marker must appear, and the cut text must still parse as
    // JSON.
    EXPECT_NE(text.find(kDeepJsonMarker), std::string::npos) << what;
    EXPECT_TRUE(nlohmann::json::accept(text)) << what;
  };
  std::string text;
  ASSERT_NO_THROW(text = Json(NestedArrays<nlohmann::json>(kDepth, 1)).ToString());
  check(text, "arrays");
  ASSERT_NO_THROW(text = Json(NestedObjects(kDepth, nullptr, 0)).ToString());
  check(text, "objects");
  ASSERT_NO_THROW(text = GoalAdvancement({}, {}, {}, NestedObjects(kDepth, nullptr, 0)).ToString());
  check(text, "belief state");
  ASSERT_NO_THROW(text = DumpJsonText(NestedArrays<nlohmann::ordered_json>(kDepth, 1)));
  check(text, "ordered");
}

TEST(DataSchemaTest, TTSOutputCopySharesAudio) {
  // Fields given in order: text, audio, phonemes, timestamps.
  TTSOutput out{"hi", std::make_shared<Audio>(Ramp(4), 16000), {"h", "i"}, {0.0f, 0.1f}};
  TTSOutput copy = out;
  // Copying a TTSOutput copies the shared_ptr, so both point at one Audio instead of duplicating
  // its waveform.
  EXPECT_EQ(copy.audio.get(), out.audio.get());
  EXPECT_EQ(copy.phonemes, out.phonemes);
  EXPECT_EQ(copy.timestamps, out.timestamps);
}

}  // namespace
}  // namespace velkara::graphs

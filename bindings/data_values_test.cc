// Data values as a host uses them: kinds, down-casts, typed accessors (which check the kind),
// text forms and stream values.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bindings/host_for_testing.h"
#include "bindings/velkara.h"
#include "gmock/gmock.h"
#include "graphs/schema/data_schema.h"
#include "gtest/gtest.h"
#include "library/primitives/memory/memory_snapshot.h"
#include "nlohmann/json.hpp"
#include "tests/support/log_capture.h"
#include "tests/support/vector_stream.h"

namespace velkara::bindings {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

// One value of every kind, made through the exports.
struct Values {
  // Each value is built through the exports from temporary inputs, which are freed at the end of
  // the constructor. The later reads (twelve samples, the record list, the status text) therefore
  // depend on each constructor export keeping its own copy or share of what it was given.
  Values() {
    void* strings = velkara_vector_string_new();
    velkara_vector_string_push_back(strings, "record");
    void* floats = velkara_vector_float_new();
    // Twelve samples, so that TextFormsAndAccessors can see a waveform_length of 12 next to a
    // preview of only 10.
    for (int i = 0; i < 12; ++i) velkara_vector_float_push_back(floats, 0.5f);
    // Code 5 prints as NOT_FOUND in TextFormsAndAccessors.
    void* status = velkara_Status_createStatus(5, "missing");
    void* messages = velkara_vector_map_string_string_new();
    void* events = velkara_vector_Event_new();
    // MemoryState_new takes the address of this stack snapshot while it is still alive; the
    // snapshot ends with the constructor.
    MemorySnapshot snapshot;
    // This heap holder from TextStream is deleted at 74, once DataStream_string_new has taken the
    // stream out of it.
    TextHolder* text_source = TextStream({"a"});
    // Heap holder of an empty stream, in the same form that DataStream_TTSOutput_new takes; the
    // holder itself is deleted at 75.
    auto tts_source = new std::shared_ptr<InputStream<graphs::TTSOutput>>(
        std::make_shared<testing::VectorStream<graphs::TTSOutput>>(
            std::vector<absl::StatusOr<graphs::TTSOutput>>{}));
    // The tests rely on this order. Later tests index into it directly (0 Text, 1 Json, 3 Audio, 4
    // Error, 6 KnowledgeRecords, 7 MatchedIntents, 8 GoalAdvancement, 11 string stream), and the
    // down-cast test pairs entry v with cast v.
    all = {
        {velkara_Text_new_std_string("hi"), "N7velkara6graphs4TextE"},
        {velkara_Json_new_rcstd_string("{}"), "N7velkara6graphs4JsonE"},
        {velkara_ChatMessages_new(messages), "N7velkara6graphs12ChatMessagesE"},
        {velkara_Audio_new(floats, 16000), "N7velkara6graphs5AudioE"},
        {velkara_Error_new(status), "N7velkara6graphs5ErrorE"},
        {velkara_SafetyResult_new("t", true), "N7velkara6graphs12SafetyResultE"},
        {velkara_KnowledgeRecords_new(strings), "N7velkara6graphs16KnowledgeRecordsE"},
        {velkara_MatchedIntents_new(), "N7velkara6graphs14MatchedIntentsE"},
        {velkara_GoalAdvancement_new_rcstd_vector_Sl_std_string_Sg__rcstd_vector_Sl_std_string_Sg__rcstd_vector_Sl_std_string_Sg__rcstd_string(
             strings, strings, strings, "{\"b\":1,\"a\":[2]}"),
         "N7velkara6graphs15GoalAdvancementE"},
        {velkara_EventHistory_new(events), "N7velkara6graphs12EventHistoryE"},
        {velkara_MemoryState_new(&snapshot), "N7velkara6graphs11MemoryStateE"},
        {velkara_DataStream_string_new(text_source),
         "N7velkara6graphs10DataStreamINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEEE"},
        {velkara_DataStream_TTSOutput_new(tts_source),
         "N7velkara6graphs10DataStreamINS0_9TTSOutputEEE"},
    };
    delete text_source;
    delete tts_source;
    velkara_vector_string_delete(strings);
    velkara_vector_float_delete(floats);
    velkara_Status_delete(status);
    velkara_vector_map_string_string_delete(messages);
    velkara_vector_Event_delete(events);
  }
  ~Values() {
    // Every kind is freed through the base-data delete, whatever its concrete type.
    for (auto& [holder, type] : all) velkara_BaseData_delete(holder);
  }
  // Pairs a holder with the text that velkara_type_id must return for it.
  struct Value {
    void* holder;
    std::string type;
  };
  std::vector<Value> all;
};

// Each holder must report exactly the text paired with it in Values, and both a null handle and a
// holder of an empty shared_ptr report "nullptr".
TEST(DataValuesTest, TypeIdOfEveryKindAndOfNoValue) {
  Values values;
  for (const auto& [holder, type] : values.all) EXPECT_EQ(TakeText(velkara_type_id(holder)), type);
  EXPECT_EQ(TakeText(velkara_type_id(nullptr)), "nullptr");
  std::shared_ptr<graphs::BaseData> empty;
  EXPECT_EQ(TakeText(velkara_type_id(&empty)), "nullptr");
}

// For every cast and every value, the cast must succeed only where the indices match. A successful
// cast yields a second holder that points at the same object.
TEST(DataValuesTest, EveryDownCastFindsItsOwnKindOnly) {
  using DownCast = void* (*)(void*);
  // Must list the casts in the same order as Values::all, since the check at 126 compares the cast
  // index with the value index.
  const DownCast casts[] = {
      &velkara_BaseDataAs_Text,
      &velkara_BaseDataAs_Json,
      &velkara_BaseDataAs_ChatMessages,
      &velkara_BaseDataAs_Audio,
      &velkara_BaseDataAs_Error,
      &velkara_BaseDataAs_SafetyResult,
      &velkara_BaseDataAs_KnowledgeRecords,
      &velkara_BaseDataAs_MatchedIntents,
      &velkara_BaseDataAs_GoalAdvancement,
      &velkara_BaseDataAs_EventHistory,
      &velkara_BaseDataAs_MemoryState,
      &velkara_BaseDataAs_DataStream_string,
      &velkara_BaseDataAs_DataStream_TTSOutput,
  };
  Values values;
  // Without equal lengths, the diagonal check at 126 would pair casts with the wrong values.
  ASSERT_EQ(values.all.size(), std::size(casts));
  std::shared_ptr<graphs::BaseData> empty;
  for (std::size_t c = 0; c < std::size(casts); ++c) {
    // A null handle and a holder of an empty pointer both give null for every cast.
    EXPECT_EQ(casts[c](nullptr), nullptr);
    EXPECT_EQ(casts[c](&empty), nullptr);
    for (std::size_t v = 0; v < values.all.size(); ++v) {
      SCOPED_TRACE(values.all[v].type + " cast " + std::to_string(c));
      void* cast = casts[c](values.all[v].holder);
      EXPECT_EQ(cast != nullptr, c == v);
      if (cast == nullptr) continue;
      // Every entry is a heap std::shared_ptr<graphs::BaseData>, so its pointee and owner count
      // can be read directly.
      auto* base = static_cast<std::shared_ptr<graphs::BaseData>*>(values.all[v].holder);
      EXPECT_EQ(static_cast<std::shared_ptr<graphs::BaseData>*>(cast)->get(), base->get());
      // The count is taken after the cast. Equality at 132 therefore shows that freeing the cast
      // holder leaves the value's owners as they were.
      const long owners = base->use_count();
      velkara_BaseData_delete(cast);  // a non-owning holder never frees the value
      EXPECT_EQ(base->use_count(), owners);
    }
  }
}

// Each refused call returns a neutral result (empty text, null, zero or false) and logs one error,
// so ten calls give ten messages. The first message names the export and the wrong kind.
TEST(DataValuesTest, TypedAccessorsRefuseAnotherKindOrNoValue) {
  Values values;
  void* json = values.all[1].holder;
  void* text = values.all[0].holder;
  std::shared_ptr<graphs::BaseData> empty;
  testing::LogCapture logs;
  EXPECT_EQ(TakeText(velkara_Text_value(json)), "");
  EXPECT_EQ(TakeText(velkara_Text_value(&empty)), "");
  EXPECT_EQ(velkara_Audio_waveform(text), nullptr);
  EXPECT_EQ(velkara_Audio_sample_rate(text), 0);
  EXPECT_FALSE(velkara_SafetyResult_is_safe(json));
  EXPECT_EQ(velkara_Error_status(text), nullptr);
  EXPECT_EQ(velkara_DataStream_string_stream(text), nullptr);
  // Entry 11 is a string stream, so asking it for a TTSOutput stream is refused even though it is
  // a stream value.
  EXPECT_EQ(velkara_DataStream_TTSOutput_stream(values.all[11].holder), nullptr);
  EXPECT_EQ(velkara_CloneableBaseData_Clone(text), nullptr);
  EXPECT_EQ(TakeText(velkara_MemoryState_GetJson(json)), "");
  EXPECT_THAT(logs.Messages(google::GLOG_ERROR), SizeIs(10));
  EXPECT_THAT(logs.Messages(google::GLOG_ERROR)[0],
              HasSubstr("velkara_Text_value: a N7velkara6graphs4JsonE value"));
}

TEST(DataValuesTest, TextFormsAndAccessors) {
  // The two parts are joined with a space. A null first part counts as empty, which gives " b".
  void* joined = velkara_Text_new_rcstd_string_rcstd_string(nullptr, "b");
  EXPECT_EQ(TakeText(velkara_Text_value(joined)), " b");
  EXPECT_EQ(TakeText(velkara_BaseData_ToString(joined)), " b");
  velkara_Text_delete(joined);

  void* json = velkara_Json_new_rcstd_string("{\"b\":1,\"a\":2}");
  // Printed with a two-space indent and with keys sorted, so {"b":1,"a":2} comes back with "a"
  // first.
  EXPECT_EQ(TakeText(velkara_Json_ToString(json)), "{\n  \"a\": 2,\n  \"b\": 1\n}");
  velkara_Json_delete(json);
  // A parse failure leaves the export as an exception, for a trailing second document and for a
  // null pointer alike. Only the nesting limit is reported with a null and a log.
  EXPECT_THROW(velkara_Json_new_rcstd_string("{} {}"), nlohmann::json::parse_error);
  EXPECT_THROW(velkara_Json_new_rcstd_string(nullptr), nlohmann::json::parse_error);

  Values values;
  // An empty value prints as an empty intent_matches array, and its lent match vector has size 0.
  EXPECT_EQ(TakeText(velkara_MatchedIntents_ToString(values.all[7].holder)),
            "{\n  \"intent_matches\": []\n}");
  EXPECT_EQ(
      velkara_vector_IntentMatch_size(velkara_MatchedIntents_intent_matches(values.all[7].holder)),
      0u);
  // Audio's text form is JSON, so it is parsed rather than compared as a string.
  const auto audio = nlohmann::json::parse(TakeText(velkara_Audio_ToString(values.all[3].holder)));
  EXPECT_EQ(audio["waveform_length"], 12);
  EXPECT_THAT(audio["waveform_preview"], SizeIs(10));
  EXPECT_EQ(velkara_vector_float_size(velkara_Audio_waveform(values.all[3].holder)), 12u);
  EXPECT_EQ(velkara_Audio_sample_rate(values.all[3].holder), 16000);
  EXPECT_EQ(TakeText(velkara_Status_ToString(velkara_Error_status(values.all[4].holder))),
            "NOT_FOUND: missing");
  // The belief state comes back compact with sorted keys: {"b":1,"a":[2]} becomes {"a":[2],"b":1}.
  EXPECT_EQ(TakeText(velkara_GoalAdvancement_GetBeliefState(values.all[8].holder)),
            "{\"a\":[2],\"b\":1}");
  // A stream value has an empty text form.
  EXPECT_EQ(TakeText(velkara_DataStream_string_ToString(values.all[11].holder)), "");
  // The "{" belief state makes the export throw, even though the three lists it is given (the lent
  // record vector) are valid.
  EXPECT_THROW(
      velkara_GoalAdvancement_new_rcstd_vector_Sl_std_string_Sg__rcstd_vector_Sl_std_string_Sg__rcstd_vector_Sl_std_string_Sg__rcstd_string(
          velkara_KnowledgeRecords_records(values.all[6].holder),
          velkara_KnowledgeRecords_records(values.all[6].holder),
          velkara_KnowledgeRecords_records(values.all[6].holder), "{"),
      nlohmann::json::parse_error);
}

TEST(DataValuesTest, InvalidUtf8ComesBackAsText) {
  // These byte sequences are not valid UTF-8.
  const std::string bad = "a\xC3\x28 b\xFF";
  void* text = velkara_Text_new_std_string(bad.c_str());
  // Text and SafetyResult return the bytes unchanged through both their value and their text form.
  EXPECT_EQ(TakeText(velkara_Text_value(text)), bad);
  EXPECT_EQ(TakeText(velkara_Text_ToString(text)), bad);
  velkara_Text_delete(text);

  void* safety = velkara_SafetyResult_new(bad.c_str(), false);
  EXPECT_THAT(TakeText(velkara_SafetyResult_ToString(safety)), HasSubstr("is_safe"));
  EXPECT_EQ(TakeText(velkara_SafetyResult_text(safety)), bad);
  velkara_SafetyResult_delete(safety);

  void* messages = velkara_vector_map_string_string_new();
  std::map<std::string, std::string> message = {{"role", "user"}, {"content", bad}};
  velkara_vector_map_string_string_push_back(messages, &message);
  void* chat = velkara_ChatMessages_new(messages);
  // Chat messages still print, with a "messages" key, when a content field holds these bytes.
  EXPECT_THAT(TakeText(velkara_ChatMessages_ToString(chat)), HasSubstr("\"messages\""));
  velkara_ChatMessages_delete(chat);
  velkara_vector_map_string_string_delete(messages);

  MemorySnapshot snapshot;
  snapshot.rolling_summary.summarized_text = bad;
  void* memory = velkara_MemoryState_new(&snapshot);
  // Both memory-state forms carry a different byte sequence between "a" and "(" in place of the
  // invalid bytes.
  EXPECT_THAT(TakeText(velkara_MemoryState_ToString(memory)), HasSubstr("a\xEF\xBF\xBD("));
  EXPECT_THAT(TakeText(velkara_MemoryState_GetJson(memory)), HasSubstr("a\xEF\xBF\xBD("));
  velkara_MemoryState_delete(memory);
}

TEST(DataValuesTest, StreamValuesShareOneReaderAndCloneFromTheStart) {
  TextHolder* source = TextStream({"a", "b", "c"});
  // The value keeps the stream after its source holder is deleted on the next line.
  void* value = velkara_DataStream_string_new(source);
  delete source;
  // Cloned before any item is read.
  void* early = velkara_DataStream_string_Clone(value);
  // Both stream handles reach one shared reader, so the second read at 237 gets "b".
  void* one = velkara_DataStream_string_stream(value);
  void* two = velkara_DataStream_string_stream(value);
  // Reads one item and gives "<failed>" for a failed status. The status box is freed either way.
  auto read = [](void* stream) {
    void* box = velkara_InputStream_string_Read(stream);
    std::string item =
        velkara_StatusOr_string_ok(box) ? TakeText(velkara_StatusOr_string_value(box)) : "<failed>";
    velkara_StatusOr_string_delete(box);
    return item;
  };
  EXPECT_EQ(read(one), "a");
  EXPECT_EQ(read(two), "b");  // the same reader
  // Cloned after two items were read, yet it still yields "abc" like the early clone: a clone
  // starts its stream from the beginning.
  void* late = velkara_CloneableBaseData_Clone(value);
  for (void* clone : {early, late}) {
    void* reader = velkara_DataStream_string_stream(clone);
    std::string all;
    while (velkara_InputStream_string_HasNext(reader)) all += read(reader);
    EXPECT_EQ(all, "abc");
    velkara_InputStream_string_delete(reader);
    velkara_BaseData_delete(clone);
  }
  // Draining the clones did not move the original reader, which continues at "c".
  EXPECT_EQ(read(one), "c");
  velkara_InputStream_string_delete(one);
  velkara_InputStream_string_delete(two);
  velkara_DataStream_string_delete(value);
}

// Building a stream value from a holder with no stream gives null and one error for each export.
TEST(DataValuesTest, AStreamValueNeedsAStream) {
  TextHolder none;
  std::shared_ptr<InputStream<graphs::TTSOutput>> no_output;
  testing::LogCapture logs;
  EXPECT_EQ(velkara_DataStream_string_new(&none), nullptr);
  EXPECT_EQ(velkara_DataStream_TTSOutput_new(&no_output), nullptr);
  EXPECT_THAT(logs.Messages(google::GLOG_ERROR), SizeIs(2));
}

TEST(DataValuesTest, TtsOutputRecord) {
  void* phonemes = velkara_vector_string_new();
  velkara_vector_string_push_back(phonemes, "h");
  void* times = velkara_vector_float_new();
  // Null text and audio are accepted: audio then reads back as null and text as empty.
  void* record = velkara_TTSOutput_new(nullptr, nullptr, phonemes, times);
  EXPECT_EQ(velkara_TTSOutput_audio(record), nullptr);
  EXPECT_EQ(TakeText(velkara_TTSOutput_text_get(record)), "");
  velkara_vector_float_push_back(times, 0.25f);
  velkara_TTSOutput_timestamps_set(record, times);
  velkara_TTSOutput_timestamps_set(nullptr, times);  // nothing
  EXPECT_EQ(velkara_vector_float_size(velkara_TTSOutput_timestamps_get(record)), 1u);
  EXPECT_EQ(velkara_vector_string_size(velkara_TTSOutput_phonemes_get(record)), 1u);

  void* samples = velkara_vector_float_new();
  void* audio = velkara_Audio_new(samples, 8000);
  void* with_audio = velkara_TTSOutput_new("x", audio, phonemes, times);
  velkara_Audio_delete(audio);  // the record shares it
  // A new Audio holder that shares the record's audio; freeing it at 281 leaves the record usable
  // for its own delete.
  void* view = velkara_TTSOutput_audio(with_audio);
  EXPECT_EQ(velkara_Audio_sample_rate(view), 8000);
  velkara_Audio_delete(view);
  velkara_TTSOutput_delete(with_audio);
  velkara_TTSOutput_delete(record);
  velkara_vector_float_delete(samples);
  velkara_vector_float_delete(times);
  velkara_vector_string_delete(phonemes);
}

// `levels` arrays around a number, as text.
std::string NestedArraysText(int levels) {
  // For example, levels 2 gives "[[1]]".
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

TEST(DataValuesTest, JsonNestedPastTheLimitIsRefusedBeforeItIsParsed) {
  // Past the limit a value would be printed (spans, logs, these exports) and converted recursively
  // once per level; 110,000 levels exhaust a thread's stack.
  const std::string belief_state_export =
      "velkara_GoalAdvancement_new_rcstd_vector_Sl_std_string_Sg__rcstd_vector_Sl_std_string_Sg__"
      "rcstd_vector_Sl_std_string_Sg__rcstd_string";
  void* goals = velkara_vector_string_new();
  struct Case {
    int levels;
    bool made;
  };
  // 256 is the deepest nesting accepted and 257 the first refused. 110000 shows the refusal
  // happens before any recursive parse.
  for (const Case& c : {Case{256, true}, Case{257, false}, Case{110000, false}}) {
    SCOPED_TRACE(c.levels);
    const std::string text = NestedArraysText(c.levels);
    velkara::testing::LogCapture logs;
    void* json = velkara_Json_new_rcstd_string(text.c_str());
    void* goal =
        velkara_GoalAdvancement_new_rcstd_vector_Sl_std_string_Sg__rcstd_vector_Sl_std_string_Sg__rcstd_vector_Sl_std_string_Sg__rcstd_string(
            goals, goals, goals, ("{\"a\": " + NestedArraysText(c.levels - 1) + "}").c_str());
    // Both exports apply the same limit, so they are made or refused together.
    EXPECT_EQ(json != nullptr, c.made);
    EXPECT_EQ(goal != nullptr, c.made);
    if (c.made) {
      EXPECT_EQ(TakeText(velkara_GoalAdvancement_GetBeliefState(goal)),
                "{\"a\":" + NestedArraysText(c.levels - 1) + "}");
      EXPECT_THAT(logs.Messages(google::GLOG_ERROR), ::testing::IsEmpty());
    } else {
      // Each refused export logs exactly one message, prefixed with the export's name.
      EXPECT_THAT(
          logs.Messages(google::GLOG_ERROR),
          ::testing::ElementsAre(
              "velkara_Json_new_rcstd_string: INVALID_ARGUMENT: JSON nests objects and arrays "
              "more than 256 levels deep.",
              belief_state_export +
                  ": INVALID_ARGUMENT: Belief state nests objects and arrays more than 256 levels "
                  "deep."));
    }
    // Runs on null handles too in the refused cases.
    velkara_Json_delete(json);
    velkara_GoalAdvancement_delete(goal);
  }
  velkara_vector_string_delete(goals);
}

TEST(DataValuesTest, ABeliefStateNestedPastTheLimitIsNotPrinted) {
  // Made inside the library, where no host text was checked.
  nlohmann::json deep = 1;
  // Built in a loop inside the library's own types, so no host text or parse depth check is
  // involved.
  for (int i = 0; i < 110000; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  // A heap shared_ptr<BaseData>, the form the exports take as a handle.
  auto holder =
      std::make_unique<std::shared_ptr<graphs::BaseData>>(std::make_shared<graphs::GoalAdvancement>(
          std::vector<std::string>{}, std::vector<std::string>{}, std::vector<std::string>{},
          std::move(deep)));
  velkara::testing::LogCapture logs;
  // The belief state is refused for printing: empty text and one error instead of a recursive
  // print.
  EXPECT_EQ(TakeText(velkara_GoalAdvancement_GetBeliefState(holder.get())), "");
  EXPECT_THAT(logs.Messages(google::GLOG_ERROR),
              ::testing::ElementsAre(HasSubstr(
                  "INVALID_ARGUMENT: Belief state nests objects and arrays more than 256 levels "
                  "deep.")));
}

}  // namespace
}  // namespace velkara::bindings

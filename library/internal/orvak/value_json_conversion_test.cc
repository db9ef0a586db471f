/*
 * Checks the JSON conversions against their documented rules: which numbers become JSON integers,
 * empty containers becoming null, documents round-tripping through a map, containers merging, and
 * what stays written when conversion fails. It also checks where the nesting limit falls. Most
 * checks are tables run under SCOPED_TRACE, so a failure names its case. The nesting check builds
 * values of 256, 257 and 100000 levels on a per-case arena. It expects only the first to convert,
 * both for bare values and inside maps, and in both directions.
 */
#include "library/internal/orvak/value_json_conversion.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "absl/status/status.h"
#include "google/protobuf/arena.h"
#include "gtest/gtest.h"

namespace velkara::library {
namespace {

using ::google::protobuf::Value;
using ::nlohmann::json;

// Wraps a double in a Value whose kind is number.
Value Number(double x) {
  Value value;
  value.set_number_value(x);
  return value;
}

TEST(ValueToJsonTest, NumbersBecomeIntegersOnlyWhenWholeAndInsideInt64) {
  struct Case {
    const char* name;
    double number;
    json expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // These cases mark the edges. -2^63 is the lowest int64 and becomes an integer, 2^63 is one past
  // the highest and stays a float, and the infinities pass the whole-number test but fail the
  // range test.
  const Case kCases[] = {
      {"whole", 42.0, json(int64_t{42})},
      {"fraction", 42.5, json(42.5)},
      {"negative zero", -0.0, json(int64_t{0})},
      {"-2^63 is exact", -9223372036854775808.0, json(std::numeric_limits<int64_t>::min())},
      {"2^63 stays a float", 9223372036854775808.0, json(9223372036854775808.0)},
      {"-2^64 stays a float", -18446744073709551616.0, json(-18446744073709551616.0)},
      {"infinity", inf, json(inf)},
      {"minus infinity", -inf, json(-inf)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<json> converted = ValueToJson(Number(c.number));
    ASSERT_TRUE(converted.ok()) << converted.status();
    // JSON equality compares numbers by value across integer and float types, so 42 would equal
    // 42.0; this type check tells them apart.
    EXPECT_EQ(converted->type(), c.expected.type());
    EXPECT_EQ(*converted, c.expected);
  }
  // NaN is checked apart from the table because NaN never equals itself, so EXPECT_EQ could not
  // match it.
  absl::StatusOr<json> nan = ValueToJson(Number(std::nan("")));
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(nan->is_number_float());
  EXPECT_TRUE(std::isnan(nan->get<double>()));
}

TEST(ValueToJsonTest, EmptyContainersBecomeNull) {
  Value empty_struct;
  empty_struct.mutable_struct_value();
  Value empty_list;
  empty_list.mutable_list_value();
  EXPECT_EQ(ValueToJson(empty_struct).value(), json(nullptr));
  EXPECT_EQ(ValueToJson(empty_list).value(), json(nullptr));
  EXPECT_EQ(MapToJson(ValueMap()).value(), json(nullptr));
  // So an empty JSON object does not come back as one.
  Value value;
  // An empty object yields an empty struct, which converts back to null rather than {}.
  ASSERT_TRUE(ValueFromJson(json::object(), &value).ok());
  EXPECT_EQ(ValueToJson(value).value(), json(nullptr));
}

TEST(ValueToJsonTest, ScalarsAndContainersRoundTrip) {
  // The document holds no empty container, since one would come back as null. 1 and -3 return as
  // integers and 2.5 as a float, so the result equals the input.
  const json document =
      json::parse(R"({"a": [1, 2.5, "s", true, null, {"b": false}], "c": {"d": [[-3]]}, "e": ""})");
  ValueMap map;
  ASSERT_TRUE(MapFromJson(document, &map).ok());
  EXPECT_EQ(MapToJson(map).value(), document);
}

TEST(ValueToJsonTest, NoKindIsRefusedWithoutPartialResult) {
  EXPECT_EQ(ValueToJson(Value()).status(), absl::InvalidArgumentError("Invalid value type: 0"));
  Value list;
  list.mutable_list_value()->add_values()->set_string_value("ok");
  // An unset element in the middle makes the whole list fail, with no JSON for the elements around
  // it.
  list.mutable_list_value()->add_values();  // No kind.
  list.mutable_list_value()->add_values()->set_bool_value(true);
  EXPECT_EQ(ValueToJson(list).status(), absl::InvalidArgumentError("Invalid value type: 0"));
  ValueMap map;
  map["a"].set_number_value(1);
  // operator[] inserts a default Value with no kind, which makes the whole map fail.
  map["b"];
  EXPECT_EQ(MapToJson(map).status(), absl::InvalidArgumentError("Invalid value type: 0"));
}

TEST(ValueFromJsonTest, LargeIntegersLoseTheirLowestDigits) {
  Value value;
  // 2^53 + 1 is the smallest positive integer a double cannot hold, and it rounds to 2^53. The
  // largest uint64 rounds up to 2^64.
  ASSERT_TRUE(ValueFromJson(json(int64_t{9007199254740993}), &value).ok());
  EXPECT_EQ(value.number_value(), 9007199254740992.0);
  ASSERT_TRUE(ValueFromJson(json(uint64_t{18446744073709551615u}), &value).ok());
  EXPECT_EQ(value.number_value(), 18446744073709551616.0);
}

TEST(ValueFromJsonTest, ContainersMergeIntoWhatTheValueHolds) {
  Value list;
  ASSERT_TRUE(ValueFromJson(json::array({1, 2}), &list).ok());
  // The second array appends to the list already held, so [1, 2] then [3] gives [1, 2, 3].
  ASSERT_TRUE(ValueFromJson(json::array({3}), &list).ok());
  EXPECT_EQ(ValueToJson(list).value(), json::array({1, 2, 3}));

  Value object;
  ASSERT_TRUE(ValueFromJson(json{{"a", 1}}, &object).ok());
  // Keys merge into the struct in the same way.
  ASSERT_TRUE(ValueFromJson(json{{"b", 2}}, &object).ok());
  EXPECT_EQ(ValueToJson(object).value(), (json{{"a", 1}, {"b", 2}}));

  // Another kind is replaced.
  ASSERT_TRUE(ValueFromJson(json{{"c", 3}}, &list).ok());
  EXPECT_EQ(ValueToJson(list).value(), (json{{"c", 3}}));
  ASSERT_TRUE(ValueFromJson(json("s"), &object).ok());
  EXPECT_EQ(object.string_value(), "s");
}

TEST(ValueFromJsonTest, BinaryIsRefusedAfterTheEarlierElements) {
  json document = json::array({1, json::binary({0x01}), 3});
  Value value;
  absl::Status status = ValueFromJson(document, &value);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message().substr(0, 20), "Invalid value type: ");
  // The message carries the dump of the refused value.
  EXPECT_NE(status.message().find("bytes"), std::string::npos) << status;
  // The first element was written; nothing after the failing one.
  ASSERT_EQ(value.list_value().values_size(), 2);
  EXPECT_EQ(value.list_value().values(0).number_value(), 1.0);
  json discarded(json::value_t::discarded);
  // A discarded value is refused at the top level as well.
  EXPECT_EQ(ValueFromJson(discarded, &value).code(), absl::StatusCode::kInvalidArgument);
}

TEST(MapFromJsonTest, ItemsAndKeys) {
  struct Case {
    const char* name;
    json document;
    json expected;
  };
  // Null adds nothing, so the map stays empty and converts back to null.
  const Case kCases[] = {
      {"object", json{{"x", 1}, {"y", "z"}}, json{{"x", 1}, {"y", "z"}}},
      {"array", json::array({"a", "b"}), json{{"0", "a"}, {"1", "b"}}},
      {"string", json("x"), json{{"", "x"}}},
      {"number", json(2.5), json{{"", 2.5}}},
      {"boolean", json(false), json{{"", false}}},
      {"null", json(nullptr), json(nullptr)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ValueMap map;
    ASSERT_TRUE(MapFromJson(c.document, &map).ok());
    EXPECT_EQ(MapToJson(map).value(), c.expected);
  }
}

TEST(MapFromJsonTest, ExistingEntriesKeepTheirValues) {
  ValueMap map;
  map["k"].set_string_value("old");
  // "n" is new and gets added, while "k" is already present.
  ASSERT_TRUE(MapFromJson(json{{"k", "new"}, {"n", 1}}, &map).ok());
  EXPECT_EQ(map["k"].string_value(), "old");
  EXPECT_EQ(map["n"].number_value(), 1.0);
}

TEST(MapFromJsonTest, FailureKeepsTheEntriesBeforeIt) {
  ValueMap map;
  json document = {{"a", 1}, {"b", json::binary({})}, {"c", 3}};
  // Unlike an array element in ValueFromJson, the failing "b" is not left behind, because
  // MapFromJson inserts only converted values. Object members iterate in key order, so "c" is
  // never reached.
  EXPECT_EQ(MapFromJson(document, &map).code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.contains("a"));
}

// Nests `levels` lists in `*value` around a string. Deep values live on an arena: a message's
// destructor and copy recurse once per level.
void FillDeep(Value* value, int levels) {
  // Each pass descends into the new list's only element, so `levels` lists enclose the string.
  for (int i = 0; i < levels; ++i) value = value->mutable_list_value()->add_values();
  value->set_string_value("bottom");
}

// Built from the top down: copying a JSON value recurses once per level, moving does not.
json DeepJson(int levels) {
  json root = "bottom";
  json* inner = &root;
  // Each pass replaces the innermost string with a one-element array holding a string, then moves
  // into that element.
  for (int i = 0; i < levels; ++i) {
    *inner = json::array({"bottom"});
    inner = &(*inner)[0];
  }
  return root;
}

TEST(NestingDepthTest, DeepValuesAreRefusedPastTheLimit) {
  const absl::Status too_deep =
      absl::InvalidArgumentError("Value nesting exceeds the maximum depth of 256.");
  struct Case {
    int levels;
    bool ok;
  };
  // 256 sits at the limit and 257 one past it. 100000 shows that refusal comes after a bounded
  // number of recursive calls, not after running down the stack.
  for (const Case& c : {Case{256, true}, Case{257, false}, Case{100000, false}}) {
    SCOPED_TRACE(c.levels);
    // A fresh arena per case frees that case's deep messages when the iteration ends.
    google::protobuf::Arena arena;
    Value* deep = google::protobuf::Arena::CreateMessage<Value>(&arena);
    FillDeep(deep, c.levels);
    absl::StatusOr<json> converted = ValueToJson(*deep);
    if (c.ok) {
      ASSERT_TRUE(converted.ok()) << converted.status();
      EXPECT_EQ(*converted, DeepJson(c.levels));
    } else {
      EXPECT_EQ(converted.status(), too_deep);
    }
    // Inside a map, the map is the first level.
    ValueMap* map =
        google::protobuf::Arena::CreateMessage<google::protobuf::Struct>(&arena)->mutable_fields();
    // The map counts as one level, so levels - 1 lists inside it give the same total as the bare
    // value.
    FillDeep(&(*map)["k"], c.levels - 1);
    EXPECT_EQ(MapToJson(*map).ok(), c.ok);

    const json document = DeepJson(c.levels);
    Value* value = google::protobuf::Arena::CreateMessage<Value>(&arena);
    // Conversion from JSON must refuse at the same level as conversion to JSON.
    EXPECT_EQ(ValueFromJson(document, value).ok(), c.ok);
    json in_map = json::object();
    in_map["k"] = DeepJson(c.levels - 1);
    ValueMap* filled =
        google::protobuf::Arena::CreateMessage<google::protobuf::Struct>(&arena)->mutable_fields();
    absl::Status status = MapFromJson(in_map, filled);
    EXPECT_EQ(status.ok(), c.ok);
    if (!c.ok) {
      // Only the map path's message is compared here; the other paths check only status or
      // success.
      EXPECT_EQ(status, too_deep);
    }
  }
}

}  // namespace
}  // namespace velkara::library

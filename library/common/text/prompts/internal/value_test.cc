/*
 * Tests the value kinds, sharing between copies, calls made through function values, Python-style
 * key equality and hashing, and dict ordering under both lookup modes. Each test builds its values
 * directly and checks observable results, with no fixture or shared state between tests.
 */
#include "library/common/text/prompts/internal/value.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace velkara::library::template_internal {
namespace {

using Kind = Value::Kind;

TEST(ValueTest, KindsOfScalars) {
  struct Case {
    Value value;
    Kind kind;
  };
  // `Value(int64_t{1} << 40)` checks that a wide int within 64 bits stays `kInt` rather than
  // becoming a big int.
  const std::vector<Case> cases = {
      {Value(), Kind::kUndefined},
      {Value::None(), Kind::kNone},
      {Value(true), Kind::kBool},
      {Value(7), Kind::kInt},
      {Value(int64_t{1} << 40), Kind::kInt},
      {Value(0.5), Kind::kFloat},
      {Value("text"), Kind::kString},
      {Value::MakeList(), Kind::kList},
      {Value::MakeTuple(), Kind::kTuple},
      {Value::MakeDict(), Kind::kDict},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.kind(), c.kind);
  // A bool is not a number here, unlike in Python, even though `SameKey` still compares it as one.
  EXPECT_FALSE(Value(false).is_number());
  EXPECT_TRUE(Value(0.5).is_number());
  EXPECT_FALSE(Value::None().is_undefined());
  EXPECT_TRUE(Value::MakeTuple().is_sequence());
  EXPECT_FALSE(Value::MakeTuple().is_list());
}

TEST(ValueTest, CopiesShareListsDictsAndStrings) {
  Value list = Value::MakeList({Value(1)});
  Value alias = list;
  alias.items().push_back(Value("b"));
  EXPECT_EQ(list.items().size(), 2u);
  EXPECT_EQ(list.identity(), alias.identity());
  // A fresh list with equal contents is a different object, so its identity differs.
  EXPECT_NE(list.identity(), Value::MakeList({Value(1)}).identity());

  Value dict = Value::MakeDict();
  Value dict_alias = dict;
  dict_alias.dict().Set(Value("k"), Value(1));
  ASSERT_NE(dict.dict().Find(Value("k")), nullptr);

  Value text("shared");
  Value text_copy = text;
  // A copy shares the string's buffer, so both references have one address, yet strings report no
  // identity.
  EXPECT_EQ(&text.string(), &text_copy.string());
  EXPECT_EQ(text.identity(), nullptr);
}

TEST(ValueTest, FunctionsAreCalledThroughTheirValue) {
  Value f = Value::MakeFunction([](const std::shared_ptr<Context>&, CallArguments& args) {
    return Value(static_cast<int64_t>(args.args.size() + args.kwargs.size()));
  });
  CallArguments args{{Value(1), Value(2)}, {{"x", Value(3)}}};
  // The lambda counts positional plus keyword arguments, 2 + 1 = 3; it never reads its context, so
  // null is acceptable.
  EXPECT_EQ(f.function()(nullptr, args).int_value(), 3);
  // A copy of a function value shares the same callable object.
  EXPECT_EQ(Value(f).identity(), f.identity());
}

TEST(ValueTest, KeysCompareAsPython) {
  struct Case {
    Value a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {Value(1), Value(1.0), true},
      {Value(1), Value(true), true},
      {Value(0.0), Value(false), true},
      {Value(1), Value(1.5), false},
      {Value(1), Value("1"), false},
      {Value::None(), Value::None(), true},
      {Value::None(), Value(), false},
      {Value("a"), Value("a"), true},
      {Value::MakeTuple({Value(1), Value("x")}), Value::MakeTuple({Value(1.0), Value("x")}), true},
      {Value::MakeTuple({Value(1)}), Value::MakeList({Value(1)}), false},
      {Value(int64_t{9007199254740993}), Value(9007199254740992.0), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(SameKey(c.a, c.b), c.same) << "case " << i;
    // Only equal keys need equal hashes; unequal keys may collide.
    if (c.same) {
      EXPECT_EQ(KeyHash(c.a), KeyHash(c.b)) << "case " << i;
    }
  }
  EXPECT_TRUE(IsHashable(Value::MakeTuple({Value(1), Value::None()})));
  // A list nested inside a tuple makes the whole tuple unhashable.
  EXPECT_FALSE(IsHashable(Value::MakeTuple({Value::MakeList()})));
  EXPECT_FALSE(IsHashable(Value::MakeDict()));
}

// Small and large dicts (linear and hashed lookup) keep insertion order through sets and erases.
TEST(ValueTest, DictKeepsInsertionOrder) {
  // A dict of 3 stays within `kLinearLimit` and is searched linearly, while one of 40 goes past it
  // and uses the hashed index.
  for (int size : {3, 40}) {
    Dict dict;
    // Inserting in descending order makes insertion order differ from numeric order, so the test
    // can tell the two apart.
    for (int i = size - 1; i >= 0; --i) dict.Set(Value(i), Value(std::to_string(i)));
    dict.Set(Value(1.0), Value("one"));  // an existing key keeps its place
    ASSERT_EQ(dict.size(), static_cast<size_t>(size)) << size;
    // Key 1 was inserted second to last, and setting 1.0 kept both its position and its int key.
    EXPECT_TRUE(SameKey(dict.entries()[static_cast<size_t>(size) - 2].first, Value(1)));
    EXPECT_EQ(dict.Find(Value(true))->string(), "one");

    // Erasing the first-inserted key shifts every later position, which tests that the index is
    // rebuilt.
    EXPECT_TRUE(dict.Erase(Value(size - 1)));
    EXPECT_FALSE(dict.Erase(Value(size - 1)));
    EXPECT_EQ(dict.Find(Value(size - 1)), nullptr);
    for (int i = 0; i < size - 1; ++i) ASSERT_NE(dict.Find(Value(i)), nullptr) << size << " " << i;
    std::vector<int64_t> order;
    for (const auto& [key, value] : dict) order.push_back(key.int_value());
    std::vector<int64_t> expected;
    for (int i = size - 2; i >= 0; --i) expected.push_back(i);
    EXPECT_EQ(order, expected) << size;
  }
}

TEST(ValueTest, DictFindsStringKeysWithoutAValue) {
  Dict dict;
  // 20 entries exceed the linear limit, so the string-view lookup takes the hashed path; `small`
  // covers the linear one.
  for (int i = 0; i < 20; ++i) dict.AppendUnique(Value("k" + std::to_string(i)), Value(i));
  ASSERT_NE(dict.Find(std::string_view("k13")), nullptr);
  EXPECT_EQ(dict.Find(std::string_view("k13"))->int_value(), 13);
  EXPECT_EQ(dict.Find(std::string_view("k20")), nullptr);
  Dict small;
  small.Set(Value("a"), Value(1));
  EXPECT_EQ(small.Find(std::string_view("a"))->int_value(), 1);
  EXPECT_EQ(small.Find(std::string_view("b")), nullptr);
}

}  // namespace
}  // namespace velkara::library::template_internal

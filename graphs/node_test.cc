/*
 * Tests the typed node's entry through a plain `Node` reference, which turns a list of `BaseData`
 * pointers into the declared argument kinds and rejects a wrong count or kind before the node's
 * own work runs. `FunctionNode` wraps a lambda as that work, so each test gives its own body and
 * records what it received. Every call goes through `const Node&`, so it reaches the base class's
 * conversion path rather than the typed overload. The tests cover plain, `BaseData`, variant and
 * optional arguments, passed-through errors, concurrent calls and the stored execution config.
 */
#include "graphs/node.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "graphs/schema/data_schema.h"
#include "graphs/schema/data_stream.h"
#include "gtest/gtest.h"
#include "tests/support/vector_stream.h"

namespace velkara::graphs {
namespace {

using ::testing::ElementsAre;
using ::testing::IsNull;
using ::testing::NotNull;

// A typed node whose work is a function given at construction.
template <typename Out, typename... In>
class FunctionNode : public TypedNode<Out, In...> {
 public:
  using Function =
      std::function<absl::StatusOr<std::shared_ptr<Out>>(const std::shared_ptr<In>&...)>;

  // `config` is optional; without one, the node's `config()` reports none, as the config test
  // checks.
  FunctionNode(const std::string& id, Function function,
               std::optional<NodeExecutionConfig> config = std::nullopt)
      : TypedNode<Out, In...>(id, std::move(config)), function_(std::move(function)) {}

  using TypedNode<Out, In...>::Process;
  // The `using` declaration above keeps the base's list-taking `Process` visible; declaring this
  // overload alone would hide it.
  absl::StatusOr<std::shared_ptr<Out>> Process(
      const std::shared_ptr<In>&... inputs) const override {
    // Each argument is already converted to its declared kind by the time the function is called.
    return function_(inputs...);
  }

 private:
  // Const and set only at construction, so the threaded test's concurrent calls only read the
  // node.
  const Function function_;
};

using TextVariant = std::variant<Text, DataStream<std::string>>;
using SpeechLikeNode = FunctionNode<Text, TextVariant, std::optional<Text>>;

// Both helpers return `BaseData` pointers, the element type of the list `Node::Process` takes.
std::shared_ptr<BaseData> MakeText(const std::string& text) { return std::make_shared<Text>(text); }
// Holds the object {"a":1}, which the nine-input test sees printed as `{"a":1}`.
std::shared_ptr<BaseData> MakeJson() { return std::make_shared<Json>(nlohmann::json{{"a", 1}}); }

// The extra entry is null, so only a count check made before any per-entry check yields the count
// message.
TEST(TypedNodeTest, TooManyInputsIsRejectedBeforeAnyEntryIsExamined) {
  struct Case {
    std::vector<std::shared_ptr<BaseData>> inputs;
    std::string message;
  };
  bool called = false;
  FunctionNode<Text, Text> text_node("reader", [&](const std::shared_ptr<Text>& text) {
    called = true;
    return absl::StatusOr<std::shared_ptr<Text>>(text);
  });
  SpeechLikeNode speech_node("speaker", [&](const auto&, const auto&) {
    called = true;
    return absl::StatusOr<std::shared_ptr<Text>>(std::make_shared<Text>("x"));
  });
  // Calling through the base reference selects the list-taking `Process`.
  const Node& one = text_node;
  const Node& two = speech_node;
  // Two entries against one declared input: 2 > 1 gives the count error, not the null second
  // entry's type error.
  EXPECT_EQ(one.Process({MakeText("a"), nullptr}).status(),
            absl::InvalidArgumentError("Too many inputs for node: reader. Expected at most 1"));
  EXPECT_EQ(two.Process({MakeText("a"), MakeText("b"), MakeText("c")}).status(),
            absl::InvalidArgumentError("Too many inputs for node: speaker. Expected at most 2"));
  // Neither node's work ran, so rejection came before any conversion handed on arguments.
  EXPECT_FALSE(called);
}

// Each case's name is streamed into the expectation so a failure names its case.
TEST(TypedNodeTest, MissingNullOrMismatchedRequiredInputIsRejected) {
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<BaseData>> inputs;
  };
  // A required first input is absent, null, or of the wrong kind; for the speaker's variant,
  // `Json` matches neither `Text` nor the data stream.
  const Case kCases[] = {
      {"empty", {}},
      {"null", {nullptr}},
      {"json", {MakeJson()}},
  };
  FunctionNode<Text, Text> text_node("reader", [](const std::shared_ptr<Text>& text) {
    return absl::StatusOr<std::shared_ptr<Text>>(text);
  });
  SpeechLikeNode speech_node("speaker", [](const auto&, const auto&) {
    return absl::StatusOr<std::shared_ptr<Text>>(std::make_shared<Text>("x"));
  });
  for (const auto& c : kCases) {
    EXPECT_EQ(static_cast<const Node&>(text_node).Process(c.inputs).status(),
              absl::InvalidArgumentError(
                  "Input type mismatch or missing required input for node: reader"))
        << c.name;
    EXPECT_EQ(static_cast<const Node&>(speech_node).Process(c.inputs).status(),
              absl::InvalidArgumentError(
                  "Input type mismatch or missing required input for node: speaker"))
        << c.name;
  }
  // A wrong kind in the optional position does not hide the failed required one.
  EXPECT_EQ(static_cast<const Node&>(speech_node).Process({MakeJson(), MakeJson()}).status(),
            absl::InvalidArgumentError(
                "Input type mismatch or missing required input for node: speaker"));
}

// For a plain kind the node receives the caller's own pointer, and the result pointer comes back
// unchanged.
TEST(TypedNodeTest, PlainInputIsPassedByIdentityAndResultIsReturnedAsIs) {
  std::shared_ptr<Text> seen;
  auto output = std::make_shared<Text>("out");
  FunctionNode<Text, Text> node("reader", [&](const std::shared_ptr<Text>& text) {
    seen = text;
    return absl::StatusOr<std::shared_ptr<Text>>(output);
  });
  std::shared_ptr<BaseData> input = MakeText("in");
  absl::StatusOr<std::shared_ptr<BaseData>> result =
      static_cast<const Node&>(node).Process({input});
  ASSERT_TRUE(result.ok());
  // Same address: no copy is made for a non-variant, non-optional argument.
  EXPECT_EQ(seen.get(), input.get());
  EXPECT_EQ(result->get(), output.get());
}

// The node's error status comes back with its code and message intact, not wrapped.
TEST(TypedNodeTest, ErrorOfTypedProcessPassesThroughUnchanged) {
  FunctionNode<Text, Text> node("reader", [](const std::shared_ptr<Text>&) {
    return absl::StatusOr<std::shared_ptr<Text>>(absl::UnavailableError("No route."));
  });
  EXPECT_EQ(static_cast<const Node&>(node).Process({MakeText("in")}).status(),
            absl::UnavailableError("No route."));
}

TEST(TypedNodeTest, BaseDataOutputAndDerivedInputKindsMatch) {
  // `BaseData` as a declared kind accepts every value.
  FunctionNode<BaseData, BaseData> node("any", [](const std::shared_ptr<BaseData>& in) {
    return absl::StatusOr<std::shared_ptr<BaseData>>(in);
  });
  std::shared_ptr<BaseData> json = MakeJson();
  // A `BaseData` argument accepts a `Json` value and the same pointer comes back.
  EXPECT_EQ(*static_cast<const Node&>(node).Process({json}), json);
}

// A variant argument is built fresh from the input, so its held alternative is a copy.
TEST(TypedNodeTest, VariantInputHoldsCopyOfFirstMatchingAlternative) {
  std::shared_ptr<TextVariant> seen;
  SpeechLikeNode node("speaker", [&](const std::shared_ptr<TextVariant>& text, const auto&) {
    seen = text;
    return absl::StatusOr<std::shared_ptr<Text>>(std::make_shared<Text>("x"));
  });
  auto text = std::make_shared<Text>("hello");
  ASSERT_TRUE(static_cast<const Node&>(node).Process({text}).ok());
  ASSERT_THAT(seen, NotNull());
  ASSERT_EQ(seen->index(), 0u);
  EXPECT_EQ(std::get<0>(*seen).value(), "hello");
  // The variant holds `Text` by value, so its address differs from the shared input's.
  EXPECT_NE(&std::get<0>(*seen), text.get());

  // The test stream yields "a" then "b".
  auto source = std::make_shared<testing::VectorStream<std::string>>(
      std::vector<absl::StatusOr<std::string>>{"a", "b"});
  auto stream = std::make_shared<DataStream<std::string>>(source);
  ASSERT_TRUE(static_cast<const Node&>(node).Process({stream}).ok());
  ASSERT_EQ(seen->index(), 1u);
  // A data-stream copy replays the items from the start, independently of the original.
  std::shared_ptr<InputStream<std::string>> copy = std::get<1>(*seen).stream();
  // The variant's stream is a separate object from the original's, so reading it leaves the
  // original unread.
  EXPECT_NE(copy.get(), stream->stream().get());
  std::vector<std::string> items;
  while (copy->HasNext()) items.push_back(*copy->Read());
  EXPECT_THAT(items, ElementsAre("a", "b"));
}

// Absent, null and wrong-kind optional entries all reach the node as a null pointer, not as a
// pointer to an empty optional.
TEST(TypedNodeTest, OptionalInputIsNullUnlessItHoldsTheDeclaredKind) {
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<BaseData>> inputs;
    std::optional<std::string> expected;  // Empty: the optional argument is null.
  };
  const Case kCases[] = {
      {"absent", {MakeText("t")}, std::nullopt},
      {"null", {MakeText("t"), nullptr}, std::nullopt},
      {"json", {MakeText("t"), MakeJson()}, std::nullopt},
      {"text", {MakeText("t"), MakeText("voice")}, "voice"},
  };
  for (const auto& c : kCases) {
    bool called = false;
    std::shared_ptr<std::optional<Text>> seen;
    SpeechLikeNode node("speaker",
                        [&](const auto&, const std::shared_ptr<std::optional<Text>>& voice) {
                          called = true;
                          seen = voice;
                          return absl::StatusOr<std::shared_ptr<Text>>(std::make_shared<Text>("x"));
                        });
    // A missing or mismatched optional input never fails the call; the node still runs.
    EXPECT_TRUE(static_cast<const Node&>(node).Process(c.inputs).ok()) << c.name;
    EXPECT_TRUE(called) << c.name;
    if (!c.expected.has_value()) {
      EXPECT_THAT(seen, IsNull()) << c.name;
    } else {
      ASSERT_THAT(seen, NotNull()) << c.name;
      ASSERT_TRUE(seen->has_value()) << c.name;
      EXPECT_EQ((*seen)->value(), *c.expected) << c.name;
      // A present optional holds its own copy of the `Text`, not the input object.
      EXPECT_NE(&**seen, c.inputs[1].get()) << c.name;
    }
  }
}

// Nine inputs in mixed kinds check that each entry goes to the argument in its own position.
TEST(TypedNodeTest, NineInputsInDeclarationOrder) {
  using Node9 = FunctionNode<Text, Json, Text, Text, Text, Text, Text,
                             std::variant<MatchedIntents, Text>, std::optional<Text>, Text>;
  std::string order;
  Node9 node("goals", [&](const auto& json, const auto& t1, const auto& t2, const auto& t3,
                          const auto& t4, const auto& t5, const auto& intents, const auto& maybe,
                          const auto& last) {
    // Traced: `{"a":1}` from the json, "12345" from the texts, "0" because `MatchedIntents` is the
    // variant's first alternative, "-" for the null optional, "9" last.
    order = json->value().dump() + t1->value() + t2->value() + t3->value() + t4->value() +
            t5->value() + std::to_string(intents->index()) + (maybe ? "+" : "-") + last->value();
    return absl::StatusOr<std::shared_ptr<Text>>(std::make_shared<Text>(order));
  });
  std::vector<std::shared_ptr<BaseData>> inputs = {
      MakeJson(),
      MakeText("1"),
      MakeText("2"),
      MakeText("3"),
      MakeText("4"),
      MakeText("5"),
      std::make_shared<MatchedIntents>(std::vector<IntentMatch>{}),
      nullptr,
      MakeText("9")};
  ASSERT_TRUE(static_cast<const Node&>(node).Process(inputs).ok());
  EXPECT_EQ(order, R"({"a":1})"
                   "123450-9");
}

// Eight threads run 100 calls each on one node at the same time.
TEST(TypedNodeTest, SameNodeRunsOnSeveralThreadsAtOnce) {
  FunctionNode<Text, Text> node("upper", [](const std::shared_ptr<Text>& text) {
    return absl::StatusOr<std::shared_ptr<Text>>(std::make_shared<Text>(text->value() + "!"));
  });
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i) {
    // Each thread writes only its own slot of `results`, so the threads share no written element.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 100; ++j) {
        auto result = static_cast<const Node&>(node).Process({MakeText(std::to_string(i))});
        // `Text::ToString` returns the value unchanged, so the expected slot is the digit plus
        // "!".
        results[i] = (*result)->ToString();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], std::to_string(i) + "!");
}

// `config()` is either empty or a reference to the record stored in the node.
TEST(NodeTest, ConfigIsEmptyOrAReferenceToAnEqualRecord) {
  auto work = [](const std::shared_ptr<Text>& t) {
    return absl::StatusOr<std::shared_ptr<Text>>(t);
  };
  FunctionNode<Text, Text> plain("plain", work);
  EXPECT_FALSE(plain.config().has_value());

  auto fallback = std::make_shared<Text>("sorry");
  NodeExecutionConfig config{
      .report_to_client = true,
      .error_config = NodeErrorConfig{.max_retries = 2,
                                      .retryable_status_codes = {absl::StatusCode::kUnavailable},
                                      .fallback_data = fallback}};
  FunctionNode<Text, Text> configured("configured", work, config);
  ASSERT_TRUE(configured.config().has_value());
  const NodeExecutionConfig& stored = configured.config()->get();
  EXPECT_TRUE(stored.report_to_client);
  ASSERT_TRUE(stored.error_config.has_value());
  EXPECT_EQ(stored.error_config->max_retries, 2);
  EXPECT_THAT(stored.error_config->retryable_status_codes,
              ElementsAre(absl::StatusCode::kUnavailable));
  // The stored record shares the fallback object with the caller's config rather than holding a
  // copy of it.
  EXPECT_EQ(stored.error_config->fallback_data->get(), fallback.get());
  // Two calls give the same address, so the reference stays valid for the node's lifetime.
  EXPECT_EQ(&configured.config()->get(), &stored);
}

TEST(NodeTest, DefaultsAndCopiesOfErrorConfigShareTheFallback) {
  // A value-initialised config reports nothing to the client and has no error config.
  NodeExecutionConfig defaults{};
  EXPECT_FALSE(defaults.report_to_client);
  EXPECT_FALSE(defaults.error_config.has_value());

  NodeErrorConfig original{.max_retries = -1,
                           .retryable_status_codes = {absl::StatusCode::kInternal},
                           .fallback_data = MakeText("fallback")};
  // Copying keeps every field, including the `max_retries` value as given.
  NodeErrorConfig copy = original;
  EXPECT_EQ(copy.max_retries, -1);
  EXPECT_EQ(copy.retryable_status_codes, original.retryable_status_codes);
  // The copy and the original point to one fallback value.
  EXPECT_EQ(copy.fallback_data->get(), original.fallback_data->get());
}

}  // namespace
}  // namespace velkara::graphs

// The safety checker node on the factory's checker over a weights file the test writes and the
// remote embedder on a loopback embedding service, which answers (1, 0) for every text: violence
// scores exactly 0.5 (default threshold 0.4) and politics nearly 0 (default threshold 0.5).
#include "graphs/builtin/nodes/safety_checker_node.h"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "graphs/builtin/nodes/primitive_services_for_testing.h"
#include "gtest/gtest.h"
#include "library/common/logging.h"
#include "library/primitives/safety_checker/safety_checker_factory.h"
#include "tests/support/log_capture.h"

namespace velkara::graphs {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test builds a real checker over the base fixture's loopback embedder; `Node` wraps a
// checker in a node, and `Check` sends one text through the generic `Process`, the same way a
// graph hands in its inputs.
class SafetyCheckerNodeTest : public velkara::testing::PrimitiveServicesTest {
 protected:
  std::shared_ptr<const SafetyCheckerInterface> Checker() {
    // Every call rewrites the same file, so all checkers built in one test are made from the same
    // weights.
    const std::string path = ::testing::TempDir() + "/safety_checker_node_weights.json";
    // The thresholds written here, 0.4 for violence and 0.5 for politics, are the defaults used
    // when a node has no configuration. Worked case: violence scores 0.5, which reaches 0.4, so
    // the default verdict is unsafe.
    std::ofstream(path) << R"({"embedding_dim": 2, "classes": {
        "violence": {"intercept": 0, "thresholds": {"unsafe": 0.4}, "weights": {"1": 1}},
        "politics": {"intercept": 20, "thresholds": {"unsafe": 0.5}, "weights": {"1": 1}}}})";
    absl::StatusOr<std::unique_ptr<SafetyCheckerInterface>> checker =
        SafetyCheckerFactory().CreateSafetyChecker(Embedder(), {path});
    // `EXPECT` rather than `ASSERT`, because gtest's `ASSERT` macros can only be used in functions
    // returning void; on failure the caller gets null instead.
    EXPECT_TRUE(checker.ok()) << checker.status();
    return checker.ok() ? std::shared_ptr<const SafetyCheckerInterface>(*std::move(checker))
                        : nullptr;
  }

  // Only `safety_config` is set; `report_to_client` and `error_config` keep their defaults.
  static std::shared_ptr<SafetyCheckerNode> Node(
      std::shared_ptr<const SafetyCheckerInterface> checker, std::optional<SafetyConfig> config) {
    SafetyCheckerNodeExecutionConfig execution;
    execution.safety_config = std::move(config);
    return SafetyCheckerNode::Create("safety", std::move(checker), execution);
  }

  // Returns null when `Process` fails or its result is not a `SafetyResult`, so callers check for
  // null before reading it.
  static std::shared_ptr<SafetyResult> Check(const graphs::Node& node, const std::string& text) {
    absl::StatusOr<std::shared_ptr<BaseData>> result = node.Process({std::make_shared<Text>(text)});
    EXPECT_TRUE(result.ok()) << result.status();
    return result.ok() ? std::dynamic_pointer_cast<SafetyResult>(*result) : nullptr;
  }
};

// Each case gets a fresh node with its own configuration, and that node is called twice, which
// shows the configuration is reused on every call and not used up by the first.
TEST_F(SafetyCheckerNodeTest, TheVerdictFollowsTheConfigurationOnEveryCall) {
  struct Case {
    std::string name;
    std::optional<SafetyConfig> config;
    bool is_safe;
  };
  // "violence above its score": a threshold of 0.6 is above violence's 0.5, and politics is not
  // listed, so the text is safe. "politics low": politics' near-zero score still reaches a
  // threshold of 0. "empty list": the checker answers safe.
  const Case kCases[] = {
      // Every topic at its default threshold: violence reaches 0.4.
      {"none", std::nullopt, false},
      {"violence above its score", SafetyConfig{{{TopicName::kViolence, 0.6f}}}, true},
      {"politics low", SafetyConfig{{{TopicName::kPolitics, 0.0f}}}, false},
      {"empty list", SafetyConfig{}, true},
  };
  std::shared_ptr<const SafetyCheckerInterface> checker = Checker();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<SafetyCheckerNode> node = Node(checker, c.config);
    for (int call = 0; call < 2; ++call) {
      std::shared_ptr<SafetyResult> result = Check(*node, "Let us fight!");
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(result->is_safe(), c.is_safe);
      // The text comes back unchanged, and only the text and the verdict.
      EXPECT_EQ(result->text(), "Let us fight!");
      // Comparing against a freshly built `SafetyResult` with the same text and verdict shows that
      // its string form holds nothing else.
      EXPECT_EQ(result->ToString(), SafetyResult("Let us fight!", c.is_safe).ToString());
    }
  }
}

// Expected lines: with violence at 0.4 and politics at 0.5, only violence (score 0.5) is detected,
// hence "1 detected topics". Level 2 adds the topic count of the configuration, the line before
// the checker call and one line for each detected topic.
TEST_F(SafetyCheckerNodeTest, LogsItsLinesAtLevelsOneAndTwo) {
  // The global verbosity is restored before the checks, so later tests run at the level they
  // started with.
  const int saved = FLAGS_v;
  std::vector<std::vector<std::string>> lines;
  for (int level : {1, 2}) {
    FLAGS_v = level;
    // A new capture and a new node for each level, so each run records its own creation lines as
    // well as its processing lines.
    velkara::testing::LogCapture logs;
    std::shared_ptr<SafetyCheckerNode> node =
        Node(Checker(), SafetyConfig{{{TopicName::kViolence, 0.4f}, {TopicName::kPolitics, 0.5f}}});
    Check(*node, "Let us fight!");
    lines.emplace_back();
    for (const std::string& message : logs.Messages(google::GLOG_INFO)) {
      // Prefix test: `rfind` from position 0 only matches at the start. This keeps the node's own
      // lines and drops those of the checker and the embedder.
      if (message.rfind("SafetyCheckerNode", 0) == 0) lines.back().push_back(message);
    }
  }
  FLAGS_v = saved;
  EXPECT_THAT(
      lines[0],
      ElementsAre("SafetyCheckerNode::Create: Creating node with ID: safety",
                  "SafetyCheckerNode: Initialized node with ID: safety, has safety config: yes",
                  "SafetyCheckerNode::Process: Processing text with length 13 chars",
                  "SafetyCheckerNode::Process: Safety check result: UNSAFE with 1 detected "
                  "topics"));
  EXPECT_THAT(
      lines[1],
      ElementsAre("SafetyCheckerNode::Create: Creating node with ID: safety",
                  "SafetyCheckerNode: Initialized node with ID: safety, has safety config: yes",
                  "SafetyCheckerNode: Config has 2 forbidden topics",
                  "SafetyCheckerNode::Process: Processing text with length 13 chars",
                  "SafetyCheckerNode::Process: Calling safety checker",
                  "SafetyCheckerNode::Process: Safety check result: UNSAFE with 1 detected "
                  "topics",
                  "SafetyCheckerNode::Process: Detected topic 7 with confidence 0.5"));
}

TEST_F(SafetyCheckerNodeTest, TheCheckersFailureIsTheResultVerbatim) {
  std::shared_ptr<const SafetyCheckerInterface> checker = Checker();
  // The embedding service is made to fail only after the checker is built, so creating the checker
  // still succeeds.
  FailEmbeddings(grpc::Status(grpc::StatusCode::UNAVAILABLE, "embedding service down"));
  const std::string text = "Let us fight!";
  // The checker's own status for the same text is what the node must return unchanged, not wrapped
  // in another error.
  const absl::Status direct = checker->CheckSafety(CheckSafetyInput{text}, std::nullopt).status();
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(Node(checker, std::nullopt)->Process({std::make_shared<Text>(text)}).status(), direct);
  // An empty text goes to the checker like any other, which refuses it.
  EXPECT_EQ(Node(checker, std::nullopt)->Process({std::make_shared<Text>("")}).status(),
            absl::InvalidArgumentError("Input text cannot be empty"));
  // A null typed input is refused by the node itself before the checker is called.
  EXPECT_EQ(Node(checker, std::nullopt)->Process(std::shared_ptr<Text>()).status(),
            absl::InvalidArgumentError("Null input for node: safety"));
}

TEST(SafetyCheckerNodeDeathTest, ANullCheckerStopsTheProcess) {
  // The threadsafe style runs the dying statement in a freshly started copy of the test binary,
  // not in a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(SafetyCheckerNode::Create("safety", nullptr, SafetyCheckerNodeExecutionConfig{}),
               "safety_checker");
}

}  // namespace
}  // namespace velkara::graphs

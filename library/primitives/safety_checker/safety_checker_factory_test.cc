// Loading the weights file, and the factory over it.

#include "library/primitives/safety_checker/safety_checker_factory.h"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/fakes/deterministic_embedder.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::velkara::testing::DeterministicEmbedder;

// The `ofstream` is a temporary, so the file is flushed and closed at the end of this statement,
// before the path is returned.
std::string WriteFile(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// A file of one class `key` with the given members and `embedding_dim`.
std::string OneClass(const std::string& dim, const std::string& key = "violence",
                     const std::string& weights = R"({"0": 0.5})",
                     const std::string& intercept = "-1") {
  // `OneClass("3")` yields {"embedding_dim": 3, "classes": {"violence": {"intercept": -1,
  // "thresholds": {"unsafe": 0.7}, "weights": {"0": 0.5}}}}.
  return R"({"embedding_dim": )" + dim + R"(, "classes": {")" + key + R"(": {"intercept": )" +
         intercept + R"(, "thresholds": {"unsafe": 0.7}, "weights": )" + weights + "}}}";
}

// The sparse {"0": 0.5} is expanded to three entries, and the two indices it does not name hold 0.
TEST(LoadTopicModelsTest, ReadsOneClassIntoADenseVector) {
  auto models = LoadTopicModels(WriteFile("one.json", OneClass("3")));
  ASSERT_TRUE(models.ok()) << models.status();
  ASSERT_EQ(models->size(), 1u);
  const TopicClassifierModel& model = models->at(TopicName::kViolence);
  EXPECT_THAT(model.weights, ElementsAre(0.5f, 0.0f, 0.0f));
  EXPECT_FLOAT_EQ(model.intercept, -1.0f);
  EXPECT_FLOAT_EQ(model.default_threshold, 0.7f);
}

// Each case breaks one field of an otherwise valid file, so the expected message shows which check
// caught it.
TEST(LoadTopicModelsTest, EachBrokenFileGivesItsMessage) {
  struct Case {
    std::string name;
    std::string text;
    absl::StatusCode code;
    std::string message;
  };
  const std::string dim_missing = "Missing required root-level embedding_dim in model weights file";
  const std::vector<Case> cases = {
      {"not_json", "{", absl::StatusCode::kInvalidArgument, "Failed to parse JSON file: "},
      {"root_array", "[1]", absl::StatusCode::kInvalidArgument, dim_missing},
      {"dim_true", OneClass("true"), absl::StatusCode::kInvalidArgument, dim_missing},
      {"dim_string", OneClass("\"3\""), absl::StatusCode::kInvalidArgument, dim_missing},
      {"dim_zero", OneClass("0"), absl::StatusCode::kInvalidArgument,
       "embedding_dim must be positive"},
      {"dim_fraction", OneClass("0.9"), absl::StatusCode::kInvalidArgument,
       "embedding_dim must be positive"},
      {"dim_negative", OneClass("-4"), absl::StatusCode::kInvalidArgument,
       "embedding_dim must be positive"},
      // Outside the 32-bit range: never wrapped (2^32 + 3 is not 3) nor allocated.
      {"dim_2_31", OneClass("2147483648"), absl::StatusCode::kInvalidArgument,
       "embedding_dim is too large"},
      {"dim_2_32_3", OneClass("4294967299"), absl::StatusCode::kInvalidArgument,
       "embedding_dim is too large"},
      {"dim_2e9", OneClass("2e9"), absl::StatusCode::kInvalidArgument,
       "embedding_dim is too large"},
      {"dim_huge_float", OneClass("1e300"), absl::StatusCode::kInvalidArgument,
       "embedding_dim is too large"},
      {"dim_too_large", OneClass("1048577"), absl::StatusCode::kInvalidArgument,
       "embedding_dim is too large"},
      {"no_classes", R"({"embedding_dim": 3})", absl::StatusCode::kNotFound,
       "No valid topic models found in the JSON file"},
      {"empty_classes", R"({"embedding_dim": 3, "classes": {}})", absl::StatusCode::kNotFound,
       "No valid topic models found in the JSON file"},
      {"unknown_class", OneClass("3", "weather"), absl::StatusCode::kNotFound,
       "No valid topic models found in the JSON file"},
      {"class_not_object", R"({"embedding_dim": 3, "classes": {"violence": 1}})",
       absl::StatusCode::kInvalidArgument, "Missing intercept for topic: violence"},
      {"intercept_string", OneClass("3", "violence", R"({"0": 1})", "\"abc\""),
       absl::StatusCode::kInvalidArgument, "Intercept is not a number for topic: violence"},
      {"no_thresholds",
       R"({"embedding_dim": 3, "classes": {"violence": {"intercept": 0, "weights": {"0": 1}}}})",
       absl::StatusCode::kInvalidArgument, "Missing thresholds section for topic: violence"},
      {"unsafe_string",
       R"({"embedding_dim": 3, "classes": {"violence": {"intercept": 0,
           "thresholds": {"unsafe": "0.5"}, "weights": {"0": 1}}}})",
       absl::StatusCode::kInvalidArgument, "Missing 'unsafe' threshold for topic: violence"},
      {"no_weights",
       R"({"embedding_dim": 3, "classes": {"violence": {"intercept": 0,
           "thresholds": {"unsafe": 0.5}}}})",
       absl::StatusCode::kInvalidArgument, "Missing weights for topic: violence"},
      {"empty_weights", OneClass("3", "violence", "{}"), absl::StatusCode::kInvalidArgument,
       "Empty weights for topic: violence"},
      {"weight_string", OneClass("3", "violence", R"({"0": "abc"})"),
       absl::StatusCode::kInvalidArgument, "Weight '0' is not a number for topic: violence"},
      {"index_text", OneClass("3", "violence", R"({"x1": 1})"), absl::StatusCode::kInvalidArgument,
       "Invalid weight index 'x1' for topic: violence"},
      {"index_negative", OneClass("3", "violence", R"({"-1": 1})"),
       absl::StatusCode::kInvalidArgument, "Negative weight index -1 for topic: violence"},
      {"index_too_large", OneClass("3", "violence", R"({"3": 1})"),
       absl::StatusCode::kInvalidArgument,
       "Weight index 3 exceeds embedding_dim 3 for topic: violence"},
      {"all_zero", OneClass("3", "violence", R"({"0": 0, "1": false})"),
       absl::StatusCode::kInvalidArgument, "All weights are zero for topic: violence"},
      // Two broken classes: the lower topic (politics 0, before violence 7) is reported.
      {"two_broken", R"({"embedding_dim": 3, "classes": {"violence": {}, "politics": {}}})",
       absl::StatusCode::kInvalidArgument, "Missing intercept for topic: politics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto models = LoadTopicModels(WriteFile(c.name + ".json", c.text));
    ASSERT_FALSE(models.ok());
    EXPECT_EQ(models.status().code(), c.code);
    // A prefix match lets the parse case ignore the JSON library's text after the colon.
    EXPECT_THAT(std::string(models.status().message()), ::testing::StartsWith(c.message));
  }
  // A path that does not exist is NotFound, not InvalidArgument.
  auto missing = LoadTopicModels(::testing::TempDir() + "/absent.json");
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(missing.status().message(), HasSubstr("Could not open model weights file: "));
}

// Each file here loads, and the weights vector shows how the loader read it.
TEST(LoadTopicModelsTest, AcceptedVariants) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<float> weights;
  };
  // In "unknown_class_beside", the empty "weather" class is never read, the `true` intercept loads
  // as 1, and the extra threshold key "x" is ignored.
  const std::vector<Case> cases = {
      {"dim_fraction", OneClass("2.9"), {0.5f, 0.0f}},
      // Both names pass; "5" sorts after "05" and wins.
      {"two_names", OneClass("6", "violence", R"({"05": 1, "5": 2})"), {0, 0, 0, 0, 0, 2}},
      {"spaced_and_signed", OneClass("3", "violence", R"({" +1 ": 1})"), {0, 1, 0}},
      {"boolean_weight", OneClass("2", "violence", R"({"1": true})"), {0, 1}},
      {"trailing_text", OneClass("2") + " this is not read {", {0.5f, 0.0f}},
      {"unknown_class_beside",
       R"({"embedding_dim": 2, "classes": {"weather": {},
        "violence": {"intercept": true, "thresholds": {"unsafe": 1, "x": 2},
                     "weights": {"0": 0.5}}}})",
       {0.5f, 0.0f}},
  };
  // Every case must yield just the violence model, since "weather" maps to no topic.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto models = LoadTopicModels(WriteFile(c.name + "_ok.json", c.text));
    ASSERT_TRUE(models.ok()) << models.status();
    ASSERT_EQ(models->size(), 1u);
    EXPECT_EQ(models->at(TopicName::kViolence).weights, c.weights);
  }
}

// Argument checks come first, then loading; a file error is returned exactly as the loader gave
// it.
TEST(SafetyCheckerFactoryTest, ChecksItsArgumentsAndLoadsTheFile) {
  SafetyCheckerFactory factory;
  auto embedder = std::make_shared<DeterministicEmbedder>(3);
  const std::string path = WriteFile("factory.json", OneClass("3"));

  auto no_embedder = factory.CreateSafetyChecker(nullptr, {path});
  EXPECT_EQ(no_embedder.status(),
            absl::InvalidArgumentError("TextEmbedder is required for SafetyChecker creation!"));
  auto no_path = factory.CreateSafetyChecker(embedder, {});
  EXPECT_EQ(no_path.status(), absl::InvalidArgumentError("Model weights path must be specified in "
                                                         "SafetyCheckerCreationConfig!"));
  // Dimension 0 fails in the loader, and its status comes back through the factory unchanged.
  auto bad_file = factory.CreateSafetyChecker(embedder, {WriteFile("bad.json", OneClass("0"))});
  EXPECT_EQ(bad_file.status(), absl::InvalidArgumentError("embedding_dim must be positive"));

  auto checker = factory.CreateSafetyChecker(embedder, {path});
  ASSERT_TRUE(checker.ok()) << checker.status();
  // Traced: raw = -1 + 0.5·(-10) = -6, and the confidence 1 − sigmoid(-6) ≈ 0.9975 clears the
  // file's "unsafe" threshold of 0.7.
  embedder->Set("hit", {-10, 0, 0});
  const std::string text = "hit";
  auto response = (*checker)->CheckSafety(CheckSafetyInput{text}, std::nullopt);
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_FALSE(response->is_safe);
  ASSERT_EQ(response->detected_topics.size(), 1u);
  EXPECT_EQ(response->detected_topics[0].topic_name, TopicName::kViolence);
}

// Pins the size of the topic-to-key table and one integer value, so adding or renumbering a topic
// shows up here.
TEST(TopicNameMappingTest, TenTopicsWithTheirKeys) {
  const auto& map = GetTopicNameToJsonKeyMap();
  EXPECT_EQ(map.size(), 10u);
  EXPECT_EQ(map.at(TopicName::kSelfHarm), "selfharm");
  EXPECT_EQ(map.at(TopicName::kProfanity), "profanity");
  EXPECT_EQ(static_cast<int>(TopicName::kProfanity), 9);
}

}  // namespace
}  // namespace velkara::library

// Scoring a text's embedding against topic classifiers, with exact scores from given vectors.

#include "library/primitives/safety_checker/local/local_safety_checker.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/fakes/deterministic_embedder.h"

namespace velkara::library {
namespace {

using ::velkara::testing::DeterministicEmbedder;
using Models = absl::flat_hash_map<TopicName, TopicClassifierModel>;

// Each test gets a fresh embedder and builds its checkers over it, so vectors set or failures
// injected in one test never reach another.
class LocalSafetyCheckerTest : public ::testing::Test {
 protected:
  // Violence: score 0.2689 on "one" (raw 1); alcohol: exactly 0.5 on "one" (orthogonal).
  Models TwoModels() {
    Models models;
    // Traced for "one": raw = -1 + 2·1 = 1, and the confidence is 1 − sigmoid(1) ≈ 0.2689, which
    // clears the default threshold of 0.2.
    models[TopicName::kViolence] = {-1.0f, {2, 0, 0}, 0.2f};
    // The weights are orthogonal to "one", so the raw score is 0 and the confidence is 0.5, below
    // the default of 0.9.
    models[TopicName::kAlcohol] = {0.0f, {0, 1, 0}, 0.9f};
    return models;
  }

  std::unique_ptr<LocalSafetyChecker> Checker(Models models) {
    auto checker = LocalSafetyChecker::Create(embedder_, std::move(models));
    EXPECT_TRUE(checker.ok()) << checker.status();
    // On failure the EXPECT records the status and null is returned.
    return checker.ok() ? *std::move(checker) : nullptr;
  }

  absl::StatusOr<CheckSafetyResponse> Check(const LocalSafetyChecker& checker,
                                            const std::string& text,
                                            std::optional<SafetyConfig> config) {
    if (!config.has_value()) return checker.CheckSafety(CheckSafetyInput{text}, std::nullopt);
    // `config` lives until this call returns, so the reference passed stays valid for the whole
    // check.
    return checker.CheckSafety(CheckSafetyInput{text}, std::cref(*config));
  }

  // Each vector here serves a test below: "short", "long" and "empty" for the failure cases, and
  // "nan" for a score that no threshold detects.
  std::shared_ptr<DeterministicEmbedder> embedder_ = [] {
    auto embedder = std::make_shared<DeterministicEmbedder>(3);
    embedder->Set("one", {1, 0, 0});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    embedder->Set("nan", {nan, 0, 0});
    embedder->Set("short", {1, 0});
    embedder->Set("long", {1, 0, 0, 0});
    embedder->Set("empty", {});
    return embedder;
  }();
};

TEST_F(LocalSafetyCheckerTest, ScoresAgainstThresholds) {
  auto checker = Checker(TwoModels());
  struct Case {
    std::string name;
    std::string text;
    std::vector<TopicThreshold> forbidden;
    std::vector<TopicName> detected;
  };
  // Detection needs score >= threshold, so 0.5 is detected at 0.5 but 0.2689 is not detected at
  // 0.27.
  const std::vector<Case> cases = {
      {"exactly 0.5 is detected at 0.5",
       "one",
       {{TopicName::kAlcohol, 0.5f}},
       {TopicName::kAlcohol}},
      {"not at 0.51", "one", {{TopicName::kAlcohol, 0.51f}}, {}},
      {"0.2689 at 0.268", "one", {{TopicName::kViolence, 0.268f}}, {TopicName::kViolence}},
      {"0.2689 not at 0.27", "one", {{TopicName::kViolence, 0.27f}}, {}},
      {"threshold 0 always detects", "one", {{TopicName::kViolence, 0.0f}}, {TopicName::kViolence}},
      {"a NaN score is never detected", "nan", {{TopicName::kViolence, 0.0f}}, {}},
      {"a topic without a model is skipped", "one", {{TopicName::kPolitics, 0.0f}}, {}},
      {"list order, twice listed twice",
       "one",
       {{TopicName::kAlcohol, 0.0f}, {TopicName::kViolence, 0.0f}, {TopicName::kAlcohol, 0.0f}},
       {TopicName::kAlcohol, TopicName::kViolence, TopicName::kAlcohol}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = Check(*checker, c.text, SafetyConfig{c.forbidden});
    ASSERT_TRUE(response.ok()) << response.status();
    // `is_safe` must match exactly whether there were no detections.
    EXPECT_EQ(response->is_safe, c.detected.empty());
    std::vector<TopicName> detected;
    // Only two topics have models, so each detected confidence must be one of the two fixed
    // scores.
    for (const DetectedTopic& topic : response->detected_topics) {
      detected.push_back(topic.topic_name);
      EXPECT_NEAR(topic.confidence, topic.topic_name == TopicName::kAlcohol ? 0.5f : 0.2689f, 1e-4);
    }
    EXPECT_EQ(detected, c.detected);
  }
}

TEST_F(LocalSafetyCheckerTest, WithoutConfigEveryModelUsesItsDefaultThreshold) {
  auto checker = Checker(TwoModels());
  // Violence 0.2689 >= 0.2: detected; alcohol 0.5 < 0.9: not.
  auto response = Check(*checker, "one", std::nullopt);
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_FALSE(response->is_safe);
  ASSERT_EQ(response->detected_topics.size(), 1u);
  EXPECT_EQ(response->detected_topics[0].topic_name, TopicName::kViolence);
  EXPECT_NEAR(response->detected_topics[0].confidence, 1.0f - 1.0f / (1.0f + std::exp(-1.0f)),
              1e-6);
  // An override that lists only alcohol scores violence not at all.
  auto listed = Check(*checker, "one", SafetyConfig{{{TopicName::kAlcohol, 0.6f}}});
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->is_safe);
}

TEST_F(LocalSafetyCheckerTest, EmptyForbiddenListIsSafeButStillEmbeds) {
  auto checker = Checker(TwoModels());
  // Counting embedder calls shows that the text is embedded even though no topic will be scored.
  const int before = embedder_->calls();
  auto response = Check(*checker, "one", SafetyConfig{});
  ASSERT_TRUE(response.ok());
  EXPECT_TRUE(response->is_safe);
  EXPECT_EQ(embedder_->calls(), before + 1);
  // With the embedder failing, the empty list returns its status unchanged, so embedding happens
  // before the list is consulted.
  embedder_->FailWith(absl::UnavailableError("down"));
  EXPECT_EQ(Check(*checker, "one", SafetyConfig{}).status(), absl::UnavailableError("down"));
}

TEST_F(LocalSafetyCheckerTest, Failures) {
  auto checker = Checker(TwoModels());
  const int before = embedder_->calls();
  EXPECT_EQ(Check(*checker, "", std::nullopt).status(),
            absl::InvalidArgumentError("Input text cannot be empty"));
  // An empty text is refused before the embedder is called at all.
  EXPECT_EQ(embedder_->calls(), before);
  // Vectors one shorter and one longer than the models' length of 3 are both refused the same way.
  for (const std::string text : {"short", "long"}) {
    EXPECT_EQ(Check(*checker, text, std::nullopt).status(),
              absl::InvalidArgumentError("Embedding dimension mismatch"))
        << text;
  }
  // A zero-length vector gets its own internal error rather than the mismatch error.
  EXPECT_EQ(Check(*checker, "empty", std::nullopt).status(),
            absl::InternalError("Embedder returned an empty embedding vector"));
}

TEST_F(LocalSafetyCheckerTest, CreateRefusesNullEmbedderAndUnequalLengths) {
  EXPECT_EQ(LocalSafetyChecker::Create(nullptr, TwoModels()).status(),
            absl::InvalidArgumentError("TextEmbedder is required for SafetyChecker!"));
  // A longer model anywhere in the map would be read past the embedding's end.
  for (TopicName longer : {TopicName::kViolence, TopicName::kAlcohol}) {
    Models models = TwoModels();
    models[longer].weights.push_back(1.0f);
    EXPECT_EQ(LocalSafetyChecker::Create(embedder_, std::move(models)).status().code(),
              absl::StatusCode::kInvalidArgument);
  }
  // With no models there is no length to compare, so even the four-long vector of "long" passes
  // and is safe.
  auto no_models = Checker({});
  auto response = Check(*no_models, "long", std::nullopt);
  ASSERT_TRUE(response.ok());
  EXPECT_TRUE(response->is_safe);
}

TEST_F(LocalSafetyCheckerTest, ConcurrentChecksAgree) {
  auto checker = Checker(TwoModels());
  std::vector<std::thread> threads;
  // Each thread counts into its own slot, so the counters are written without locking.
  std::vector<int> detected(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto response = Check(*checker, "one", std::nullopt);
        // A run counts only when it succeeds with exactly one detection, as in the single-threaded
        // case.
        if (response.ok() && response->detected_topics.size() == 1) ++detected[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int count : detected) EXPECT_EQ(count, 50);
}

}  // namespace
}  // namespace velkara::library

// The three stages of intent matching, with exact cosine scores from given vectors and an LLM that
// answers from a script.

#include "library/primitives/intents/local/local_intent_matcher.h"

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/fakes/deterministic_embedder.h"
#include "tests/fakes/scripted_llm.h"
#include "tests/support/log_capture.h"

namespace velkara {

// Scores are compared within 1e-5 because cosines built from `Cos` are float results, not exact
// values.
bool operator==(const IntentMatch& a, const IntentMatch& b) {
  return a.intent_name == b.intent_name && std::fabs(a.score - b.score) < 1e-5f;
}
// Gives gtest a readable form for failed expectations on matches.
void PrintTo(const IntentMatch& m, std::ostream* os) {
  *os << "{" << m.intent_name << ", " << m.score << "}";
}

namespace library {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::velkara::testing::DeterministicEmbedder;
using ::velkara::testing::LogCapture;
using ::velkara::testing::ScriptedLLM;

// Shows what the LLM was offered: "query|ids|id:name:phrases;...".
constexpr char kTemplate[] =
    "{{ query }}|{% for i in intent_ids %}{{ i }},{% endfor %}|"
    "{% for x in intents %}{{ x.id }}:{{ x.name }}:{{ x.phrases|join(' ') }};{% endfor %}";

// Wraps stream pieces into a scripted answer. A piece may be an error, which fails the stream
// part-way through.
ScriptedLLM::Answer Pieces(std::vector<absl::StatusOr<std::string>> pieces) {
  ScriptedLLM::Answer answer;
  answer.pieces = std::move(pieces);
  return answer;
}

// A unit vector whose cosine with (1, 0) is `c`.
std::vector<float> Cos(float c) { return {c, std::sqrt(1.0f - c * c)}; }

// Without vectors, an intent is skipped by the embedding stage and can only be found exactly or by
// the LLM.
CompiledIntent Intent(std::string name, std::vector<std::string> phrases,
                      std::vector<std::vector<float>> vectors = {}) {
  return {std::move(name), std::move(phrases), std::move(vectors)};
}

// Builds a configuration with an embedding part when a threshold is given, and an LLM part using
// `kTemplate` when `llm` is set.
IntentMatcherConfig Config(std::optional<float> embedding_threshold, bool llm, int top_n = 1) {
  IntentMatcherConfig config;
  if (embedding_threshold.has_value())
    config.embedding = EmbeddingMatcherConfig{*embedding_threshold};
  if (llm) {
    config.llm = LlmMatcherConfig{};
    config.llm->prompt_template = kTemplate;
  }
  config.top_n_intents = top_n;
  return config;
}

class LocalIntentMatcherTest : public ::testing::Test {
 protected:
  // Query "q" embeds to (1, 0), so an intent stored with `Cos(c)` scores exactly c against it.
  LocalIntentMatcherTest() { embedder_->Set("q", {1, 0}); }

  // On a creation failure the expectation is recorded and null is returned, so a test stops at its
  // first use.
  std::unique_ptr<LocalIntentMatcher> Make(bool with_embedder, bool with_llm,
                                           const IntentMatcherConfig& config,
                                           const std::vector<CompiledIntent>& intents) {
    std::optional<std::shared_ptr<const TextEmbedderInterface>> embedder;
    std::optional<std::shared_ptr<const LLMInterface>> llm;
    if (with_embedder) embedder = embedder_;
    if (with_llm) llm = llm_;
    auto matcher = LocalIntentMatcher::Create(embedder, llm, config, intents);
    EXPECT_TRUE(matcher.ok()) << matcher.status();
    return matcher.ok() ? *std::move(matcher) : nullptr;
  }

  static absl::StatusOr<std::vector<IntentMatch>> Match(
      const LocalIntentMatcher& matcher, const std::string& text,
      std::optional<IntentMatcherConfig> config = std::nullopt) {
    if (!config.has_value()) return matcher.MatchIntents(IntentMatcherInput{text}, std::nullopt);
    return matcher.MatchIntents(IntentMatcherInput{text}, std::cref(*config));
  }

  std::string LastPrompt() const {
    auto calls = llm_->calls();
    return calls.empty() ? "" : calls.back().prompt.value_or("");
  }

  std::shared_ptr<DeterministicEmbedder> embedder_ = std::make_shared<DeterministicEmbedder>(2);
  // The scripted answer "2" is what most tests expect from the LLM, that is, the second compiled
  // intent.
  std::shared_ptr<ScriptedLLM> llm_ =
      std::make_shared<ScriptedLLM>(std::vector<absl::StatusOr<std::string>>{"2"}, nullptr);
};

TEST_F(LocalIntentMatcherTest, RouteTable) {
  // On "q": the embedding stage answers A (cosine 1); the LLM answers "2", that is B.
  const std::vector<CompiledIntent> intents = {Intent("A", {"alpha"}, {{1, 0}}),
                                               Intent("B", {"beta"}, {{0, 1}})};
  // The four matchers differ in which clients they hold and in whether their creation
  // configuration compiled a prompt.
  auto both = Make(true, true, Config(0.5f, true), intents);
  auto llm_only = Make(false, true, Config(std::nullopt, true), intents);
  auto embedding_only = Make(true, false, Config(0.5f, false), intents);
  // This matcher holds an LLM client, but its creation configuration has no `llm` part, so no
  // prompt exists.
  auto llm_without_prompt = Make(true, true, Config(0.5f, false), intents);
  const std::vector<IntentMatch> kEmbedding = {{"A", 1.0f}};
  const std::vector<IntentMatch> kLlm = {{"B", 1.0f}};
  const std::vector<IntentMatch> kNone = {};
  struct Case {
    std::string name;
    const LocalIntentMatcher* matcher;
    IntentMatcherConfig call;
    std::vector<IntentMatch> expected;
  };
  const std::vector<Case> cases = {
      {"embedder, both parts", both.get(), Config(0.5f, true), kEmbedding},
      {"embedder, embedding part", both.get(), Config(0.5f, false), kEmbedding},
      {"no embedding part, LLM usable", both.get(), Config(std::nullopt, true), kLlm},
      {"no part at all", both.get(), Config(std::nullopt, false), kNone},
      {"no embedder, LLM usable", llm_only.get(), Config(0.5f, true), kLlm},
      {"no embedder, no LLM part", llm_only.get(), Config(0.5f, false), kNone},
      {"embedding-only matcher, both parts", embedding_only.get(), Config(0.5f, true), kEmbedding},
      {"embedding-only matcher, LLM part only", embedding_only.get(), Config(std::nullopt, true),
       kNone},
      {"LLM client but no prompt compiled", llm_without_prompt.get(), Config(std::nullopt, true),
       kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = llm_->calls().size();
    auto matches = Match(*c.matcher, "q", c.call);
    ASSERT_TRUE(matches.ok()) << matches.status();
    EXPECT_EQ(*matches, c.expected);
    // The LLM must be called exactly once in the cases that expect its answer, and never
    // otherwise.
    EXPECT_EQ(llm_->calls().size() - before, c.expected == kLlm ? 1u : 0u);
  }
}

TEST_F(LocalIntentMatcherTest, PreconditionsComeFirst) {
  auto empty = Make(true, false, Config(0.5f, false), {});
  IntentMatcherConfig none = Config(0.5f, false, 0);
  // Empty compiled intents fail even with `top_n` 0 and empty text, because that check comes
  // first.
  EXPECT_EQ(Match(*empty, "", none).status(),
            absl::FailedPreconditionError(
                "No intents compiled. Initialize with valid compiled intents first."));
  auto matcher = Make(true, false, Config(0.5f, false), {Intent("A", {"a"}, {{1, 0}})});
  // Zero and negative `top_n` return an empty result before "" is normalised, so they do not fail.
  for (int top_n : {0, -3}) {
    auto matches = Match(*matcher, "", Config(0.5f, false, top_n));
    ASSERT_TRUE(matches.ok());
    EXPECT_THAT(*matches, IsEmpty());
  }
  // With the default `top_n` of 1, the empty query reaches normalisation and fails there.
  EXPECT_EQ(Match(*matcher, "").status(),
            absl::InvalidArgumentError("Cannot normalize empty text"));
  EXPECT_EQ(embedder_->calls(), 0);
}

TEST_F(LocalIntentMatcherTest, ExactStage) {
  auto matcher = Make(true, true, Config(0.5f, true),
                      {Intent("X", {"hello there"}, {{1, 0}}),
                       Intent("Y", {"hello there"}, {{1, 0}}), Intent("Punct", {""}, {{1, 0}})});
  // X and Y share "hello there", and the later intent, Y, owns the phrase.
  auto later_wins = Match(*matcher, "HELLO, there?");
  ASSERT_TRUE(later_wins.ok());
  EXPECT_THAT(*later_wins, ElementsAre(IntentMatch{"Y", 1.0f}));
  auto punctuation = Match(*matcher, "?!...");
  ASSERT_TRUE(punctuation.ok());
  EXPECT_THAT(*punctuation, ElementsAre(IntentMatch{"Punct", 1.0f}));
  // An exact hit skips both the embedder and the LLM.
  EXPECT_EQ(embedder_->calls(), 0);
  EXPECT_THAT(llm_->calls(), IsEmpty());
}

TEST_F(LocalIntentMatcherTest, EmbeddingStageAnswers) {
  struct Case {
    std::string name;
    std::vector<CompiledIntent> intents;
    int top_n;
    std::vector<IntentMatch> expected;
  };
  // Against "q" the scores are R 0.7, P 0.9 and Q 0.85 (the better of its two phrases). Every case
  // uses threshold 0.8.
  const std::vector<CompiledIntent> pqr = {Intent("R", {"r"}, {Cos(0.7f)}),
                                           Intent("P", {"p"}, {Cos(0.9f)}),
                                           Intent("Q", {"q1", "q2"}, {Cos(0.5f), Cos(0.85f)})};
  const std::vector<Case> cases = {
      {"top 2", pqr, 2, {{"P", 0.9f}, {"Q", 0.85f}}},
      {"top 5 stops at the threshold", pqr, 5, {{"P", 0.9f}, {"Q", 0.85f}}},
      {"one entry per name",
       {Intent("P", {"a"}, {Cos(0.9f)}), Intent("Q", {"b"}, {Cos(0.85f)}),
        Intent("P", {"c"}, {Cos(0.95f)})},
       5,
       {{"P", 0.95f}, {"Q", 0.85f}}},
      {"equal scores in compile order",
       {Intent("C", {"a"}, {Cos(0.9f)}), Intent("A", {"b"}, {Cos(0.9f)}),
        Intent("B", {"c"}, {Cos(0.9f)})},
       3,
       {{"C", 0.9f}, {"A", 0.9f}, {"B", 0.9f}}},
      {"no positive similarity",
       {Intent("N", {"n"}, {{-1, 0}}), Intent("Z", {"z"}, {{0, 1}})},
       5,
       {}},
      {"compiled without embeddings", {Intent("E", {"e"})}, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto matcher = Make(true, true, Config(0.8f, true, c.top_n), c.intents);
    auto matches = Match(*matcher, "q");
    ASSERT_TRUE(matches.ok()) << matches.status();
    EXPECT_EQ(*matches, c.expected);
  }
  EXPECT_THAT(llm_->calls(), IsEmpty());
}

TEST_F(LocalIntentMatcherTest, HandOverToTheLlm) {
  // All three scores, 0.7, 0.6 and 0.4, fall below the embedding threshold of 0.8, so every case
  // is routed towards the LLM.
  const std::vector<CompiledIntent> intents = {Intent("I1", {"one"}, {Cos(0.7f)}),
                                               Intent("I2", {"two"}, {Cos(0.6f)}),
                                               Intent("I3", {"three"}, {Cos(0.4f)})};
  struct Case {
    std::string name;
    std::optional<float> llm_threshold;
    std::optional<int> cap;
    std::string offered;  // Empty: no LLM call.
  };
  const std::vector<Case> cases = {
      {"threshold and cap 1", 0.5f, 1, "q|0,1,|1:I1:one;"},
      {"negative cap sets no limit", 0.5f, -1, "q|0,1,2,|1:I1:one;2:I2:two;"},
      {"cap 0 empties the list", 0.5f, 0, "q|0,|"},
      {"cap without threshold", std::nullopt, 1, "q|0,1,2,3,|1:I1:one;2:I2:two;3:I3:three;"},
      {"threshold above every score", 0.95f, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntentMatcherConfig config = Config(0.8f, true);
    config.llm->embedding_similarity_threshold = c.llm_threshold;
    config.llm->max_embedding_matches_for_llm = c.cap;
    auto matcher = Make(true, true, config, intents);
    const std::size_t before = llm_->calls().size();
    auto matches = Match(*matcher, "q");
    ASSERT_TRUE(matches.ok()) << matches.status();
    if (c.offered.empty()) {
      EXPECT_EQ(llm_->calls().size(), before);
      EXPECT_THAT(*matches, IsEmpty());
    } else {
      EXPECT_EQ(LastPrompt(), c.offered);
      // The LLM always answers "2", which names I2 even in the cases where only I1 was offered.
      EXPECT_THAT(*matches, ElementsAre(IntentMatch{"I2", 1.0f}));
    }
  }
}

TEST_F(LocalIntentMatcherTest, CandidatesAreOfferedInTheirOrderWithNormalisedPhrases) {
  auto matcher = Make(true, true, Config(0.8f, true),
                      {Intent("n1", {"a"}, {{-1, 0}}), Intent("N2", {"b c"}, {Cos(0.6f)}),
                       Intent("n3", {"d"}, {{-1, 0}}), Intent("n4", {"e"}, {Cos(0.7f)})});
  ASSERT_TRUE(Match(*matcher, "q").ok());
  EXPECT_EQ(LastPrompt(), "q|0,4,2,|4:n4:e;2:N2:b c;");
  // No candidates at all still asks, and any compiled intent may be named.
  auto direct = matcher->MatchWithLLM("Raw Query!", {}, *Config(0.8f, true).llm);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(LastPrompt(), "Raw Query!|0,|");
  EXPECT_THAT(*direct, ElementsAre(IntentMatch{"N2", 1.0f}));
}

TEST_F(LocalIntentMatcherTest, ReadsTheDigitsOfTheAnswer) {
  std::vector<CompiledIntent> intents;
  // Eight intents, so only ids 1 to 8 name an intent.
  for (int i = 1; i <= 8; ++i) intents.push_back(Intent("n" + std::to_string(i), {"p"}));
  auto matcher = Make(false, true, Config(std::nullopt, true), intents);
  struct Case {
    std::vector<absl::StatusOr<std::string>> pieces;
    std::string expected;  // Empty: no intent.
    bool warning;
  };
  const std::vector<Case> cases = {
      {{"3"}, "n3", false},        {{" The intent is", " 3.\n"}, "n3", false},
      {{"0"}, "", false},          {{"NONE"}, "", false},
      {{"-1"}, "n1", false},       {{"3, ", "5"}, "", false},  // 35
      {{"007"}, "n7", false},      {{"000000000005"}, "n5", false},
      {{"2147483647"}, "", false}, {{"2147483648"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces.front().value());
    llm_->AddAnswer(Pieces(c.pieces));
    // A fresh capture per case, so only this match's warnings are checked.
    LogCapture logs;
    auto matches = Match(*matcher, "q");
    ASSERT_TRUE(matches.ok()) << matches.status();
    if (c.expected.empty()) {
      EXPECT_THAT(*matches, IsEmpty());
    } else {
      EXPECT_THAT(*matches, ElementsAre(IntentMatch{c.expected, 1.0f}));
    }
    std::vector<std::string> warnings = logs.Messages(google::GLOG_WARNING);
    if (c.warning) {
      EXPECT_THAT(warnings, ElementsAre("Failed to parse intent ID from LLM response: 2147483648 "
                                        "Fallback to empty result."));
    } else {
      EXPECT_THAT(warnings, IsEmpty());
    }
  }
}

TEST_F(LocalIntentMatcherTest, SettingsAreAlwaysSentAndFailuresReturned) {
  auto matcher = Make(false, true, Config(std::nullopt, true), {Intent("n1", {"p"})});
  ASSERT_TRUE(Match(*matcher, "q").ok());
  // Settings are sent even when every field is zero.
  ASSERT_TRUE(llm_->calls().back().config.has_value());
  EXPECT_EQ(llm_->calls().back().config->max_new_tokens, 0);
  IntentMatcherConfig call = Config(std::nullopt, true);
  call.llm->generation_config.max_new_tokens = 17;
  // The call's template differs, but the prompt below is still rendered from the creation
  // template.
  call.llm->prompt_template = "ignored: {{ query }}";
  ASSERT_TRUE(Match(*matcher, "q", call).ok());
  EXPECT_EQ(llm_->calls().back().config->max_new_tokens, 17);
  EXPECT_EQ(LastPrompt(), "q|0,1,|1:n1:p;");

  ScriptedLLM::Answer refused;
  // The stream fails to start, and that status is returned.
  refused.start_failure = absl::UnavailableError("down");
  llm_->AddAnswer(refused);
  EXPECT_EQ(Match(*matcher, "q").status(), absl::UnavailableError("down"));
  // The first piece arrives, then the stream fails, and the failure wins over the digit already
  // read.
  llm_->AddAnswer(Pieces({"1", absl::InternalError("cut")}));
  EXPECT_EQ(Match(*matcher, "q").status(), absl::InternalError("cut"));
}

TEST_F(LocalIntentMatcherTest, EmbeddingFailures) {
  // The phrase vector has 3 dimensions and the query has 2.
  auto matcher = Make(true, false, Config(0.5f, false), {Intent("A", {"a"}, {{1, 0, 0}})});
  EXPECT_EQ(Match(*matcher, "q").status(),
            absl::InvalidArgumentError("Vector dimensions do not match."));
  embedder_->Set("nothing", {});
  auto empty = Make(true, false, Config(0.5f, false), {Intent("A", {"a"}, {{}})});
  // Query and phrase are both empty, so the lengths match and the emptiness check is what fails.
  EXPECT_EQ(Match(*empty, "nothing").status(),
            absl::InvalidArgumentError("Vectors cannot be empty."));
  embedder_->FailWith(absl::UnavailableError("down"));
  EXPECT_EQ(Match(*matcher, "q").status(), absl::UnavailableError("down"));
  // A zero vector gives a similarity of 0, not an error.
  EXPECT_EQ(*LocalIntentMatcher::CalculateCosineSimilarity({0, 0}, {1, 0}), 0.0f);
}

TEST_F(LocalIntentMatcherTest, CreationChecks) {
  // These go in as present optionals holding null pointers, which differ from absent clients.
  std::shared_ptr<const TextEmbedderInterface> null_embedder;
  std::shared_ptr<const LLMInterface> null_llm;
  IntentMatcherConfig empty_prompt = Config(std::nullopt, true);
  empty_prompt.llm->prompt_template.clear();
  struct Case {
    std::optional<std::shared_ptr<const TextEmbedderInterface>> embedder;
    std::optional<std::shared_ptr<const LLMInterface>> llm;
    IntentMatcherConfig config;
    std::string message;
  };
  const std::vector<Case> cases = {
      {embedder_, llm_, Config(std::nullopt, false),
       "At least one matching method (embedding or LLM) must be configured."},
      {std::nullopt, llm_, Config(0.5f, true),
       "Embedder is required when embedding matching is configured."},
      {null_embedder, std::nullopt, Config(0.5f, false), "Embedder cannot be null."},
      {null_embedder, llm_, Config(std::nullopt, true), "Embedder cannot be null."},
      {embedder_, std::nullopt, Config(0.5f, true),
       "LLM client is required when LLM matching is configured."},
      {embedder_, null_llm, Config(0.5f, true), "LLM client cannot be null."},
      {embedder_, null_llm, Config(0.5f, false), "LLM client cannot be null."},
      {std::nullopt, llm_, empty_prompt,
       "Non-empty prompt template is required when LLM matching is configured."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(LocalIntentMatcher::Create(c.embedder, c.llm, c.config, {}).status(),
              absl::InvalidArgumentError(c.message));
  }
  IntentMatcherConfig broken = Config(std::nullopt, true);
  broken.llm->prompt_template = "{% for %}";
  // A template that does not compile fails creation with the compiler's own status.
  EXPECT_FALSE(LocalIntentMatcher::Create(std::nullopt, llm_, broken, {}).ok());
}

TEST_F(LocalIntentMatcherTest, ConcurrentCallsAgree) {
  embedder_->Set("close", Cos(0.9f));
  auto matcher = Make(true, true, Config(0.8f, true),
                      {Intent("A", {"alpha"}, {{1, 0}}), Intent("B", {"beta"}, {{0, 1}})});
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"Alpha!", "A"}, {"close", "A"}, {"far", "B"}};
  // (1, 1) has a cosine of about 0.707 with both A and B, so the LLM's "2" decides.
  embedder_->Set("far", {1, 1});  // Both below the threshold: the LLM answers "2".
  std::vector<std::thread> threads;
  // Each thread writes only its own counter, so no locking is needed.
  std::vector<int> right(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // Each thread starts at a different point in the rotation, so all three routes run at the
        // same time.
        const auto& [query, expected] = queries[(t + i) % queries.size()];
        auto matches = Match(*matcher, query);
        if (matches.ok() && matches->size() == 1 && matches->front().intent_name == expected) {
          ++right[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every thread must see all 30 of its matches agree with the expected intent.
  for (int count : right) EXPECT_EQ(count, 30);
}

}  // namespace
}  // namespace library
}  // namespace velkara

// The factory's checks and prompt completion, and the LLM stage once over the real remote client
// against an HTTP server on 127.0.0.1.

#include "library/primitives/intents/intent_matcher_factory.h"

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/os_utils.h"
#include "library/llm/cloud/velkara_llm_protocol.h"
#include "library/llm/llm_factory.h"
#include "tests/fakes/deterministic_embedder.h"
#include "tests/fakes/loopback_http_server.h"
#include "tests/fakes/scripted_llm.h"

namespace velkara {
namespace {

using ::testing::HasSubstr;
using ::velkara::testing::CompletionTextLine;
using ::velkara::testing::DeterministicEmbedder;
using ::velkara::testing::LoopbackHttpServer;
using ::velkara::testing::NdjsonReply;
using ::velkara::testing::ScriptedLLM;

// A creation configuration with the chosen parts and two compiled intents without embeddings. The
// second intent's name keeps a space and punctuation, and later tests expect it back exactly as
// given.
IntentMatcherCreationConfig Creation(bool embedding, bool llm) {
  IntentMatcherCreationConfig config;
  if (embedding) config.matcher_config.embedding = EmbeddingMatcherConfig{0.5f};
  if (llm) config.matcher_config.llm = LlmMatcherConfig{};
  config.compiled_intents = {{"greet", {"hello"}, {}}, {"Order Food!", {"i am hungry"}, {}}};
  return config;
}

// Each overload reports the part its clients need. A null client passes that check and is then
// rejected by creation with its own message.
TEST(IntentMatcherFactoryTest, EachClientNeedsItsConfiguration) {
  IntentMatcherFactory factory;
  auto embedder = std::make_shared<DeterministicEmbedder>(2);
  auto llm = std::make_shared<ScriptedLLM>();
  const std::string embedding_message =
      "Embedding configuration is required when embedder is provided.";
  const std::string llm_message = "LLM configuration is required when LLM client is provided.";
  // With both clients but only an LLM part, the embedding message is expected.
  EXPECT_EQ(factory.CreateIntentMatcher(embedder, llm, Creation(false, true)).status(),
            absl::InvalidArgumentError(embedding_message));
  EXPECT_EQ(factory.CreateIntentMatcher(embedder, llm, Creation(true, false)).status(),
            absl::InvalidArgumentError(llm_message));
  EXPECT_EQ(factory.CreateIntentMatcher(embedder, Creation(false, true)).status(),
            absl::InvalidArgumentError(embedding_message));
  EXPECT_EQ(factory.CreateIntentMatcher(llm, Creation(true, false)).status(),
            absl::InvalidArgumentError(llm_message));
  // The null pointer is typed to pick the overload, because a bare nullptr converts to both
  // shared_ptr types and would be ambiguous.
  EXPECT_EQ(factory
                .CreateIntentMatcher(std::shared_ptr<const TextEmbedderInterface>(),
                                     Creation(true, false))
                .status(),
            absl::InvalidArgumentError("Embedder cannot be null."));
  EXPECT_EQ(
      factory.CreateIntentMatcher(std::shared_ptr<const LLMInterface>(), Creation(false, true))
          .status(),
      absl::InvalidArgumentError("LLM client cannot be null."));
}

TEST(IntentMatcherFactoryTest, EmbeddingOnlyMatcherNeverCallsTheLlm) {
  auto embedder = std::make_shared<DeterministicEmbedder>(2);
  // The creation configuration has both parts, but this overload drops the LLM part.
  auto matcher = IntentMatcherFactory().CreateIntentMatcher(embedder, Creation(true, true));
  ASSERT_TRUE(matcher.ok()) << matcher.status();
  // The per-call configuration also has an llm part. The result is still expected to be empty,
  // because the matcher was created without an LLM client.
  IntentMatcherConfig call = Creation(true, true).matcher_config;
  const std::string text = "something else";
  auto matches = (*matcher)->MatchIntents(IntentMatcherInput{text}, std::cref(call));
  ASSERT_TRUE(matches.ok()) << matches.status();
  EXPECT_TRUE(matches->empty());
}

TEST(IntentMatcherFactoryTest, LlmOnlyMatcherUsesTheBuiltInPromptOverAllIntents) {
  // The scripted LLM answers "2" once, and the test expects that answer to select the second
  // compiled intent.
  auto llm = std::make_shared<ScriptedLLM>(std::vector<absl::StatusOr<std::string>>{"2"}, nullptr);
  // The embedding part is dropped, and LlmMatcherConfig{} leaves the template empty, so the
  // built-in prompt is used.
  auto matcher = IntentMatcherFactory().CreateIntentMatcher(llm, Creation(true, true));
  ASSERT_TRUE(matcher.ok()) << matcher.status();
  const std::string text = "Feed me, please";
  auto matches = (*matcher)->MatchIntents(IntentMatcherInput{text}, std::nullopt);
  ASSERT_TRUE(matches.ok()) << matches.status();
  ASSERT_EQ(matches->size(), 1u);
  EXPECT_EQ((*matches)[0].intent_name, "Order Food!");
  // The recorded prompt must contain the input text and a candidate's normalised phrase, which
  // shows the template was filled in.
  const std::string prompt = llm->calls().back().prompt.value();
  EXPECT_THAT(prompt, HasSubstr("Feed me, please"));
  EXPECT_THAT(prompt, HasSubstr("i am hungry"));
}

TEST(IntentMatcherFactoryTest, LlmStageOverTheRemoteClient) {
  // The remote client takes its endpoint from an environment variable, which the test points at
  // the loopback server.
  auto server = LoopbackHttpServer::Create();
  ASSERT_TRUE(server.ok()) << server.status();
  // Saved so that the variable can be restored or unset after the call, keeping the loopback URL
  // from leaking into later tests.
  const std::optional<std::string> saved =
      library::GetEnvVar(library::kVelkaraHttpEndpointVariable);
  library::SetEnvVar(library::kVelkaraHttpEndpointVariable, (*server)->url());
  RemoteLLMConfig remote;
  remote.provider = "velkara";
  remote.model_name = "m";
  remote.api_key = "k";
  auto llm = LLMFactory().CreateLLM(remote);
  ASSERT_TRUE(llm.ok()) << llm.status();
  (*server)->Enqueue(NdjsonReply({CompletionTextLine("The answer: "), CompletionTextLine("2")}));

  IntentMatcherCreationConfig creation = Creation(false, true);
  // A small token limit set in the creation configuration, which the LLM receives as stored.
  creation.matcher_config.llm->generation_config.max_new_tokens = 4;
  auto matcher = IntentMatcherFactory().CreateIntentMatcher(
      std::shared_ptr<const LLMInterface>(*std::move(llm)), creation);
  ASSERT_TRUE(matcher.ok()) << matcher.status();
  const std::string text = "Feed me";
  auto matches = (*matcher)->MatchIntents(IntentMatcherInput{text}, std::nullopt);
  // The variable is restored before the assertions, since a failing ASSERT returns early and would
  // skip a later restore.
  if (saved.has_value()) {
    library::SetEnvVar(library::kVelkaraHttpEndpointVariable, *saved);
  } else {
    unsetenv(library::kVelkaraHttpEndpointVariable);
  }
  ASSERT_TRUE(matches.ok()) << matches.status();
  ASSERT_EQ(matches->size(), 1u);
  EXPECT_EQ((*matches)[0].intent_name, "Order Food!");
  // Exactly one HTTP request is expected, and its body must carry the input text.
  ASSERT_EQ((*server)->requests().size(), 1u);
  EXPECT_THAT((*server)->requests()[0].body, HasSubstr("Feed me"));
}

}  // namespace
}  // namespace velkara

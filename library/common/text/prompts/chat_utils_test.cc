/*
 * Tests the conversation conversions: the dropping of incomplete messages, the role mapping for
 * the remote service including case sensitivity, and the single-prompt forms. It also covers
 * rendering through a chat template, with its error statuses passed on unchanged.
 */
#include "library/common/text/prompts/chat_utils.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velkara::library {
namespace {

using Messages = std::vector<std::map<std::string, std::string>>;
using nlohmann::json;

TEST(ChatUtilsTest, MakeMessagesSkipsIncompleteMessages) {
  // Of these four, the second lacks a role and the fourth lacks content, so two messages remain;
  // the extra "name" key is dropped.
  Messages messages = {{{"role", "user"}, {"content", "Hi"}},
                       {{"content", "orphan"}},
                       {{"role", "assistant"}, {"content", "Hello"}, {"name", "ignored"}},
                       {{"role", "user"}}};
  EXPECT_EQ(MakeMessages(messages), json::parse(R"([{"role": "user", "content": "Hi"},
                                                    {"role": "assistant", "content": "Hello"}])"));
  EXPECT_EQ(MakeMessages({}), json::array());
  // The dump lists "content" before "role" because nlohmann::json keeps object keys sorted.
  EXPECT_EQ(MakeMessages({{{"role", "user"}, {"content", "x"}}}).dump(),
            R"([{"content":"x","role":"user"}])");
}

TEST(ChatUtilsTest, MakeVelkaraMessagesMapsRoles) {
  // "User" shows the mapping is case-sensitive; empty and unknown roles both fall to undefined.
  const std::pair<const char*, const char*> cases[] = {
      {"user", "MESSAGE_ROLE_USER"},     {"assistant", "MESSAGE_ROLE_ASSISTANT"},
      {"system", "MESSAGE_ROLE_SYSTEM"}, {"developer", "MESSAGE_ROLE_SYSTEM"},
      {"tool", "MESSAGE_ROLE_TOOL"},     {"User", "MESSAGE_ROLE_UNDEFINED"},
      {"", "MESSAGE_ROLE_UNDEFINED"},    {"function", "MESSAGE_ROLE_UNDEFINED"},
  };
  for (const auto& [role, expected] : cases) {
    json result = MakeVelkaraMessages(Messages{{{"role", role}, {"content", ""}}});
    ASSERT_EQ(result.size(), 1u) << role;
    EXPECT_EQ(result[0]["role"], expected) << role;
    EXPECT_EQ(result[0]["content"], "") << role;  // Empty content stays.
  }
}

TEST(ChatUtilsTest, PromptForms) {
  EXPECT_EQ(MakeVelkaraMessages(std::string("Tell me")),
            json::parse(R"([{"role": "MESSAGE_ROLE_USER", "content": "Tell me"}])"));
  EXPECT_EQ(WrapIntoMessages("Tell me"), (Messages{{{"role", "user"}, {"content", "Tell me"}}}));
}

TEST(ChatUtilsTest, ApplyChatTemplateRendersTheConversation) {
  // ApplyChatTemplate does not supply eos_token, and the expected output shows it rendering as
  // nothing.
  const std::string chat_template =
      "{{ bos_token }}{% for m in messages %}{{ m['role'] }}:{{ m['content'] }};{% endfor %}"
      "{% if add_generation_prompt %}assistant:{% endif %}{{ eos_token }}";
  Messages messages = {{{"role", "user"}, {"content", "Hi"}},
                       {{"role", "assistant"}, {"content", "Hello"}}};
  EXPECT_EQ(*ApplyChatTemplate(chat_template, messages),
            "<|begin_of_text|>user:Hi;assistant:Hello;assistant:");
}

TEST(ChatUtilsTest, ApplyChatTemplatePassesOnCompilerFailures) {
  // An empty template is rejected with InvalidArgument before any rendering; a syntax error and an
  // out-of-range index at render time both come back as Internal.
  EXPECT_EQ(ApplyChatTemplate("", {{{"role", "user"}, {"content", "x"}}}).status(),
            absl::InvalidArgumentError("Prompt template is empty!"));
  EXPECT_EQ(ApplyChatTemplate("{% for %}", {}).status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(ApplyChatTemplate("{{ messages[5].role }}", {}).status().code(),
            absl::StatusCode::kInternal);
}

}  // namespace
}  // namespace velkara::library

/*
 * Turns conversations held as role/content string maps into JSON message arrays and renders them
 * through a Jinja chat template. The arrays either keep the roles or map them to the remote
 * service's role names. Both array builders share one loop that skips incomplete messages, and
 * they differ only in the role function passed in.
 */
#include "library/common/text/prompts/chat_utils.h"

#include <memory>
#include <string_view>

#include "library/common/text/prompts/jinja_compiler.h"

namespace velkara::library {
namespace {

constexpr char kRoleKey[] = "role";
constexpr char kContentKey[] = "content";

// Matches are exact and case-sensitive; any other role, including an empty one, becomes
// MESSAGE_ROLE_UNDEFINED.
std::string ServiceRole(const std::string& role) {
  if (role == "user") return "MESSAGE_ROLE_USER";
  if (role == "assistant") return "MESSAGE_ROLE_ASSISTANT";
  if (role == "system" || role == "developer") return "MESSAGE_ROLE_SYSTEM";
  if (role == "tool") return "MESSAGE_ROLE_TOOL";
  return "MESSAGE_ROLE_UNDEFINED";
}

template <typename RoleFn>
nlohmann::json ToJsonMessages(const std::vector<std::map<std::string, std::string>>& messages,
                              RoleFn role_of) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& message : messages) {
    auto role = message.find(kRoleKey);
    auto content = message.find(kContentKey);
    // A message missing either key is dropped rather than failing the whole conversation; extra
    // keys never reach the output.
    if (role == message.end() || content == message.end()) continue;
    out.push_back({{kRoleKey, role_of(role->second)}, {kContentKey, content->second}});
  }
  return out;
}

}  // namespace

nlohmann::json MakeMessages(const std::vector<std::map<std::string, std::string>>& messages) {
  return ToJsonMessages(messages, [](const std::string& role) { return role; });
}

nlohmann::json MakeVelkaraMessages(
    const std::vector<std::map<std::string, std::string>>& messages) {
  return ToJsonMessages(messages, &ServiceRole);
}

nlohmann::json MakeVelkaraMessages(const std::string& prompt) {
  return nlohmann::json::array({{{kRoleKey, "MESSAGE_ROLE_USER"}, {kContentKey, prompt}}});
}

std::vector<std::map<std::string, std::string>> WrapIntoMessages(const std::string& prompt) {
  return {{{kRoleKey, "user"}, {kContentKey, prompt}}};
}

absl::StatusOr<std::string> ApplyChatTemplate(
    const std::string& chat_template,
    const std::vector<std::map<std::string, std::string>>& messages) {
  absl::StatusOr<std::unique_ptr<JinjaCompiler>> compiler = JinjaCompiler::Create(chat_template);
  if (!compiler.ok()) return compiler.status();
  // Built as nlohmann::json, whose objects keep keys sorted, then converted to the ordered_json
  // that Build takes; roles stay as given.
  nlohmann::json variables = {
      {"messages", MakeMessages(messages)},
      {"add_generation_prompt", true},
      {"bos_token", "<|begin_of_text|>"},
  };
  return (*compiler)->Build(nlohmann::ordered_json(variables));
}

}  // namespace velkara::library

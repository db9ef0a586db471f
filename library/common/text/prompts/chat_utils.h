#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_CHAT_UTILS_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_CHAT_UTILS_H_

// Conversions of a conversation (a list of chat messages, each a map with the keys "role" and
// "content") into the forms the LLM back ends take. Messages lacking "role" or "content" are left
// out of the JSON forms; other keys are ignored.
//
// Example:
//   std::vector<std::map<std::string, std::string>> messages = {{{"role", "user"}, {"content",
//   "Hi"}}}; nlohmann::json remote = MakeVelkaraMessages(messages);
//   // [{"content": "Hi", "role": "MESSAGE_ROLE_USER"}]
//
// Thread-safety: free functions without shared state; safe from any thread.

#include <map>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "nlohmann/json.hpp"

namespace velkara::library {

// [{"role": role, "content": content}, ...] in input order, roles unchanged.
nlohmann::json MakeMessages(const std::vector<std::map<std::string, std::string>>& messages);

// As `MakeMessages`, with the roles of the remote LLM service: "user" → "MESSAGE_ROLE_USER",
// "assistant" → "MESSAGE_ROLE_ASSISTANT", "system" and "developer" → "MESSAGE_ROLE_SYSTEM",
// "tool" → "MESSAGE_ROLE_TOOL", anything else → "MESSAGE_ROLE_UNDEFINED" (case-sensitive).
nlohmann::json MakeVelkaraMessages(const std::vector<std::map<std::string, std::string>>& messages);

// [{"role": "MESSAGE_ROLE_USER", "content": prompt}].
nlohmann::json MakeVelkaraMessages(const std::string& prompt);

// One message with "role" = "user" and "content" = `prompt`.
std::vector<std::map<std::string, std::string>> WrapIntoMessages(const std::string& prompt);

// Renders `messages` into one prompt with the Jinja `chat_template`, whose variables are
// `messages` (as `MakeMessages` gives them), `add_generation_prompt` = true and
// `bos_token` = "<|begin_of_text|>". Fails as `JinjaCompiler::Create` and `Build` do.
absl::StatusOr<std::string> ApplyChatTemplate(
    const std::string& chat_template,
    const std::vector<std::map<std::string, std::string>>& messages);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_CHAT_UTILS_H_

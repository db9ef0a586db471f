/*
 * Implements the completion-endpoint client on top of the shared HTTP base. `Create` checks only
 * the API key, then constructs the client with the text-completion path. A prompt is wrapped as
 * {"prompt":{"text":...}} and passed to `SendAsync` with a parser that reads completion reply
 * lines. A conversation is first rendered into one prompt string by the chat template, then goes
 * down the same prompt path. A render failure is reported to `done` at once and nothing is sent.
 */
#include "library/llm/cloud/velkara_llm_http_completion_client.h"

#include <utility>
#include <vector>

#include "library/common/logging.h"
#include "library/common/text/prompts/chat_utils.h"
#include "library/llm/cloud/http_stream_reader.h"
#include "library/llm/cloud/velkara_llm_protocol.h"

namespace velkara::library {
namespace {

// The base constructor appends this to the base URL unchanged.
constexpr char kTextCompletionPath[] = "/llm/v1alpha/completions:completeText";

// Each message becomes a header with its role, then its trimmed content and an end marker, and
// only the first message gets `bos_token`. The trailing assistant header is emitted when
// `add_generation_prompt` is set, which the rendering test shows is the case here.
constexpr char kLlama3_1ChatTemplate[] =
    "{% set loop_messages = messages %}{% for message in loop_messages %}{% set content = "
    "'<|start_header_id|>' + message['role'] + '<|end_header_id|>\n\n'+ message['content'] | trim "
    "+ '<|eot_id|>' %}{% if loop.index0 == 0 %}{% set content = bos_token + content %}{% endif "
    "%}{{ content }}{% endfor %}{% if add_generation_prompt %}{{ "
    "'<|start_header_id|>assistant<|end_header_id|>\n\n' }}{% endif %}";

// Reads the text from `result.choices[0].text` of each line, and usage and errors as the protocol
// code does for both endpoints.
class TextResponseParser final : public ResponseParser {
 public:
  Chunk Parse(const std::string& line) const override {
    return ParseVelkaraReplyLine(VelkaraEndpoint::kCompletion, line);
  }
};

}  // namespace

absl::StatusOr<std::unique_ptr<VelkaraLlmHttpCompletionClient>>
VelkaraLlmHttpCompletionClient::Create(std::string_view model_name, std::string_view provider,
                                       std::string_view api_key,
                                       const TextGenerationConfig& default_config) {
  VLOG(1) << "VelkaraLlmHttpCompletionClient::Create: Creating client for model: " << model_name
          << ", provider: " << provider << ".";
  // A bad key fails here before any object exists; model and provider are not checked.
  if (absl::Status valid = ValidateApiKey(api_key); !valid.ok()) return valid;
  // `new` is used because the constructor is private, which `std::make_unique` cannot reach.
  return std::unique_ptr<VelkaraLlmHttpCompletionClient>(
      new VelkaraLlmHttpCompletionClient(model_name, provider, api_key, default_config));
}

VelkaraLlmHttpCompletionClient::VelkaraLlmHttpCompletionClient(
    std::string_view model_name, std::string_view provider, std::string_view api_key,
    const TextGenerationConfig& default_config)
    : VelkaraLlmHttpClient(kTextCompletionPath, model_name, provider, api_key, default_config) {
  // Only the key's length is logged, never the key.
  VLOG(1) << "VelkaraLlmHttpCompletionClient: Successfully created client with API key length: "
          << api_key_.size() << ".";
}

void VelkaraLlmHttpCompletionClient::GenerateTextAsync(const std::string& prompt,
                                                       OptionalConfig config, std::stop_token stop,
                                                       GenerationStarted done) const {
  VLOG(2) << "VelkaraLlmHttpCompletionClient::GenerateText: Generating text with prompt length: "
          << prompt.size() << ".";
  // The prompt is copied into the JSON passed by value, so the caller's string is needed only
  // during this call.
  SendAsync({{"prompt", {{"text", prompt}}}}, config, std::make_unique<TextResponseParser>(),
            std::move(stop), std::move(done));
}

void VelkaraLlmHttpCompletionClient::GenerateTextAsync(const Messages& messages,
                                                       OptionalConfig config, std::stop_token stop,
                                                       GenerationStarted done) const {
  VLOG(2) << "VelkaraLlmHttpCompletionClient::GenerateText: Applying chat template to messages of "
             "size: "
          << messages.size() << ".";
  // On failure `done` runs inline and `SendAsync` is never reached, so no count is raised and no
  // request is made.
  absl::StatusOr<std::string> prompt = ApplyChatTemplate(kLlama3_1ChatTemplate, messages);
  if (!prompt.ok()) {
    std::move(done)(prompt.status());
    return;
  }
  // `prompt` is local, but the prompt overload copies it into the request JSON before returning.
  GenerateTextAsync(*prompt, config, std::move(stop), std::move(done));
}

}  // namespace velkara::library

/*
 * Fetches and compiles a prompt template, and runs one render, send and read exchange with an LLM;
 * each step returns its first failure unchanged, so callers see the provider's, compiler's or
 * model's own status.
 */
#include "library/primitives/memory/local/updaters/llm_exchange.h"

#include <functional>
#include <memory>

#include "library/common/text/prompts/chat_utils.h"
#include "library/core/join_text_stream.h"

namespace velkara::library {

absl::StatusOr<std::unique_ptr<JinjaCompiler>> CompilePrompt(
    const PromptTemplateProvisionInterface& provider, std::string_view id) {
  absl::StatusOr<std::string> text = provider.GetPromptTemplate(id);
  if (!text.ok()) return text.status();
  return JinjaCompiler::Create(*text);
}

absl::StatusOr<std::string> AskLlm(const LLMInterface& llm, JinjaCompiler& prompt_builder,
                                   const nlohmann::ordered_json& variables,
                                   const TextGenerationConfig& config) {
  absl::StatusOr<std::string> prompt = prompt_builder.Build(variables);
  if (!prompt.ok()) return prompt.status();
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> stream =
      llm.GenerateText(WrapIntoMessages(*prompt), std::cref(config));
  if (!stream.ok()) return stream.status();
  // Reads every chunk of the stream into one string. The stream is owned by the local StatusOr and
  // destroyed when the function returns.
  return JoinTextStream(**stream);
}

}  // namespace velkara::library

#ifndef VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_LLM_EXCHANGE_H_
#define VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_LLM_EXCHANGE_H_

// The one LLM exchange every memory updater makes: render its compiled template, send the prompt as
// a single user message and read the whole answer. Render, start and read failures are returned;
// the stream is released before returning.
//
// Thread-safety: as safe as the template's `Build` and the LLM's `GenerateText` (both concurrent).

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "library/common/text/prompts/builtin_prompts_provider.h"
#include "library/common/text/prompts/jinja_compiler.h"
#include "library/llm/llm_interface.h"
#include "nlohmann/json.hpp"

namespace velkara::library {

// The template `id` of `provider`, compiled; either failure is returned unchanged.
absl::StatusOr<std::unique_ptr<JinjaCompiler>> CompilePrompt(
    const PromptTemplateProvisionInterface& provider, std::string_view id);

absl::StatusOr<std::string> AskLlm(const LLMInterface& llm, JinjaCompiler& prompt_builder,
                                   const nlohmann::ordered_json& variables,
                                   const TextGenerationConfig& config);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_LLM_EXCHANGE_H_

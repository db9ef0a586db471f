#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_PROMPT_BUILDER_INTERFACE_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_PROMPT_BUILDER_INTERFACE_H_

// The small interface through which the library turns a set of JSON variables into a prompt text.
//
// Example:
//   std::unique_ptr<PromptBuilderInterface> builder = ...;
//   absl::StatusOr<std::string> prompt = builder->Build({{"name", "world"}});
//
// Thread-safety: implementations say whether `Build` may run on several threads at once.

#include <string>

#include "absl/status/statusor.h"
#include "nlohmann/json.hpp"

namespace velkara {

class PromptBuilderInterface {
 public:
  virtual ~PromptBuilderInterface() = default;

  // Returns the prompt built from `variables`, or the reason it could not be built.
  virtual absl::StatusOr<std::string> Build(const nlohmann::ordered_json& variables) = 0;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_PROMPT_BUILDER_INTERFACE_H_

#ifndef VELKARA_LIBRARY_LLM_LLM_FACTORY_H_
#define VELKARA_LIBRARY_LLM_LLM_FACTORY_H_

// Turns LLM configuration records into ready clients: a local llama.cpp-backed LLM, a remote
// chat or completion client, or a routed LLM over several members.
//
// Example:
//   LLMFactory factory;
//   RemoteLLMConfig remote{.provider = "openai", .model_name = "gpt", .api_key = key};
//   absl::StatusOr<std::unique_ptr<LLMInterface>> llm = factory.CreateLLM(remote);
//
// Thread-safety: the factory holds no state; both operations may run on several threads at once.

#include <memory>
#include <vector>

#include "absl/status/statusor.h"
#include "library/llm/llm_interface.h"

namespace velkara {

class LLMFactory {
 public:
  virtual ~LLMFactory() = default;

  // One new, independent LLM. Remote: InvalidArgument "Model name is not specified!" or "API key is
  // not specified!"; the provider word "velkara" (any case) selects the completion client, any
  // other word the chat client, which receive "SERVICE_PROVIDER_" + the upper-cased word. A config
  // that holds no alternative: InvalidArgument "Unsupported LLM config!". Errors of the creation
  // steps are returned unchanged.
  virtual absl::StatusOr<std::unique_ptr<LLMInterface>> CreateLLM(
      const LLMCreationConfig& config) const;

  // A routed LLM whose members are created by `CreateLLM`, one per config in list order; the first
  // member that fails to be created ends the call with its error. An empty list is InvalidArgument.
  virtual absl::StatusOr<std::unique_ptr<LLMInterface>> CreateLLMRouting(
      const std::vector<LLMRoutingConfig>& configs) const;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_LLM_LLM_FACTORY_H_

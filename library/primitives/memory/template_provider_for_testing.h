#ifndef VELKARA_LIBRARY_PRIMITIVES_MEMORY_TEMPLATE_PROVIDER_FOR_TESTING_H_
#define VELKARA_LIBRARY_PRIMITIVES_MEMORY_TEMPLATE_PROVIDER_FOR_TESTING_H_

// A prompt registry for memory tests that holds one template under one id, so that a test can read
// back exactly the variables an updater rendered; and the prompt text of a scripted LLM call.

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "library/common/text/prompts/builtin_prompts_provider.h"
#include "tests/fakes/scripted_llm.h"

namespace velkara::testing {

class OneTemplateProvider : public library::PromptTemplateProvisionInterface {
 public:
  OneTemplateProvider(std::string id, std::string text)
      : id_(std::move(id)), text_(std::move(text)) {}

  absl::StatusOr<std::string> GetPromptTemplate(std::string_view id) const override {
    if (id != id_) return absl::NotFoundError(std::string(id));
    return text_;
  }

 private:
  const std::string id_;
  const std::string text_;
};

inline std::string PromptOf(const ScriptedLLM::Call& call) {
  if (!call.messages.has_value() || call.messages->size() != 1) return "<not one message>";
  return call.messages->front().at("content");
}

inline ScriptedLLM::Answer Pieces(std::vector<absl::StatusOr<std::string>> pieces,
                                  std::chrono::milliseconds delay_per_piece = {}) {
  return {std::move(pieces), absl::OkStatus(), delay_per_piece, nullptr};
}

inline ScriptedLLM::Answer StartFailure(absl::Status status) {
  return {{}, std::move(status), {}, nullptr};
}

}  // namespace velkara::testing

#endif  // VELKARA_LIBRARY_PRIMITIVES_MEMORY_TEMPLATE_PROVIDER_FOR_TESTING_H_

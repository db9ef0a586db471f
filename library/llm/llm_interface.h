#ifndef VELKARA_LIBRARY_LLM_LLM_INTERFACE_H_
#define VELKARA_LIBRARY_LLM_LLM_INTERFACE_H_

// The contract of every text generator of the library, the settings of one generation and the
// records from which LLMs are created.
//
// Example:
//   TextGenerationConfig config;
//   config.max_new_tokens = 64;
//   absl::StatusOr<std::unique_ptr<InputStream<std::string>>> stream =
//       llm->GenerateText("Hello", std::cref(config));
//   while (stream.ok() && (*stream)->HasNext()) {
//     absl::StatusOr<std::string> piece = (*stream)->Read();
//     ...
//   }
//   nlohmann::json metadata = (*stream)->GetMetadata();  // {"metrics": {...}} once ended.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "library/core/hardware/device.h"
#include "library/core/llm_types.h"
#include "library/core/model_interface.h"
#include "library/core/stream.h"

namespace velkara {

// An LLM client. Every operation is const and thread-safe; each call produces its own stream.
//
// `GenerateText`: an empty `config` uses the client's default configuration; an engaged one is used
// whole, with nothing merged from the default. A non-OK status means the generation did not start;
// an OK result always holds a stream, and a later failure surfaces as a non-OK `Read` of it. The
// stream's `GetMetadata` reports {"metrics": {"num_prompt_tokens", "num_generated_tokens",
// "first_token_latency_ms", "e2e_generation_latency_ms"}} once it has ended; a routed stream adds
// "attempts".
class LLMInterface : public ModelInterface {
 public:
  using Messages = ChatMessages;
  using OptionalConfig = std::optional<std::reference_wrapper<const TextGenerationConfig>>;

  ~LLMInterface() override = default;

  ModelProperties model_properties() const override = 0;

  // Completion form: the prompt is given whole.
  virtual absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const std::string& prompt, OptionalConfig config) const = 0;

  // Chat form: a conversation of {"role", "content"} messages, in order.
  virtual absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const Messages& messages, OptionalConfig config) const = 0;

  // Both forms with `stop`: a stop requested while the generation is still starting (a remote
  // request waiting for the first piece of its reply) ends the call with Cancelled at once. A
  // client whose start never waits on the outside world ignores `stop`, as these defaults do.
  virtual absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const std::string& prompt, OptionalConfig config, std::stop_token /*stop*/) const {
    return GenerateText(prompt, config);
  }
  virtual absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const Messages& messages, OptionalConfig config, std::stop_token /*stop*/) const {
    return GenerateText(messages, config);
  }

  // Receives what `GenerateText` would have returned, once.
  using GenerationStarted =
      absl::AnyInvocable<void(absl::StatusOr<std::unique_ptr<InputStream<std::string>>>) &&>;

  // `GenerateText` without the wait: returns at once and hands the outcome of the start (the
  // stream, or why the generation did not start) to `done`, exactly once. `done` may run before
  // this call returns, on the calling thread, or later on a thread of the client (a remote client's
  // transfer loop): it must return quickly and never block. The prompt, the messages and the
  // configuration are only read during the call. A stop requested before `done` ran ends the start
  // with Cancelled at once. These defaults start synchronously: they call `GenerateText`, then
  // `done`. Destroying a remote stream inside `done` blocks (it waits for the transfer loop to let
  // go of the transfer): `done` hands the stream on instead.
  virtual void GenerateTextAsync(const std::string& prompt, OptionalConfig config,
                                 std::stop_token stop, GenerationStarted done) const {
    std::move(done)(GenerateText(prompt, config, std::move(stop)));
  }
  virtual void GenerateTextAsync(const Messages& messages, OptionalConfig config,
                                 std::stop_token stop, GenerationStarted done) const {
    std::move(done)(GenerateText(messages, config, std::move(stop)));
  }
};

// A model run in-process; `model_path` is the directory that holds its config.json.
struct LocalLLMConfig {
  std::string model_path;
  Device device = DeviceType::kCPU;
  TextGenerationConfig default_config;
};

// A model of the remote LLM service. `model_name` and `api_key` must not be empty.
struct RemoteLLMConfig {
  std::string provider;
  std::string model_name;
  std::string api_key;
  TextGenerationConfig default_config;
};

// Index 0 is local, index 1 remote.
using LLMCreationConfig = std::variant<LocalLLMConfig, RemoteLLMConfig>;

// One member of a routed LLM. A member that has failed `min_errors` times stays out of rotation for
// `error_cooldown` after its most recent failure; with the defaults it is tried again at once.
struct LLMRoutingConfig {
  LLMCreationConfig llm_config = LocalLLMConfig{};
  // Order of trial, higher first; unique within one routing list.
  std::int32_t priority = 0;
  absl::Duration error_cooldown = absl::ZeroDuration();
  std::int32_t min_errors = 0;
};

namespace library {

// One input of the routed LLM: a member's configuration and the member already created.
struct LLMEntry {
  LLMRoutingConfig config;
  std::shared_ptr<LLMInterface> llm;
};

}  // namespace library
}  // namespace velkara

#endif  // VELKARA_LIBRARY_LLM_LLM_INTERFACE_H_

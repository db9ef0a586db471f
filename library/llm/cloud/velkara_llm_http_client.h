#ifndef VELKARA_LIBRARY_LLM_CLOUD_VELKARA_LLM_HTTP_CLIENT_H_
#define VELKARA_LIBRARY_LLM_CLOUD_VELKARA_LLM_HTTP_CLIENT_H_

// What the chat and completion clients of the remote LLM service share: their settings, the request
// URL read from the environment at creation, and sending one request through an
// `HttpStreamReader`.
//
// Thread-safety: every operation is const and safe from several threads at once.

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "library/llm/cloud/http_stream_reader.h"
#include "library/llm/llm_interface.h"
#include "nlohmann/json.hpp"

namespace velkara::library {

class VelkaraLlmHttpClient : public LLMInterface {
 public:
  // The model name as the id, no device types.
  ModelProperties model_properties() const override;

 protected:
  // `path` is appended to the base URL ("VELKARA_HTTP_ENDPOINT" or the service's default).
  VelkaraLlmHttpClient(std::string_view path, std::string_view model_name,
                       std::string_view provider, std::string_view api_key,
                       const TextGenerationConfig& default_config);

  // Posts `input` (the object holding "messages" or "prompt") with the settings of the call, or the
  // default settings when it brings none, and returns the reply's stream. InvalidArgument when a
  // text is not valid UTF-8; the reader's error when the request fails before the first piece.
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> Send(
      nlohmann::json input, OptionalConfig config, std::unique_ptr<ResponseParser> parser) const;

  const std::string model_name_;
  const std::string provider_;
  const std::string url_;
  const std::string api_key_;
  const TextGenerationConfig default_config_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_LLM_CLOUD_VELKARA_LLM_HTTP_CLIENT_H_

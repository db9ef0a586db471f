#include "library/llm/cloud/velkara_llm_http_client.h"

#include <utility>

#include "library/llm/cloud/velkara_llm_protocol.h"

namespace velkara::library {

VelkaraLlmHttpClient::VelkaraLlmHttpClient(std::string_view path, std::string_view model_name,
                                           std::string_view provider, std::string_view api_key,
                                           const TextGenerationConfig& default_config)
    : model_name_(model_name),
      provider_(provider),
      url_(VelkaraHttpBaseUrl() + std::string(path)),
      api_key_(api_key),
      default_config_(default_config) {}

ModelProperties VelkaraLlmHttpClient::model_properties() const {
  return {.supported_devices = {}, .model_id = model_name_};
}

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> VelkaraLlmHttpClient::Send(
    nlohmann::json input, OptionalConfig config, std::unique_ptr<ResponseParser> parser) const {
  absl::StatusOr<std::string> body =
      MakeVelkaraPayload(config.has_value() ? config->get() : default_config_, std::move(input),
                         model_name_, provider_);
  if (!body.ok()) return body.status();
  absl::StatusOr<std::unique_ptr<HttpStreamReader>> reader =
      HttpStreamReader::Create(url_, *body, MakeVelkaraHeaders(api_key_), std::move(parser));
  if (!reader.ok()) return reader.status();
  return std::unique_ptr<InputStream<std::string>>(std::move(*reader));
}

}  // namespace velkara::library

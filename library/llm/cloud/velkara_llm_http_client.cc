#include "library/llm/cloud/velkara_llm_http_client.h"

#include <stop_token>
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

VelkaraLlmHttpClient::~VelkaraLlmHttpClient() {
  shutdown_.request_stop();
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return sending_ == 0; });
}

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> VelkaraLlmHttpClient::GenerateText(
    const std::string& prompt, OptionalConfig config) const {
  return GenerateText(prompt, config, std::stop_token());
}

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> VelkaraLlmHttpClient::GenerateText(
    const Messages& messages, OptionalConfig config) const {
  return GenerateText(messages, config, std::stop_token());
}

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> VelkaraLlmHttpClient::Send(
    nlohmann::json input, OptionalConfig config, std::unique_ptr<ResponseParser> parser,
    std::stop_token stop) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sending_;
  }
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> result =
      SendCounted(std::move(input), config, std::move(parser), std::move(stop));
  std::lock_guard<std::mutex> lock(mutex_);
  // Notified under the lock: the destructor may release the condition variable as soon as it sees
  // the count reach zero.
  if (--sending_ == 0) idle_.notify_all();
  return result;
}

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> VelkaraLlmHttpClient::SendCounted(
    nlohmann::json input, OptionalConfig config, std::unique_ptr<ResponseParser> parser,
    std::stop_token stop) const {
  absl::StatusOr<std::string> body =
      MakeVelkaraPayload(config.has_value() ? config->get() : default_config_, std::move(input),
                         model_name_, provider_);
  if (!body.ok()) return body.status();
  // The reader listens to one token, asked to stop by the caller's token or by the destructor.
  std::stop_source either;
  std::stop_callback on_caller(stop, [&either] { either.request_stop(); });
  std::stop_callback on_shutdown(shutdown_.get_token(), [&either] { either.request_stop(); });
  absl::StatusOr<std::unique_ptr<HttpStreamReader>> reader =
      HttpStreamReader::Create(url_, *body, MakeVelkaraHeaders(api_key_), std::move(parser),
                               HttpStreamReader::Options(), either.get_token());
  if (!reader.ok()) return reader.status();
  return std::unique_ptr<InputStream<std::string>>(std::move(*reader));
}

}  // namespace velkara::library

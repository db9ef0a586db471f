/*
 * Implements the base that the chat and completion clients share. The URL is built once, the
 * blocking `GenerateText` overloads wait on the virtual `GenerateTextAsync`, and `SendAsync`
 * builds the JSON body and starts one `HttpStreamReader`. `sending_`, guarded by `mutex_`, counts
 * starts whose `done` has not returned yet. `SendAsync` raises the count before any outcome can be
 * reported, and `finish` lowers it only after `done` returns. The destructor first asks
 * `shutdown_` to stop, then waits on `idle_` for the count to reach zero.
 */
#include "library/llm/cloud/velkara_llm_http_client.h"

#include <stop_token>
#include <utility>

#include "library/common/await_callback.h"
#include "library/llm/cloud/velkara_llm_protocol.h"

namespace velkara::library {

// `url_` is fixed here and never re-read from the environment. `path` is appended verbatim, so a
// base ending in "/" gives a target starting with "//".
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
  // Requesting stop first makes readers still waiting for a first piece end with Cancelled and run
  // `finish`. Without it, the wait below would last until the service answered.
  shutdown_.request_stop();
  std::unique_lock<std::mutex> lock(mutex_);
  // `finish` takes `mutex_` only after `done` returns, so reaching zero means no callback still
  // touches this object.
  idle_.wait(lock, [this] { return sending_ == 0; });
}

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> VelkaraLlmHttpClient::GenerateText(
    const std::string& prompt, OptionalConfig config) const {
  // A default-constructed `std::stop_token` can never be stopped, so only `shutdown_` can cancel
  // this start.
  return GenerateText(prompt, config, std::stop_token());
}

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> VelkaraLlmHttpClient::GenerateText(
    const Messages& messages, OptionalConfig config) const {
  return GenerateText(messages, config, std::stop_token());
}

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> VelkaraLlmHttpClient::GenerateText(
    const std::string& prompt, OptionalConfig config, std::stop_token stop) const {
  // `GenerateTextAsync` is virtual, so the endpoint subclass builds and sends the request. The
  // value it hands to `done` becomes this call's result, and the by-reference captures are used
  // only while the call is waited on.
  return AwaitCallback<absl::StatusOr<std::unique_ptr<InputStream<std::string>>>>(
      [&](GenerationStarted done) {
        GenerateTextAsync(prompt, config, std::move(stop), std::move(done));
      });
}

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> VelkaraLlmHttpClient::GenerateText(
    const Messages& messages, OptionalConfig config, std::stop_token stop) const {
  return AwaitCallback<absl::StatusOr<std::unique_ptr<InputStream<std::string>>>>(
      [&](GenerationStarted done) {
        GenerateTextAsync(messages, config, std::move(stop), std::move(done));
      });
}

void VelkaraLlmHttpClient::SendAsync(nlohmann::json input, OptionalConfig config,
                                     std::unique_ptr<ResponseParser> parser, std::stop_token stop,
                                     GenerationStarted done) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The count is raised before the payload is built, so the early failure path, which also runs
    // `finish`, never lowers it below zero.
    ++sending_;
  }
  auto finish = [this, done = std::move(done)](
                    absl::StatusOr<std::unique_ptr<HttpStreamReader>> reader) mutable {
    if (reader.ok()) {
      // The reader is handed over as its `InputStream<std::string>` base; on failure only the
      // status goes to `done`.
      std::move(done)(std::unique_ptr<InputStream<std::string>>(std::move(*reader)));
    } else {
      std::move(done)(reader.status());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Notified under the lock: the destructor may release the condition variable as soon as it
    // sees the count reach zero.
    if (--sending_ == 0) idle_.notify_all();
  };
  // A call's config replaces the default whole; unset fields of it stay at their zero values
  // rather than falling back.
  absl::StatusOr<std::string> body =
      MakeVelkaraPayload(config.has_value() ? config->get() : default_config_, std::move(input),
                         model_name_, provider_);
  if (!body.ok()) {
    // Answered inline before `SendAsync` returns; no request is made and the count is still
    // balanced.
    finish(body.status());
    return;
  }
  // The reader listens to the caller's token and to the destructor's.
  HttpStreamReader::Start(url_, *body, MakeVelkaraHeaders(api_key_), std::move(parser),
                          HttpStreamReader::Options(), {std::move(stop), shutdown_.get_token()},
                          std::move(finish));
}

}  // namespace velkara::library

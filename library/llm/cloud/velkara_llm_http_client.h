#ifndef VELKARA_LIBRARY_LLM_CLOUD_VELKARA_LLM_HTTP_CLIENT_H_
#define VELKARA_LIBRARY_LLM_CLOUD_VELKARA_LLM_HTTP_CLIENT_H_

// What the chat and completion clients of the remote LLM service share: their settings, the request
// URL read from the environment at creation, and sending one request through an
// `HttpStreamReader`.
//
// A request still waiting for the first piece of its reply ends with Cancelled when the caller's
// stop token asks for it or when the client is destroyed; the destructor waits until every such
// request has had its answer (a waiting call has returned, an asynchronous start has called its
// callback). Streams already handed out do not depend on the client.
//
// Thread-safety: every operation is const and safe from several threads at once; the client may be
// destroyed while requests are starting, but no call may begin once destruction has.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "library/llm/cloud/http_stream_reader.h"
#include "library/llm/llm_interface.h"
#include "nlohmann/json.hpp"

namespace velkara::library {

class VelkaraLlmHttpClient : public LLMInterface {
 public:
  // Ends the requests still starting (with Cancelled) and waits until their calls have returned.
  ~VelkaraLlmHttpClient() override;

  // The model name as the id, no device types.
  ModelProperties model_properties() const override;

  // Without a stop token of the caller's: only destroying the client cancels the start.
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const std::string& prompt, OptionalConfig config) const final;
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const Messages& messages, OptionalConfig config) const final;
  // `GenerateTextAsync` of the endpoint's client, waiting for its outcome.
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const std::string& prompt, OptionalConfig config, std::stop_token stop) const final;
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const Messages& messages, OptionalConfig config, std::stop_token stop) const final;

 protected:
  // `path` is appended to the base URL ("VELKARA_HTTP_ENDPOINT" or the service's default).
  VelkaraLlmHttpClient(std::string_view path, std::string_view model_name,
                       std::string_view provider, std::string_view api_key,
                       const TextGenerationConfig& default_config);

  // Posts `input` (the object holding "messages" or "prompt") with the settings of the call, or the
  // default settings when it brings none, and hands the reply's stream to `done` once its first
  // piece (or its end) is known, on the transfer loop. InvalidArgument when a text is not valid
  // UTF-8 (handed over before the call returns); the reader's error when the request fails before
  // the first piece; Cancelled when `stop` or the client's destruction asks to stop before then.
  void SendAsync(nlohmann::json input, OptionalConfig config,
                 std::unique_ptr<ResponseParser> parser, std::stop_token stop,
                 GenerationStarted done) const;

  const std::string model_name_;
  const std::string provider_;
  const std::string url_;
  const std::string api_key_;
  const TextGenerationConfig default_config_;

 private:
  // Asked to stop by the destructor; every request still starting listens to it.
  std::stop_source shutdown_;
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  // Starts whose `done` has not returned yet.
  mutable std::size_t sending_ ABSL_GUARDED_BY(mutex_) = 0;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_LLM_CLOUD_VELKARA_LLM_HTTP_CLIENT_H_

#ifndef VELKARA_LIBRARY_LLM_CLOUD_VELKARA_LLM_PROTOCOL_H_
#define VELKARA_LIBRARY_LLM_CLOUD_VELKARA_LLM_PROTOCOL_H_

// What crosses the wire between the remote LLM clients and the remote LLM service: the endpoint,
// the two request headers, the request bodies and the classification of the newline-delimited
// JSON reply lines. Both endpoints (chat and text completion) share everything except the request's
// input key and where a reply line holds its text.
//
// Example:
//   absl::StatusOr<std::string> body = MakeVelkaraPayload(
//       config, {{"prompt", {{"text", "Hello"}}}}, "model", "SERVICE_PROVIDER_VELKARA");
//   Chunk chunk = ParseVelkaraReplyLine(VelkaraEndpoint::kCompletion, line);
//
// Thread-safety: free functions without shared state; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "library/llm/cloud/http_stream_reader.h"
#include "library/llm/llm_interface.h"
#include "nlohmann/json.hpp"

namespace velkara::library {

// The environment variable that overrides the service's base URL.
inline constexpr char kVelkaraHttpEndpointVariable[] = "VELKARA_HTTP_ENDPOINT";
// The service's base URL: HTTPS, no path, no trailing slash.
inline constexpr char kDefaultVelkaraHttpEndpoint[] = "https://api.velkara.ai";

enum class VelkaraEndpoint { kChat, kCompletion };

// The value of "VELKARA_HTTP_ENDPOINT" when it is set (also when empty), else the default URL.
// Request URLs are this base followed directly by the endpoint's path.
std::string VelkaraHttpBaseUrl();

// InvalidArgument "API key is not specified!" for an empty key, and "API key contains control
// characters." for a key holding a byte below 0x20 or 0x7F, which would let it add lines to the
// request's headers.
absl::Status ValidateApiKey(std::string_view api_key);

// "Content-Type: application/json" and "Authorization: Basic " followed by the key, in this order.
std::vector<std::string> MakeVelkaraHeaders(const std::string& api_key);

// The request body: `input` (an object holding "messages" or "prompt") with "serving_id" and
// "text_generation_config" added, written compactly with sorted keys. Float settings are widened to
// double. InvalidArgument when a text of the request is not valid UTF-8.
absl::StatusOr<std::string> MakeVelkaraPayload(const TextGenerationConfig& config,
                                               nlohmann::json input, const std::string& model_name,
                                               const std::string& provider);

// "result"."usage"."promptTokens" / "completionTokens" of a reply line, read as a 32-bit signed
// integer (fractions cut toward zero, booleans 1 and 0, values beyond the range saturated); no
// value when a step of the path is missing or of another type.
std::optional<std::int32_t> GetInputTokensDelta(const nlohmann::json& line);
std::optional<std::int32_t> GetOutputTokensDelta(const nlohmann::json& line);

// Classifies one reply line (or held text joined with later lines) of `endpoint`:
// - text whose brackets nest more than 256 levels: `kError` "Reply line is nested more than 256
//   levels deep.", without parsing it;
// - ill-formed UTF-8 is read as U+FFFD, so that a text piece holding it is kept;
// - text that stops at the end of the input before a JSON value is complete: `kInvalid`, to be
//   held until later lines complete it;
// - text that is not JSON at all, or holds more than one value: `kNoText`, dropped;
// - a text line (the endpoint's text path holds a string): `kText` with the string and the counts;
// - a line with "error": `kError` with "error"."message" when it is a string, else with "error"
//   itself when it is a string, else with the "error" value written as JSON (at most 1024 bytes);
// - anything else: `kNoText` with the counts.
// Never throws.
Chunk ParseVelkaraReplyLine(VelkaraEndpoint endpoint, const std::string& line);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_LLM_CLOUD_VELKARA_LLM_PROTOCOL_H_

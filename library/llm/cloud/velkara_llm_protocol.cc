#include "library/llm/cloud/velkara_llm_protocol.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "absl/strings/str_cat.h"
#include "library/common/json_nesting.h"
#include "library/common/logging.h"
#include "library/common/os_utils.h"
#include "library/common/utf8.h"

namespace velkara::library {
namespace {

using Json = nlohmann::json;

// The object at `key` of `value`, or null when `value` is no object or the member is no object.
const Json* ObjectMember(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::optional<std::int32_t> ToCount(const Json& value) {
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), kMax));
  }
  if (value.is_number_integer()) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value.get<std::int64_t>(),
                                                              static_cast<std::int64_t>(kMin),
                                                              static_cast<std::int64_t>(kMax)));
  }
  if (value.is_number_float()) {
    double number = std::trunc(value.get<double>());
    if (std::isnan(number)) return std::nullopt;
    return static_cast<std::int32_t>(std::clamp(number, kMin, kMax));
  }
  return std::nullopt;
}

std::optional<std::int32_t> UsageCount(const Json& line, const char* key) {
  const Json* result = ObjectMember(line, "result");
  if (result == nullptr) return std::nullopt;
  const Json* usage = ObjectMember(*result, "usage");
  if (usage == nullptr) return std::nullopt;
  auto it = usage->find(key);
  if (it == usage->end()) return std::nullopt;
  return ToCount(*it);
}

// The text of a text line of `endpoint`, or null.
const Json* TextOf(VelkaraEndpoint endpoint, const Json& line) {
  const Json* result = ObjectMember(line, "result");
  if (result == nullptr) return nullptr;
  auto choices = result->find("choices");
  if (choices == result->end() || !choices->is_array() || choices->empty()) return nullptr;
  const Json& first = (*choices)[0];
  const Json* holder = endpoint == VelkaraEndpoint::kChat ? ObjectMember(first, "message")
                       : first.is_object()                ? &first
                                                          : nullptr;
  if (holder == nullptr) return nullptr;
  auto text = holder->find(endpoint == VelkaraEndpoint::kChat ? "content" : "text");
  if (text == holder->end() || !text->is_string()) return nullptr;
  return &*text;
}

// Reply lines are values of a few levels; deeper nesting is refused before parsing, so that no
// recursive walk of a value (writing it, comparing it) can exhaust the transfer thread's stack.
constexpr int kMaxReplyDepth = 256;
// Most bytes of a non-string "error" value written into an error text.
constexpr std::size_t kMaxErrorTextBytes = 1024;

// At most `max_bytes` of `text`, cut before a character rather than inside one.
std::string CutAtCharacter(const std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string VelkaraHttpBaseUrl() {
  return GetEnvVar(kVelkaraHttpEndpointVariable).value_or(kDefaultVelkaraHttpEndpoint);
}

absl::Status ValidateApiKey(std::string_view api_key) {
  if (api_key.empty()) return absl::InvalidArgumentError("API key is not specified!");
  for (char c : api_key) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return absl::InvalidArgumentError("API key contains control characters.");
    }
  }
  return absl::OkStatus();
}

std::vector<std::string> MakeVelkaraHeaders(const std::string& api_key) {
  return {"Content-Type: application/json", "Authorization: Basic " + api_key};
}

absl::StatusOr<std::string> MakeVelkaraPayload(const TextGenerationConfig& config, Json input,
                                               const std::string& model_name,
                                               const std::string& provider) {
  Json body = std::move(input);
  body["serving_id"] = {{"user_id", "user_id"},
                        {"model_id", {{"model", model_name}, {"service_provider", provider}}}};
  body["text_generation_config"] = {
      {"max_tokens", config.max_new_tokens},
      {"temperature", static_cast<double>(config.temperature)},
      {"top_p", static_cast<double>(config.top_p)},
      {"repetition_penalty", static_cast<double>(config.repetition_penalty)},
      {"frequency_penalty", static_cast<double>(config.frequency_penalty)},
      {"presence_penalty", static_cast<double>(config.presence_penalty)},
      {"stop_sequences", Json::array()},
      {"stream", true},
  };
  for (const std::string& stop : config.stop_sequences) {
    body["text_generation_config"]["stop_sequences"].push_back(stop);
  }
  try {
    return body.dump();
  } catch (const Json::exception& error) {
    return absl::InvalidArgumentError(
        absl::StrCat("Request text is not valid UTF-8: ", error.what()));
  }
}

std::optional<std::int32_t> GetInputTokensDelta(const Json& line) {
  return UsageCount(line, "promptTokens");
}

std::optional<std::int32_t> GetOutputTokensDelta(const Json& line) {
  return UsageCount(line, "completionTokens");
}

Chunk ParseVelkaraReplyLine(VelkaraEndpoint endpoint, const std::string& line) {
  VLOG(2) << "VelkaraResponseParser::Parse: Parsing line of length: " << line.size() << ".";
  Chunk chunk;
  if (JsonNestsDeeperThan(line, kMaxReplyDepth)) {
    chunk.kind = Chunk::Kind::kError;
    chunk.text = absl::StrCat("Reply line is nested more than ", kMaxReplyDepth, " levels deep.");
    return chunk;
  }
  // Ill-formed UTF-8 becomes U+FFFD: the JSON parser refuses the line otherwise, and its text
  // would be lost. An incomplete sequence at the very end (a delivery cut inside a character)
  // leaves the value incomplete either way, so the held text is completed by the next line.
  std::string repaired;
  const std::string& text = IsWellFormedUtf8(line) ? line : (repaired = ReplaceIllFormedUtf8(line));
  Json value;
  try {
    value = Json::parse(text);
  } catch (const Json::parse_error& error) {
    // Only text that ran out before the value was complete can be finished by later lines
    // (a pretty-printed object, or a line cut by a delivery boundary); anything else is dropped.
    chunk.kind = error.byte == text.size() + 1 ? Chunk::Kind::kInvalid : Chunk::Kind::kNoText;
    return chunk;
  } catch (...) {
    return chunk;
  }

  if (const Json* text = TextOf(endpoint, value); text != nullptr) {
    chunk.kind = Chunk::Kind::kText;
    chunk.text = text->get<std::string>();
  } else if (value.is_object() && value.contains("error")) {
    const Json& error = value["error"];
    chunk.kind = Chunk::Kind::kError;
    auto message = error.is_object() ? error.find("message") : error.end();
    if (error.is_object() && message != error.end() && message->is_string()) {
      chunk.text = message->get<std::string>();
    } else if (error.is_string()) {
      chunk.text = error.get<std::string>();
    } else {
      chunk.text = CutAtCharacter(error.dump(-1, ' ', false, Json::error_handler_t::replace),
                                  kMaxErrorTextBytes);
    }
    return chunk;
  }
  chunk.input_tokens_delta = GetInputTokensDelta(value);
  chunk.output_tokens_delta = GetOutputTokensDelta(value);
  return chunk;
}

}  // namespace velkara::library

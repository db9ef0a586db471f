/*
 * Turns a model directory into `LLMMetadata`. `LoadFileContent` reads "config.json" as raw bytes,
 * `LLMConfigJson::FromJson` extracts its two required string members, and `LoadLLMMetadata`
 * accepts only the "gguf" type and joins the directory and the model path with "/". Every failure
 * is returned as a status, and JSON library exceptions are caught and converted into
 * InvalidArgument.
 */
#include "library/llm/local/llm_metadata.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "nlohmann/json.hpp"
#include "re2/re2.h"

namespace velkara::library {
namespace {

constexpr char kModelConfigFilename[] = "config.json";

const RE2& NewlinePattern() {
  // The pattern is built once and never deleted, so it stays usable during static destruction.
  // "\r\n" is listed first so that a CRLF becomes one "\n", not two.
  static const RE2* const pattern = new RE2("\r\n|\r");
  return *pattern;
}

}  // namespace

absl::StatusOr<LLMConfigJson> LLMConfigJson::FromJson(const std::string& text) {
  try {
    // Comments are not allowed, and any text after the value makes the parse throw. Both cases end
    // in "Failed to parse JSON".
    const nlohmann::json json = nlohmann::json::parse(text, /*cb=*/nullptr,
                                                      /*allow_exceptions=*/true,
                                                      /*ignore_comments=*/false);
    // An array or other non-object parses fine but is reported as missing model_path. A member
    // that is not a string makes `get<std::string>` throw, which is caught below.
    if (!json.is_object() || !json.contains("model_path")) {
      return absl::InvalidArgumentError("Missing required field: model_path");
    }
    LLMConfigJson config;
    config.model_path = json.at("model_path").get<std::string>();
    if (!json.contains("model_type")) {
      return absl::InvalidArgumentError("Missing required field: model_type");
    }
    config.model_type = json.at("model_type").get<std::string>();
    return config;
  } catch (const nlohmann::json::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("Failed to parse JSON: ", e.what()));
  }
}

absl::StatusOr<LLMMetadata> LoadLLMMetadata(const LocalLLMConfig& config) {
  absl::StatusOr<std::string> content =
      LoadFileContent(absl::StrCat(config.model_path, "/", kModelConfigFilename), false);
  if (!content.ok()) return content.status();
  absl::StatusOr<LLMConfigJson> description = LLMConfigJson::FromJson(*content);
  if (!description.ok()) return description.status();
  // The comparison is case-sensitive, so "GGUF" is refused.
  if (description->model_type != "gguf") {
    return absl::InvalidArgumentError(
        absl::StrCat("Unsupported model type: ", description->model_type));
  }
  // Device and generation defaults come from the caller's config. Other members of the file, such
  // as max_new_tokens, are ignored. An empty model_path member yields the directory followed by
  // "/".
  return LLMMetadata{absl::StrCat(config.model_path, "/", description->model_path), config.device,
                     config.default_config};
}

absl::StatusOr<std::string> LoadFileContent(const std::string& path, bool normalize_newlines) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) {
    return absl::NotFoundError(absl::StrFormat("Failed to open file: %s", path));
  }
  // The file was opened in binary mode, so every byte, including "\r", is kept unless
  // normalisation is asked for.
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (normalize_newlines) RE2::GlobalReplace(&content, NewlinePattern(), "\n");
  return content;
}

}  // namespace velkara::library

#ifndef VELKARA_LIBRARY_LLM_LOCAL_LLM_METADATA_H_
#define VELKARA_LIBRARY_LLM_LOCAL_LLM_METADATA_H_

// A local language model is configured by a directory holding "config.json", which names the model
// file inside the directory and its format:
//   {"model_path": "model.gguf", "model_type": "gguf"}
// `LoadLLMMetadata` reads that description and resolves it into the model file's full path, the
// device and the default generation settings.
//
// Example:
//   absl::StatusOr<LLMMetadata> metadata = LoadLLMMetadata(local_config);
//   if (!metadata.ok()) return metadata.status();
//   // metadata->model_path is "<dir>/model.gguf".
//
// Thread-safety: the functions share no mutable state.

#include <string>

#include "absl/status/statusor.h"
#include "library/core/hardware/device.h"
#include "library/llm/llm_interface.h"

namespace velkara::library {

// The parsed "config.json" of a model directory.
struct LLMConfigJson {
  std::string model_path;
  std::string model_type;

  // Parses the text of a description file (strict JSON, no comments). InvalidArgument "Failed to
  // parse JSON: ..." for bad JSON or a member that is not a string, "Missing required field:
  // model_path" / "Missing required field: model_type".
  static absl::StatusOr<LLMConfigJson> FromJson(const std::string& text);
};

// The resolved description of one local model.
struct LLMMetadata {
  // The directory, "/", then the description's "model_path".
  std::string model_path;
  Device device = DeviceType::kCPU;
  TextGenerationConfig default_config;
};

// Reads `config.model_path` + "/config.json". NotFound "Failed to open file: <path>" when it cannot
// be read, the parser's errors, InvalidArgument "Unsupported model type: <type>" for anything but
// "gguf". The model file itself is not checked here.
absl::StatusOr<LLMMetadata> LoadLLMMetadata(const LocalLLMConfig& config);

// The whole content of the file `path`, read byte for byte; with `normalize_newlines`, every "\r\n"
// and lone "\r" becomes "\n". NotFound "Failed to open file: <path>".
absl::StatusOr<std::string> LoadFileContent(const std::string& path, bool normalize_newlines);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_LLM_LOCAL_LLM_METADATA_H_

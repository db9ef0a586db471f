/*
 * Builds a local model from a configured path. Paths whose extension is not exactly ".onnx" are
 * rejected, and the rest are loaded with ONNX Runtime using one thread per hardware thread.
 */
#include "library/backends/onnx/local_model_factory.h"

#include <filesystem>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "library/backends/onnx/onnx_model.h"

namespace velkara {
namespace {

constexpr char kOnnxExtension[] = ".onnx";
constexpr char kTorchExtension[] = ".pt";

}  // namespace

absl::StatusOr<std::unique_ptr<const LocalModelInterface>> LocalModelFactory::CreateLocalModel(
    const LocalModelCreationConfig& config) const {
  if (config.model_path.empty()) return absl::InvalidArgumentError("Model path is not specified!");
  // The extension includes the dot and is compared case-sensitively. "vad.ONNX" is rejected, and a
  // path with no extension reports "[]".
  const std::string extension = std::filesystem::path(config.model_path).extension().string();
  if (extension != kOnnxExtension) {
    return absl::InvalidArgumentError(
        absl::StrCat("Unsupported model type: [", extension, "]. Only ONNX (", kOnnxExtension,
                     ") and Torch (", kTorchExtension, ") are supported."));
  }
  LOG(INFO) << "Creating ONNX model...";
  absl::StatusOr<std::unique_ptr<library::OnnxModel>> model = library::OnnxModel::Create(
      config.model_path, static_cast<int>(std::thread::hardware_concurrency()), config.device);
  if (!model.ok()) return model.status();
  // Load errors pass through unchanged; on success the model is handed back as a const interface
  // pointer.
  return std::unique_ptr<const LocalModelInterface>(std::move(*model));
}

}  // namespace velkara

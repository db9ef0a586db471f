/*
 * Provides a scratch folder under the system temporary folder that is removed recursively on
 * destruction, and wraps a lone model file in a folder holding a symlink to it plus a config.json
 * naming that link.
 */
#include "examples/demo_files.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace velkara::examples {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp rewrites the six X's in place, so on success `pattern` already holds the new folder's
  // path.
  std::string pattern = (fs::temp_directory_path() / (prefix + "_XXXXXX")).string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

absl::StatusOr<std::string> LlmModelDirectory(const std::string& path,
                                              const std::string& work_dir) {
  if (fs::is_directory(path)) return path;
  const fs::path dir = fs::path(work_dir) / "llm";
  std::error_code error;
  fs::create_directories(dir, error);
  // An absolute target keeps the link valid when `path` is relative; a model.gguf already in `dir`
  // makes this fail.
  if (!error) fs::create_symlink(fs::absolute(path), dir / "model.gguf", error);
  if (error) return absl::InternalError("Cannot link the model file: " + error.message());
  std::ofstream config(dir / "config.json");
  config << R"({"model_path": "model.gguf", "model_type": "gguf"})"
         << "\n";
  config.close();
  if (!config) return absl::InternalError("Cannot write config.json in " + dir.string());
  return dir.string();
}

}  // namespace velkara::examples

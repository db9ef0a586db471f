#ifndef VELKARA_EXAMPLES_DEMO_FILES_H_
#define VELKARA_EXAMPLES_DEMO_FILES_H_

// What the demo hosts share of the file system: a temporary folder removed at exit, and the local
// model folder the library loads, made for a bare GGUF file.
//
// Example:
//   TempDir temp("velkara_demo");
//   absl::StatusOr<std::string> model = LlmModelDirectory("/models/chat.gguf", temp.path());
//
// Thread-safety: a `TempDir` belongs to one thread; `LlmModelDirectory` may run on several threads
// with different work folders.

#include <string>

#include "absl/status/statusor.h"

namespace velkara::examples {

// A new folder under the system's temporary folder, removed with everything in it when the object
// is destroyed. `path()` is empty when the folder could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A local model folder for `path`: itself when it is a folder, else the folder `work_dir`/llm whose
// config.json names a link to the GGUF file `path`. Internal when the folder cannot be made.
absl::StatusOr<std::string> LlmModelDirectory(const std::string& path, const std::string& work_dir);

}  // namespace velkara::examples

#endif  // VELKARA_EXAMPLES_DEMO_FILES_H_

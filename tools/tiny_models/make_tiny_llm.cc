// Writes a tiny random-weight model directory (config.json + model.gguf) for tests, benchmarks and
// the demo.
//
// Usage: make_tiny_llm OUT_DIR [chat|embedding] [context_length]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/tiny_models/tiny_llm.h"

// Exits with 2 on a usage error and with 1 when the model cannot be written; on success it prints
// the directory so a caller can capture it.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "Usage: %s OUT_DIR [chat|embedding] [context_length]\n", argv[0]);
    return 2;
  }
  velkara::testing::TinyLlmOptions options;
  // The word "chat" leaves options.kind as it was constructed.
  if (argc > 2) {
    const std::string kind = argv[2];
    if (kind == "embedding") {
      options.kind = velkara::testing::TinyLlmKind::kEmbedding;
    } else if (kind != "chat") {
      std::fprintf(stderr, "Unknown kind '%s': use chat or embedding.\n", kind.c_str());
      return 2;
    }
  }
  // atoi yields 0 for text that is not a number, for example "abc", so such an argument fails the
  // check below just like a zero or negative one.
  if (argc > 3) options.context_length = std::atoi(argv[3]);
  if (options.context_length <= 0) {
    std::fprintf(stderr, "The context length must be a positive number.\n");
    return 2;
  }
  absl::StatusOr<std::string> dir = velkara::testing::MakeTinyLlmDirectory(argv[1], options);
  if (!dir.ok()) {
    std::fprintf(stderr, "%s\n", dir.status().ToString().c_str());
    return 1;
  }
  std::printf("%s\n", dir->c_str());
  return 0;
}

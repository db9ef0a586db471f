// Writes a tiny random-weight whisper.cpp model for tests, benchmarks and the demo.
//
// Usage: make_tiny_whisper OUT_FILE [english|multilingual] [text_context]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/tiny_models/tiny_whisper.h"

// Returns 2 for a bad argument count or kind and 1 when writing fails; on success it prints the
// output path.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "Usage: %s OUT_FILE [english|multilingual] [text_context]\n", argv[0]);
    return 2;
  }
  velkara::testing::TinyWhisperOptions options;
  if (argc > 2) {
    const std::string kind = argv[2];
    // The word "english" keeps the options' default multilingual setting, and any other word
    // except "multilingual" is rejected.
    if (kind == "multilingual") {
      options.multilingual = true;
    } else if (kind != "english") {
      std::fprintf(stderr, "Unknown kind '%s': use english or multilingual.\n", kind.c_str());
      return 2;
    }
  }
  // A third argument overrides the default text context, and MakeTinyWhisper receives whatever
  // atoi parses.
  if (argc > 3) options.text_context = std::atoi(argv[3]);
  const absl::Status status = velkara::testing::MakeTinyWhisper(argv[1], options);
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.ToString().c_str());
    return 1;
  }
  std::printf("%s\n", argv[1]);
  return 0;
}

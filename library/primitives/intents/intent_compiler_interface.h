#ifndef VELKARA_LIBRARY_PRIMITIVES_INTENTS_INTENT_COMPILER_INTERFACE_H_
#define VELKARA_LIBRARY_PRIMITIVES_INTENTS_INTENT_COMPILER_INTERFACE_H_

// Intents as the host defines them, and in the compiled form the intent matcher takes.
//
// Example:
//   absl::StatusOr<std::vector<CompiledIntent>> compiled =
//       compiler->CompileIntents({{"greet", {"Hello!", "Good morning"}}});
//   // (*compiled)[0].normalized_phrases == {"hello", "good morning"}

#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace velkara {

struct Intent {
  std::string name;
  // Example phrases, in the host's order.
  std::vector<std::string> phrases;
};

struct CompiledIntent {
  // As given, not normalised.
  std::string name;
  // `NormalizeText` of each phrase, same order and count.
  std::vector<std::string> normalized_phrases;
  // Empty when compiled without an embedder; otherwise one vector per normalised phrase.
  std::vector<std::vector<float>> phrase_embeddings;
};

// `CompileIntents` is const and thread-safe.
class IntentCompilerInterface {
 public:
  virtual ~IntentCompilerInterface() = default;

  // All or nothing: one empty phrase anywhere fails the whole compilation.
  virtual absl::StatusOr<std::vector<CompiledIntent>> CompileIntents(
      const std::vector<Intent>& intents) const = 0;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_PRIMITIVES_INTENTS_INTENT_COMPILER_INTERFACE_H_

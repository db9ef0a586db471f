#ifndef VELKARA_LIBRARY_PRIMITIVES_INTENTS_LOCAL_LOCAL_INTENT_COMPILER_H_
#define VELKARA_LIBRARY_PRIMITIVES_INTENTS_LOCAL_LOCAL_INTENT_COMPILER_H_

// Compiles intents on the caller's thread: normalises every phrase and, with an embedder, embeds
// all normalised phrases of all intents in one batch.
//
// Example:
//   auto compiler = LocalIntentCompiler::Create(embedder);
//   auto compiled = (*compiler)->CompileIntents(intents);
//
// Thread-safety: immutable after creation; `CompileIntents` may run on any number of threads.

#include <memory>
#include <optional>
#include <vector>

#include "absl/status/statusor.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/primitives/intents/intent_compiler_interface.h"

namespace velkara::library {

class LocalIntentCompiler : public IntentCompilerInterface {
 public:
  // No embedder: compiled intents carry no embeddings. A present but null embedder fails.
  static absl::StatusOr<std::unique_ptr<LocalIntentCompiler>> Create(
      std::optional<std::shared_ptr<const TextEmbedderInterface>> embedder);

  absl::StatusOr<std::vector<CompiledIntent>> CompileIntents(
      const std::vector<Intent>& intents) const override;

 private:
  explicit LocalIntentCompiler(std::optional<std::shared_ptr<const TextEmbedderInterface>> embedder)
      : embedder_(std::move(embedder)) {}

  const std::optional<std::shared_ptr<const TextEmbedderInterface>> embedder_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_INTENTS_LOCAL_LOCAL_INTENT_COMPILER_H_

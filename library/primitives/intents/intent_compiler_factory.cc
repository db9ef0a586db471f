/*
 * Builds LocalIntentCompiler instances behind IntentCompilerInterface. The overload taking an
 * embedder passes it on wrapped in an optional, so Create rejects a null one. The overload without
 * passes nullopt, so compiled intents carry no embeddings.
 */
#include "library/primitives/intents/intent_compiler_factory.h"

#include <utility>

#include "library/primitives/intents/local/local_intent_compiler.h"

namespace velkara {
namespace {

absl::StatusOr<std::unique_ptr<IntentCompilerInterface>> Make(
    std::optional<std::shared_ptr<const TextEmbedderInterface>> embedder) {
  auto compiler = library::LocalIntentCompiler::Create(std::move(embedder));
  if (!compiler.ok()) return compiler.status();
  // Converts the owned LocalIntentCompiler pointer to the interface type the factory returns.
  return std::unique_ptr<IntentCompilerInterface>(*std::move(compiler));
}

}  // namespace

absl::StatusOr<std::unique_ptr<IntentCompilerInterface>>
IntentCompilerFactory::CreateIntentCompiler(
    std::shared_ptr<const TextEmbedderInterface> embedder) const {
  return Make(std::move(embedder));
}

absl::StatusOr<std::unique_ptr<IntentCompilerInterface>>
IntentCompilerFactory::CreateIntentCompiler() const {
  return Make(std::nullopt);
}

}  // namespace velkara

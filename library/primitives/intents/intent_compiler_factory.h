#ifndef VELKARA_LIBRARY_PRIMITIVES_INTENTS_INTENT_COMPILER_FACTORY_H_
#define VELKARA_LIBRARY_PRIMITIVES_INTENTS_INTENT_COMPILER_FACTORY_H_

// Creates intent compilers.
//
// Example:
//   IntentCompilerFactory factory;
//   auto compiler = factory.CreateIntentCompiler(embedder);  // Phrases are also embedded.
//
// Thread-safety: stateless.

#include <memory>

#include "absl/status/statusor.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/primitives/intents/intent_compiler_interface.h"

namespace velkara {

class IntentCompilerFactory {
 public:
  virtual ~IntentCompilerFactory() = default;

  // A null `embedder` fails with InvalidArgument.
  virtual absl::StatusOr<std::unique_ptr<IntentCompilerInterface>> CreateIntentCompiler(
      std::shared_ptr<const TextEmbedderInterface> embedder) const;

  // Compiled intents will carry no embeddings.
  virtual absl::StatusOr<std::unique_ptr<IntentCompilerInterface>> CreateIntentCompiler() const;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_PRIMITIVES_INTENTS_INTENT_COMPILER_FACTORY_H_

/*
 * Builds a LocalRagRuntime when both an embedder and a store are given, and otherwise fails with
 * InvalidArgument, since no other runtime form exists.
 */
#include "library/primitives/knowledge/runtime/local/rag_runtime_factory.h"

#include <utility>

#include "absl/status/status.h"
#include "library/primitives/knowledge/runtime/local/local_rag_runtime.h"

namespace velkara::library {

absl::StatusOr<std::unique_ptr<RagRuntimeInterface>> RagRuntimeFactory::Create(
    std::shared_ptr<const TextEmbedderInterface> embedder,
    std::shared_ptr<const KnowledgeStoreInterface> knowledge_store) const {
  if (embedder == nullptr || knowledge_store == nullptr) {
    return absl::InvalidArgumentError(
        "Remote RAG Runtime is unsupported. Provide both knowledge store and embedder for local "
        "implementation!");
  }
  absl::StatusOr<std::unique_ptr<LocalRagRuntime>> runtime =
      LocalRagRuntime::Create(std::move(embedder), std::move(knowledge_store));
  // A failure from LocalRagRuntime::Create is returned unchanged.
  if (!runtime.ok()) return runtime.status();
  // Moves ownership into a pointer of the interface type.
  return std::unique_ptr<RagRuntimeInterface>(*std::move(runtime));
}

}  // namespace velkara::library

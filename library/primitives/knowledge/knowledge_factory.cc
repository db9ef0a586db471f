/*
 * Builds a knowledge base from whichever alternative the creation config holds. Local knowledge is
 * built over the given embedder and the local config's get and compile settings; remote knowledge
 * is a client made from the API key and compile config. Creation failures pass through unchanged,
 * and the concrete owning pointer is converted to the interface type.
 */
#include "library/primitives/knowledge/knowledge_factory.h"

#include <utility>

#include "absl/status/status.h"
#include "library/primitives/knowledge/cloud/knowledge_v1_client.h"
#include "library/primitives/knowledge/local/local_knowledge.h"

namespace velkara {

absl::StatusOr<std::unique_ptr<KnowledgeInterface>> KnowledgeFactory::CreateKnowledge(
    std::optional<std::shared_ptr<const TextEmbedderInterface>> embedder,
    const KnowledgeCreationConfig& config) const {
  if (const auto* local = std::get_if<LocalKnowledgeConfig>(&config)) {
    // An absent optional and a present null pointer are both refused.
    if (!embedder.has_value() || *embedder == nullptr) {
      return absl::InvalidArgumentError("Embedder is required for Knowledge creation!");
    }
    absl::StatusOr<std::unique_ptr<library::LocalKnowledge>> knowledge =
        library::LocalKnowledge::Create(*std::move(embedder), local->knowledge_get_config,
                                        local->knowledge_compile_config);
    if (!knowledge.ok()) return knowledge.status();
    return std::unique_ptr<KnowledgeInterface>(*std::move(knowledge));
  }
  // The embedder argument is never read on this path.
  if (const auto* remote = std::get_if<RemoteKnowledgeConfig>(&config)) {
    absl::StatusOr<std::unique_ptr<library::KnowledgeV1Client>> client =
        library::KnowledgeV1Client::Create(remote->knowledge_compile_config, remote->api_key);
    if (!client.ok()) return client.status();
    return std::unique_ptr<KnowledgeInterface>(*std::move(client));
  }
  // Reached only when the variant holds neither alternative, as happens when it is valueless after
  // a throwing assignment.
  return absl::InvalidArgumentError("Invalid knowledge config!");
}

}  // namespace velkara

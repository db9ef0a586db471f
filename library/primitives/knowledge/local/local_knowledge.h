#ifndef VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_LOCAL_LOCAL_KNOWLEDGE_H_
#define VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_LOCAL_LOCAL_KNOWLEDGE_H_

// Knowledge without a service: compiled texts (or the sentence chunks of a document) are embedded
// into an in-memory store under their knowledge id, and retrieval returns the best-matching texts
// of the requested ids for the last utterance of the conversation. Ids are free-form; nothing is
// persisted.
//
// Example:
//   absl::StatusOr<std::unique_ptr<LocalKnowledge>> knowledge =
//       LocalKnowledge::Create(embedder, {}, {.parsing_config = {500, 100}});
//   (*knowledge)->CompileKnowledge("faq", {"Opening hours are 9 to 5."});
//
// Thread-safety: thread-safe. Compilations and removals may overlap retrievals; a retrieval sees
// each id either before or after a concurrent change, never half of one.

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/primitives/knowledge/document.h"
#include "library/primitives/knowledge/knowledge_interface.h"
#include "library/primitives/knowledge/knowledge_store/knowledge_store_interface.h"
#include "library/primitives/knowledge/runtime/local/rag_runtime_interface.h"

namespace velkara::library {

class LocalKnowledge : public KnowledgeInterface {
 public:
  // InvalidArgument "Embedder is required for LocalKnowledge creation!" for a null embedder; the
  // chunker's status when the ICU data folder is missing.
  static absl::StatusOr<std::unique_ptr<LocalKnowledge>> Create(
      std::shared_ptr<const TextEmbedderInterface> embedder, const KnowledgeGetConfig& get_config,
      const KnowledgeCompileConfig& compile_config);

  // No component may be null; `rag_runtime` must read `knowledge_store`.
  LocalKnowledge(std::unique_ptr<const RagRuntimeInterface> rag_runtime,
                 std::unique_ptr<const DocumentParserInterface> document_parser,
                 std::unique_ptr<const DocumentsFactoryInterface> document_factory,
                 std::shared_ptr<KnowledgeStoreInterface> knowledge_store,
                 const KnowledgeGetConfig& knowledge_get_config,
                 const KnowledgeCompileConfig& knowledge_compile_config);

  // NotFound "KnowledgeCollection with id [<id>] not found" for the first unknown id; the
  // retriever's failures otherwise.
  absl::StatusOr<std::vector<std::string>> GetKnowledge(
      const KnowledgeGetInput& input) const override;

  // Replaces what `knowledge_id` held; a failure leaves it as it was.
  absl::StatusOr<std::vector<std::string>> CompileKnowledge(
      const std::string& knowledge_id, const std::vector<std::string>& records) const override;

  // The document's chunks under the compile configuration's limits; the failures of the documents
  // factory, the chunker and the store, in that order; nothing is stored on failure.
  absl::StatusOr<std::vector<std::string>> CompileKnowledge(const std::string& knowledge_id,
                                                            const File& file) const override;

  // NotFound "KnowledgeCollection with id [<id>] not found!" for an unknown id.
  absl::Status RemoveKnowledge(const std::string& knowledge_id) const override;

 private:
  const std::unique_ptr<const RagRuntimeInterface> rag_runtime_;
  const std::unique_ptr<const DocumentParserInterface> document_parser_;
  const std::unique_ptr<const DocumentsFactoryInterface> document_factory_;
  const std::shared_ptr<KnowledgeStoreInterface> knowledge_store_;
  const KnowledgeGetConfig knowledge_get_config_;
  const KnowledgeCompileConfig knowledge_compile_config_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_LOCAL_LOCAL_KNOWLEDGE_H_

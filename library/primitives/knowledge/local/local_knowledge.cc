/*
 * Wires local knowledge from one embedder: Create builds a sentence chunker, an in-memory store
 * over the embedder and a runtime that reads that same store. The instance then routes retrieval
 * to the runtime, and compilation and removal to the store. Document compilation first turns the
 * file into chunks with the documents factory and chunker under the parsing limits, then compiles
 * those chunks exactly as a list of texts. All mutable state lives in the store, which is why the
 * const methods can still change knowledge.
 */
#include "library/primitives/knowledge/local/local_knowledge.h"

#include <utility>

#include "library/common/logging.h"
#include "library/primitives/knowledge/chunker.h"
#include "library/primitives/knowledge/documents_factory.h"
#include "library/primitives/knowledge/knowledge_store/knowledge_store.h"
#include "library/primitives/knowledge/runtime/local/rag_runtime_factory.h"

namespace velkara::library {

absl::StatusOr<std::unique_ptr<LocalKnowledge>> LocalKnowledge::Create(
    std::shared_ptr<const TextEmbedderInterface> embedder, const KnowledgeGetConfig& get_config,
    const KnowledgeCompileConfig& compile_config) {
  // Checked here so that a null embedder fails with a status instead of reaching the store
  // constructor's CHECK.
  if (embedder == nullptr) {
    return absl::InvalidArgumentError("Embedder is required for LocalKnowledge creation!");
  }
  absl::StatusOr<std::unique_ptr<DocumentChunker>> chunker = DocumentChunker::Create();
  if (!chunker.ok()) return chunker.status();
  // The store is shared: the runtime reads collections from it while this object writes them, so
  // both must hold the same instance.
  auto store = std::make_shared<KnowledgeStore>(embedder);
  absl::StatusOr<std::unique_ptr<RagRuntimeInterface>> runtime =
      RagRuntimeFactory().Create(std::move(embedder), store);
  if (!runtime.ok()) return runtime.status();
  return std::make_unique<LocalKnowledge>(*std::move(runtime), *std::move(chunker),
                                          std::make_unique<DocumentsFactory>(), std::move(store),
                                          get_config, compile_config);
}

LocalKnowledge::LocalKnowledge(std::unique_ptr<const RagRuntimeInterface> rag_runtime,
                               std::unique_ptr<const DocumentParserInterface> document_parser,
                               std::unique_ptr<const DocumentsFactoryInterface> document_factory,
                               std::shared_ptr<KnowledgeStoreInterface> knowledge_store,
                               const KnowledgeGetConfig& knowledge_get_config,
                               const KnowledgeCompileConfig& knowledge_compile_config)
    : rag_runtime_(std::move(rag_runtime)),
      document_parser_(std::move(document_parser)),
      document_factory_(std::move(document_factory)),
      knowledge_store_(std::move(knowledge_store)),
      knowledge_get_config_(knowledge_get_config),
      knowledge_compile_config_(knowledge_compile_config) {
  // Every method dereferences these without checking, so a null component stops the process at
  // construction.
  CHECK(rag_runtime_ != nullptr) << "rag_runtime";
  CHECK(document_parser_ != nullptr) << "document_parser";
  CHECK(document_factory_ != nullptr) << "document_factory";
  CHECK(knowledge_store_ != nullptr) << "knowledge_store";
}

absl::StatusOr<std::vector<std::string>> LocalKnowledge::GetKnowledge(
    const KnowledgeGetInput& input) const {
  // The get configuration, fixed at creation, sets the threshold and top_k of every retrieval.
  return rag_runtime_->GetKnowledge(knowledge_get_config_, input.knowledge_ids, input.events);
}

absl::StatusOr<std::vector<std::string>> LocalKnowledge::CompileKnowledge(
    const std::string& knowledge_id, const std::vector<std::string>& records) const {
  VLOG(1) << "LocalKnowledge::CompileKnowledge: " << records.size() << " texts.";
  // The store takes its texts by rvalue, so a copy is made and `records` stays intact to be
  // returned on success.
  if (absl::Status status = knowledge_store_->CreateKnowledgeCollection(
          std::vector<std::string>(records), knowledge_id);
      !status.ok()) {
    return status;
  }
  return records;
}

absl::StatusOr<std::vector<std::string>> LocalKnowledge::CompileKnowledge(
    const std::string& knowledge_id, const File& file) const {
  absl::StatusOr<std::vector<std::string>> chunks = ChunkFile(
      *document_factory_, *document_parser_, knowledge_compile_config_.parsing_config, file);
  if (!chunks.ok()) return chunks.status();
  // The chunks go through the text overload, so a document and a list of texts are stored and
  // returned the same way.
  return CompileKnowledge(knowledge_id, *chunks);
}

absl::Status LocalKnowledge::RemoveKnowledge(const std::string& knowledge_id) const {
  return knowledge_store_->RemoveKnowledgeCollection(knowledge_id);
}

}  // namespace velkara::library

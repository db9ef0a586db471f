#ifndef VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_RECORDS_H_
#define VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_RECORDS_H_

// The vocabulary of knowledge retrieval shared by the knowledge bases, conversation memory, the
// knowledge node and the C interface: records with their embeddings, immutable collections of them,
// the retrieval and compilation settings, the creation configuration of a knowledge base and the
// documents handed to compilation.
//
// Example:
//   velkara::KnowledgeCreationConfig config = velkara::LocalKnowledgeConfig{};
//   velkara::File file{.content = {'H', 'i', '.'}, .type = velkara::File::kPlainText};

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace velkara {

// One retrievable text with its embedding. Every record searched together with a query must have
// at least the dimension of the query's embedding.
struct KnowledgeRecord {
  std::string text = {};
  std::vector<float> embedding = {};
  // Free labels; compiled knowledge leaves them empty, memory stores a fact's topics here.
  std::vector<std::string> metadata = {};
};

// Records in the order their texts were given. Shared as `std::shared_ptr<const ...>` and never
// changed once built: replacing knowledge means building a new collection.
struct KnowledgeCollection {
  std::vector<KnowledgeRecord> knowledge_records = {};
};

struct RetrievalConfig {
  // The lowest dot-product score a record may have and still be returned (equal passes).
  float threshold = 0.5f;
  // The most texts one retrieval returns; compared as an unsigned count, so negative is no limit.
  int32_t top_k = 10;
};

struct KnowledgeGetConfig {
  RetrievalConfig retrieval_config = {};
};

// Limits of document chunking, both compared with counts as unsigned numbers (negative: no limit).
struct ParsingConfig {
  // The most bytes of whole sentences joined into one chunk; a longer sentence is a chunk alone.
  int32_t max_chars_per_chunk = 0;
  // The most chunks one document may produce; more is a failure, not a truncation.
  int32_t max_chunks_per_document = 0;
};

struct KnowledgeCompileConfig {
  ParsingConfig parsing_config = {};
};

struct LocalKnowledgeConfig {
  KnowledgeGetConfig knowledge_get_config = {};
  KnowledgeCompileConfig knowledge_compile_config = {};
};

struct RemoteKnowledgeConfig {
  KnowledgeCompileConfig knowledge_compile_config = {};
  std::string api_key = {};
};

// Alternative 0 creates local knowledge, alternative 1 a client of the remote knowledge service.
using KnowledgeCreationConfig = std::variant<LocalKnowledgeConfig, RemoteKnowledgeConfig>;

// A document handed to compilation: its bytes (not NUL-terminated) and their type.
struct File {
  enum Type : int32_t {
    kUnspecified = 0,
    // The only type compilation accepts.
    kPlainText = 1,
  };

  std::vector<char> content = {};
  Type type = kUnspecified;
};

// Raw bytes handed across the C interface.
struct Content {
  std::vector<char> bytes = {};
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_RECORDS_H_

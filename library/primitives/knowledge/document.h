#ifndef VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_DOCUMENT_H_
#define VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_DOCUMENT_H_

// A document on its way to becoming knowledge, and the two steps that take it there: a file becomes
// a document (`DocumentsFactoryInterface`), a document's text is cut into chunks
// (`DocumentParserInterface`).
//
// Example:
//   absl::StatusOr<Document> document = factory.Create(file);
//   absl::StatusOr<Document> parsed = parser->Parse(config, *std::move(document));
//   // parsed->chunks are the texts to compile.

#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "library/primitives/knowledge/knowledge_records.h"

namespace velkara::library {

struct Document {
  // The full text as UTF-8 bytes.
  std::string text = {};
  // The chunks in document order; empty until parsed.
  std::vector<std::string> chunks = {};
};

// Implementations are stateless and thread-safe.
class DocumentsFactoryInterface {
 public:
  virtual ~DocumentsFactoryInterface() = default;

  virtual absl::StatusOr<Document> Create(const File& file) const = 0;
};

// Implementations are stateless and thread-safe.
class DocumentParserInterface {
 public:
  virtual ~DocumentParserInterface() = default;

  // Takes the document over and returns it with its text unchanged and its chunks filled in.
  virtual absl::StatusOr<Document> Parse(const ParsingConfig& config,
                                         Document&& document) const = 0;
};

// The chunks of `file`: a document from `factory`, cut by `parser` under `config`. The first
// failure is returned and no chunks.
inline absl::StatusOr<std::vector<std::string>> ChunkFile(const DocumentsFactoryInterface& factory,
                                                          const DocumentParserInterface& parser,
                                                          const ParsingConfig& config,
                                                          const File& file) {
  absl::StatusOr<Document> document = factory.Create(file);
  if (!document.ok()) return document.status();
  absl::StatusOr<Document> parsed = parser.Parse(config, *std::move(document));
  if (!parsed.ok()) return parsed.status();
  return std::move(parsed->chunks);
}

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_DOCUMENT_H_

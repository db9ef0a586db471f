#ifndef VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_DOCUMENTS_FACTORY_H_
#define VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_DOCUMENTS_FACTORY_H_

// Turns a plain-text file into a document whose text is the file's bytes, unchanged.
//
// Example:
//   absl::StatusOr<Document> document = DocumentsFactory().Create(file);
//
// Thread-safety: stateless; any thread may call it.

#include "library/primitives/knowledge/document.h"

namespace velkara::library {

class DocumentsFactory : public DocumentsFactoryInterface {
 public:
  // InvalidArgument "File content is empty!" for empty content (whatever the type), else
  // InvalidArgument "Unsupported file type!" for a type other than plain text. The bytes are
  // neither decoded nor validated.
  absl::StatusOr<Document> Create(const File& file) const override;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_DOCUMENTS_FACTORY_H_

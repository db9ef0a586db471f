/*
 * Turns a file into a document by copying its bytes as the text. Empty content is refused first,
 * and only then any type but plain text.
 */
#include "library/primitives/knowledge/documents_factory.h"

#include "absl/status/status.h"

namespace velkara::library {

absl::StatusOr<Document> DocumentsFactory::Create(const File& file) const {
  if (file.content.empty()) return absl::InvalidArgumentError("File content is empty!");
  if (file.type != File::kPlainText) return absl::InvalidArgumentError("Unsupported file type!");
  return Document{.text = std::string(file.content.begin(), file.content.end())};
}

}  // namespace velkara::library

/*
 * Checks the factory's two refusals and their order, then that accepted bytes, including a NUL and
 * a 0xff byte, are copied unchanged and no chunks are produced.
 */
#include "library/primitives/knowledge/documents_factory.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velkara::library {
namespace {

TEST(DocumentsFactoryTest, RefusesEmptyContentBeforeItsType) {
  // The cast gives a value outside the named types; empty content is still the error reported for
  // it.
  for (File::Type type : {File::kUnspecified, File::kPlainText, static_cast<File::Type>(7)}) {
    EXPECT_EQ(DocumentsFactory().Create(File{.type = type}).status(),
              absl::InvalidArgumentError("File content is empty!"));
  }
}

TEST(DocumentsFactoryTest, AcceptsPlainTextOnly) {
  // With no type given, the file is not plain text and is refused.
  EXPECT_EQ(DocumentsFactory().Create(File{.content = {'a'}}).status(),
            absl::InvalidArgumentError("Unsupported file type!"));
  EXPECT_EQ(DocumentsFactory().Create(File{.content = {'a'}, .type = File::Type{2}}).status(),
            absl::InvalidArgumentError("Unsupported file type!"));
}

TEST(DocumentsFactoryTest, KeepsTheBytesUnchanged) {
  // The explicit length 11 keeps the embedded NUL and the bytes after it, which a plain C-string
  // constructor would stop at.
  const std::string bytes("Hi\0\xff there.", 11);
  absl::StatusOr<Document> document = DocumentsFactory().Create(
      File{.content = std::vector<char>(bytes.begin(), bytes.end()), .type = File::kPlainText});
  ASSERT_TRUE(document.ok()) << document.status();
  EXPECT_EQ(document->text, bytes);
  EXPECT_TRUE(document->chunks.empty());
}

}  // namespace
}  // namespace velkara::library

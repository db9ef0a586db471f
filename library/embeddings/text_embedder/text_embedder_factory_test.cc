/*
 * Tests the factory through CreateTextEmbedder alone. Remote and local creation errors must come
 * back unchanged, and a remote embedder with an unknown provider is still created. A tiny
 * generated embedding model must produce vectors, and a valueless variant must be refused.
 */
#include "library/embeddings/text_embedder/text_embedder_factory.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tools/tiny_models/tiny_llm.h"

namespace velkara {
namespace {

using ::testing::SizeIs;

TEST(TextEmbedderFactoryTest, RemoteCreationErrorsComeBackUnchanged) {
  const TextEmbedderFactory factory;
  // All three fields are empty, and the model-ID error is the one returned, so that check runs
  // before the key check.
  EXPECT_EQ(factory.CreateTextEmbedder(RemoteTextEmbedderConfig{}).status(),
            absl::InvalidArgumentError("Model ID must not be empty!"));
  EXPECT_EQ(factory.CreateTextEmbedder(RemoteTextEmbedderConfig{"velkara", "m", ""}).status(),
            absl::InvalidArgumentError("Velkara API key must not be empty!"));
}

// The provider is not checked at creation: "acme" yields a working object whose model id is set,
// and the error only appears when Embed is called.
TEST(TextEmbedderFactoryTest, AnyRemoteProviderIsCreatedAndFailsAtTheCall) {
  absl::StatusOr<std::unique_ptr<TextEmbedderInterface>> embedder =
      TextEmbedderFactory().CreateTextEmbedder(RemoteTextEmbedderConfig{"acme", "m", "k"});
  ASSERT_TRUE(embedder.ok()) << embedder.status();
  EXPECT_EQ((*embedder)->model_properties().model_id, "m");
  EXPECT_EQ((*embedder)->Embed("x").status(),
            absl::InvalidArgumentError("Unsupported service provider: acme."));
}

TEST(TextEmbedderFactoryTest, LocalErrorsAreTheLoadersOwn) {
  const TextEmbedderFactory factory;
  // An empty path and a missing file both fail inside the loader, and the factory passes those
  // statuses through as they are.
  EXPECT_EQ(factory.CreateTextEmbedder(LocalTextEmbedderConfig{}).status(),
            absl::InvalidArgumentError("Model path cannot be empty!"));
  EXPECT_EQ(factory.CreateTextEmbedder(LocalTextEmbedderConfig{"/nonexistent/model.gguf"}).status(),
            absl::InternalError("Failed to load model."));
}

TEST(TextEmbedderFactoryTest, LocalEmbedderRunsOnTheModel) {
  const std::string path =
      (std::filesystem::path(::testing::TempDir()) / "factory_embedding.gguf").string();
  velkara::testing::TinyLlmOptions options;
  options.kind = velkara::testing::TinyLlmKind::kEmbedding;
  // Writes a small embedding model into the test's temp directory, so the local path runs end to
  // end without a real model file.
  ASSERT_TRUE(velkara::testing::MakeTinyLlm(path, options).ok());
  absl::StatusOr<std::unique_ptr<TextEmbedderInterface>> embedder =
      TextEmbedderFactory().CreateTextEmbedder(LocalTextEmbedderConfig{path});
  ASSERT_TRUE(embedder.ok()) << embedder.status();
  EXPECT_EQ((*embedder)->model_properties().model_id, "llama");
  // Four texts must give four vectors in order, and the last vector's length is checked against
  // the tiny model's output.
  absl::StatusOr<std::vector<std::vector<float>>> vectors =
      (*embedder)->EmbedBatch({"one", "two", "three", "four"});
  ASSERT_TRUE(vectors.ok()) << vectors.status();
  ASSERT_THAT(*vectors, SizeIs(4));
  EXPECT_THAT((*vectors)[3], SizeIs(64));
}

TEST(TextEmbedderFactoryTest, ValuelessConfigIsRefused) {
  // A conversion that throws makes emplace fail after the old alternative is destroyed. This
  // leaves the variant valueless_by_exception, the one state that matches neither get_if branch.
  struct Throws {
    operator RemoteTextEmbedderConfig() const { throw 1; }  // NOLINT(google-explicit-constructor)
  };
  TextEmbedderCreationConfig config;
  try {
    config.emplace<RemoteTextEmbedderConfig>(Throws());
  } catch (int) {
  }
  ASSERT_TRUE(config.valueless_by_exception());
  EXPECT_EQ(TextEmbedderFactory().CreateTextEmbedder(config).status(),
            absl::InvalidArgumentError("Unsupported embedder config!"));
}

}  // namespace
}  // namespace velkara

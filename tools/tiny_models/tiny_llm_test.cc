/*
 * Checks that the files written by MakeTinyLlm and MakeTinyLlmDirectory load through llama.cpp
 * with what was asked for. A chat model keeps its trained context, has no encoder and carries the
 * ChatML template. An embedding model reports the configured width. Two runs with default options
 * give byte-identical files.
 */
#include "tools/tiny_models/tiny_llm.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "llama.h"

namespace velkara::testing {
namespace {

// Each name maps to a fixed path under gtest's temporary folder, so reruns write to the same
// files.
std::string TestDir(const std::string& name) {
  return std::filesystem::path(::testing::TempDir()) / ("tiny_llm_test_" + name);
}

TEST(TinyLlmTest, ChatModelLoadsWithItsTemplateAndTrainedContext) {
  TinyLlmOptions options;
  options.context_length = 512;
  absl::StatusOr<std::string> dir = MakeTinyLlmDirectory(TestDir("chat"), options);
  ASSERT_TRUE(dir.ok()) << dir.status();
  std::ifstream config(*dir + "/config.json");
  std::stringstream text;
  text << config.rdbuf();
  // The raw-string match needs this exact spacing, and it shows that the config names the model
  // file relative to the directory.
  EXPECT_NE(text.str().find(R"("model_path": "model.gguf")"), std::string::npos);

  llama_model* model =
      llama_model_load_from_file((*dir + "/model.gguf").c_str(), llama_model_default_params());
  ASSERT_NE(model, nullptr);
  // 512 differs from the default of 256, so this shows the option reaches the file rather than a
  // default.
  EXPECT_EQ(llama_model_n_ctx_train(model), 512);
  // A llama-architecture chat model is decoder-only.
  EXPECT_FALSE(llama_model_has_encoder(model));
  const char* tmpl = llama_model_chat_template(model, nullptr);
  ASSERT_NE(tmpl, nullptr);
  EXPECT_STREQ(tmpl, kTinyChatTemplate);
  llama_model_free(model);
}

TEST(TinyLlmTest, EmbeddingModelLoadsWithItsWidth) {
  const std::string path = TestDir("embedding.gguf");
  TinyLlmOptions options;
  options.kind = TinyLlmKind::kEmbedding;
  ASSERT_TRUE(MakeTinyLlm(path, options).ok());
  llama_model* model = llama_model_load_from_file(path.c_str(), llama_model_default_params());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(llama_model_n_embd(model), options.embedding_length);
  llama_model_free(model);
}

TEST(TinyLlmTest, SameOptionsGiveTheSameFile) {
  const std::string a = TestDir("a.gguf"), b = TestDir("b.gguf");
  ASSERT_TRUE(MakeTinyLlm(a, {}).ok());
  ASSERT_TRUE(MakeTinyLlm(b, {}).ok());
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::stringstream sa, sb;
  sa << fa.rdbuf();
  sb << fb.rdbuf();
  EXPECT_EQ(sa.str(), sb.str());
}

}  // namespace
}  // namespace velkara::testing

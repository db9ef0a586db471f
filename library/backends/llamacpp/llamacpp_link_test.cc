// Proves that llama.cpp links and runs: loads a vocabulary-only model and tokenizes a sentence.
#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "llama.h"

namespace {

TEST(LlamaCppTest, TokenizesWithAVocabularyOnlyModel) {
  // The variable must name a GGUF file whose vocabulary can be loaded; the test fails when it is
  // unset.
  const char* vocab_path = std::getenv("VELKARA_LLAMA_VOCAB");
  ASSERT_NE(vocab_path, nullptr);
  // The backend is started before any model is loaded and shut down after the model is freed.
  llama_backend_init();
  llama_model_params params = llama_model_default_params();
  params.vocab_only = true;
  llama_model* model = llama_model_load_from_file(vocab_path, params);
  ASSERT_NE(model, nullptr);
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const std::string text = "Hello world";
  std::vector<llama_token> tokens(64);
  // `add_special` is false, so only the sentence's own tokens come back. If more than 64 were
  // needed, the result would be negative and fail `EXPECT_GT`.
  const int n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                               static_cast<int32_t>(tokens.size()), /*add_special=*/false,
                               /*parse_special=*/false);
  EXPECT_GT(n, 0);
  std::string round_trip;
  for (int i = 0; i < n; ++i) {
    char piece[64];
    // A negative length means the piece did not fit in the 64-byte buffer.
    const int len = llama_token_to_piece(vocab, tokens[i], piece, sizeof(piece), 0, false);
    ASSERT_GE(len, 0);
    round_trip.append(piece, len);
  }
  // Only containment of "world" is checked, not exact equality with the input.
  EXPECT_NE(round_trip.find("world"), std::string::npos);
  llama_model_free(model);
  llama_backend_free();
}

}  // namespace

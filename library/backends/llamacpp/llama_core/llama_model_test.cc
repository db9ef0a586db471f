/*
 * Checks `LlamaModel` against llama.cpp's own answers on tiny GGUF models written into the test
 * temp directory, and checks the thread-count helpers against fixed expectations. `TinyModel`
 * writes a model file, `Load` opens it on the CPU, and `ForEachVocabulary` also loads the same
 * file vocabulary-only through llama.cpp so both tokenizers can be compared. Tests that reuse a
 * file name overwrite the earlier file, so each model is loaded right after its file is written.
 */
#include "library/backends/llamacpp/llama_core/llama_model.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/backends/llamacpp/headers.h"
#include "llama.h"
#include "tools/tiny_models/tiny_llm.h"

namespace velkara::library {
namespace {

using ::testing::SizeIs;
using ::testing::StartsWith;

// Writes `<name>.gguf` into the temp directory, replacing any earlier file of that name. A write
// failure is only recorded, so the path is still returned and the later `Load` fails too.
std::string TinyModel(const std::string& name, velkara::testing::TinyLlmOptions options) {
  const std::string path = std::filesystem::path(::testing::TempDir()) / (name + ".gguf");
  absl::Status status = velkara::testing::MakeTinyLlm(path, options);
  EXPECT_TRUE(status.ok()) << status;
  return path;
}

// Returns null when `Create` fails, after recording the status. Callers must `ASSERT_NE(model,
// nullptr)` before using the model.
std::unique_ptr<LlamaModel> Load(const std::string& path) {
  absl::StatusOr<std::unique_ptr<LlamaModel>> model = LlamaModel::Create(path, DeviceType::kCPU);
  EXPECT_TRUE(model.ok()) << model.status();
  return model.ok() ? std::move(*model) : nullptr;
}

// Runs `check` on our model and on llama.cpp's own vocabulary of the same file, for a tiny model of
// each kind (SentencePiece chat, WordPiece embedding).
void ForEachVocabulary(const std::string& name,
                       const std::function<void(LlamaModel&, const llama_vocab*)>& check) {
  // Both kinds use the same file name, so the embedding model overwrites the chat one. Each pass
  // loads its own file before the next write.
  for (auto kind :
       {velkara::testing::TinyLlmKind::kChat, velkara::testing::TinyLlmKind::kEmbedding}) {
    SCOPED_TRACE(kind == velkara::testing::TinyLlmKind::kChat ? "chat" : "embedding");
    velkara::testing::TinyLlmOptions options;
    options.kind = kind;
    const std::string path = TinyModel(name, options);
    std::unique_ptr<LlamaModel> model = Load(path);
    ASSERT_NE(model, nullptr);
    // A vocabulary-only load reads just the tokenizer. This gives a reference that does not go
    // through any `LlamaModel` code.
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    // The deleter frees the reference model on every exit, including an early return from a failed
    // ASSERT.
    std::unique_ptr<llama_model, decltype(&llama_model_free)> raw(
        llama_model_load_from_file(path.c_str(), params), &llama_model_free);
    ASSERT_NE(raw, nullptr);
    check(*model, llama_model_get_vocab(raw.get()));
  }
}

// These three failures are checked: an empty path, a device type that `Create` does not accept,
// and a path with no file behind it.
TEST(LlamaModelTest, CreateRefusesBadArgumentsBeforeTouchingLlamaCpp) {
  EXPECT_EQ(LlamaModel::Create("", DeviceType::kCPU).status(),
            absl::InvalidArgumentError("Model path cannot be empty!"));
  absl::Status unknown =
      LlamaModel::Create("/some/model.gguf", Device(static_cast<DeviceType>(7), 2, {})).status();
  EXPECT_EQ(unknown.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(unknown.message()),
              StartsWith("Unsupported device for local llama model: "));
  EXPECT_EQ(LlamaModel::Create("/nonexistent.gguf", DeviceType::kCPU).status(),
            absl::InternalError("Failed to load model."));
}

TEST(LlamaModelTest, TokenizesWithSpecialTokens) {
  std::unique_ptr<LlamaModel> model = Load(TinyModel("model_chat", {}));
  ASSERT_NE(model, nullptr);
  // The SentencePiece vocabulary adds a beginning-of-sequence token, even to an empty text.
  EXPECT_EQ(*model->GetNumTokens(""), 1);
  absl::StatusOr<std::vector<int>> tokens = model->Tokenize("Hello world");
  ASSERT_TRUE(tokens.ok());
  // Three tokens: the beginning-of-sequence token plus the tokens of the text.
  EXPECT_THAT(*tokens, SizeIs(3));
  // Special-token texts become their tokens.
  EXPECT_THAT(*model->Tokenize("<s>"), SizeIs(2));
}

// Tokenize fills one buffer sized from the text; whatever the text, the tokens must be exactly
// llama.cpp's own answer, with nothing cut off and no unused entries left at the end.
TEST(LlamaModelTest, TokenizeGivesLlamaCppsTokensForAnyText) {
  // About four hundred words, so the token count is well above that of any short text.
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "word" + std::to_string(i) + " ";
  const std::string kTexts[] = {"",
                                "a",
                                " ",
                                "\n",
                                "\xff",
                                "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                                "<s></s><s>",
                                "<|im_start|>user\nHi<|im_end|>\n",
                                "Hello world",
                                long_text};
  ForEachVocabulary("model_tokenize", [&](LlamaModel& model, const llama_vocab* vocab) {
    for (const std::string& text : kTexts) {
      // With a null buffer and zero capacity, `llama_tokenize` returns minus the number of tokens
      // it needs. Negating it gives the exact count. An empty result stays 0.
      const int count = -llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()),
                                        nullptr, 0, true, true);
      std::vector<int> expected(count);
      // The second call, given exactly that capacity, must fill all of it. Passing `true, true`
      // adds special tokens and parses special-token texts, as `Tokenize` does.
      ASSERT_EQ(llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()),
                               expected.data(), count, true, true),
                count);
      absl::StatusOr<std::vector<int>> tokens = model.Tokenize(text);
      ASSERT_TRUE(tokens.ok()) << tokens.status();
      EXPECT_EQ(*tokens, expected) << text;
      // `GetNumTokens` must agree with the length of the reference tokenization.
      EXPECT_EQ(*model.GetNumTokens(text), count) << text;
    }
  });
}

TEST(LlamaModelTest, EveryTokenHasAPieceOfAnyLength) {
  ForEachVocabulary("model_pieces", [&](LlamaModel& model, const llama_vocab* vocab) {
    // Every token id of the vocabulary is checked, not just a sample.
    for (int token = 0; token < llama_vocab_n_tokens(vocab); ++token) {
      std::string expected(1024, '\0');
      // A 1024-byte reference buffer with no leading-space stripping and special tokens rendered.
      // A longer piece would return a negative length, which stops the test at the next line.
      const int n = llama_token_to_piece(vocab, token, expected.data(), 1024, 0, true);
      ASSERT_GE(n, 0);
      expected.resize(n);
      absl::StatusOr<std::string> piece = model.TokenToPiece(token);
      ASSERT_TRUE(piece.ok()) << token;
      ASSERT_EQ(*piece, expected) << token;
    }
  });
}

TEST(LlamaModelTest, PiecesLongerThan128BytesAreWhole) {
  velkara::testing::TinyLlmOptions options;
  const std::string long_text(300, 'x');
  // Token 1001 gets a 300-byte text, longer than a 128-byte buffer, so `TokenToPiece` must return
  // the piece whole.
  options.token_texts = {{1001, long_text}};
  std::unique_ptr<LlamaModel> model = Load(TinyModel("model_odd_pieces", options));
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(*model->TokenToPiece(1001), long_text);
}

TEST(LlamaModelTest, ChatTemplateRendersTheModelsOwnTemplate) {
  std::unique_ptr<LlamaModel> model = Load(TinyModel("model_template", {}));
  ASSERT_NE(model, nullptr);
  absl::StatusOr<std::string> text = model->ApplyChatTemplate(
      {{{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", "Hi"}}});
  ASSERT_TRUE(text.ok()) << text.status();
  EXPECT_EQ(*text,
            "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
            "<|im_start|>assistant\n");
  // Empty contents give an empty first buffer: the text comes from the second call.
  absl::StatusOr<std::string> empty =
      model->ApplyChatTemplate({{{"role", "user"}, {"content", ""}}});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "<|im_start|>user\n<|im_end|>\n<|im_start|>assistant\n");
  // A message without "content" is refused before llama.cpp renders anything.
  EXPECT_EQ(model->ApplyChatTemplate({{{"role", "user"}}}).status(),
            absl::InternalError("Invalid message format!"));
}

TEST(LlamaModelTest, ContextSizesFollowTheTrainedLengthUpTo16384) {
  struct Case {
    int trained;
    bool embeddings;
    int context_size;
    int n_batch;
  };
  // Generation contexts take the trained length capped at 16384 (32768 becomes 16384), with
  // batches of 2048. Embedding contexts take the largest multiple of three sequences not above the
  // trained length: 8192 becomes 8190, which is 3 × 2730, and 256 becomes 255. Their batch equals
  // the whole context.
  const Case kCases[] = {
      {32768, false, 16384, 2048},
      {4096, false, 4096, 2048},
      // Embedding contexts are a multiple of the three sequences and decode whole (llama.cpp
      // never batches more than its context).
      {8192, true, 8190, 8190},
      {256, true, 255, 255},
  };
  for (const Case& c : kCases) {
    velkara::testing::TinyLlmOptions options;
    options.context_length = c.trained;
    // Every case rewrites `model_ctx.gguf` with its own trained length before loading it.
    std::unique_ptr<LlamaModel> model = Load(TinyModel("model_ctx", options));
    ASSERT_NE(model, nullptr);
    std::unique_ptr<LlamaContextInterface> context = model->CreateContext(c.embeddings, 3);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->GetContextSize(), c.context_size) << c.trained;
    EXPECT_EQ(context->GetNumBatch(), c.n_batch) << c.trained;
  }
}

TEST(LlamaCppThreadsTest, SmallModelsUseFewThreadsAndNeverMoreThanTheMachine) {
  // A 5M-parameter model gets one thread for both limits. A 1B model on 2 processors gets only 2,
  // the machine's count.
  EXPECT_EQ(LlamaCppThreadsFor(5'000'000, 8).generation, 1);
  EXPECT_EQ(LlamaCppThreadsFor(5'000'000, 8).batch, 1);
  EXPECT_EQ(LlamaCppThreadsFor(1'000'000'000, 2).generation, 2);
  EXPECT_EQ(LlamaCppThreadsFor(1'000'000'000, 8).batch, 8);
  EXPECT_EQ(LlamaCppThreadsFor(100'000'000, 8).generation, 3);
  EXPECT_GE(UsableProcessorCount(), 1);
  // The idle count is expected to stay between 1 and the usable count.
  EXPECT_GE(IdleProcessorCount(), 1);
  EXPECT_LE(IdleProcessorCount(), UsableProcessorCount());
}

TEST(LlamaCppThreadsTest, ABatchUsesTheThreadsItsTokensNeed) {
  // 100M parameters on 8 processors: 3 threads for one token, 8 for a prompt.
  const LlamaCppThreads limits = LlamaCppThreadsFor(100'000'000, 8);
  struct Case {
    int n_tokens;
    int threads;
  };
  // The expected threads grow by three per token (1 → 3, 2 → 6) and stop at the batch limit of 8
  // (3 tokens would give 9, so 8). Zero tokens gets the one-token value of 3.
  for (const Case& c : {Case{1, 3}, Case{2, 6}, Case{3, 8}, Case{512, 8}, Case{0, 3}}) {
    EXPECT_EQ(LlamaCppThreadsForTokens(100'000'000, c.n_tokens, limits), c.threads) << c.n_tokens;
  }
  // A small model stays on one thread whatever the batch.
  const LlamaCppThreads small = LlamaCppThreadsFor(5'000'000, 8);
  EXPECT_EQ(LlamaCppThreadsForTokens(5'000'000, 3, small), 1);
  EXPECT_EQ(LlamaCppThreadsForTokens(5'000'000, 512, small), 1);
}

}  // namespace
}  // namespace velkara::library

#ifndef VELKARA_TOOLS_TINY_MODELS_TINY_LLM_H_
#define VELKARA_TOOLS_TINY_MODELS_TINY_LLM_H_

// Tiny random-weight GGUF models for tests, benchmarks and the demo. They are built in well under a
// second from the vocabulary-only GGUF files that the set-up installs under
// $VELKARA_DEPS_PREFIX/share/llama.cpp, load through llama.cpp like any real model, tokenize with
// the real vocabulary and generate deterministic (meaningless) text.
//
// Example:
//   absl::StatusOr<std::string> dir = velkara::testing::MakeTinyLlmDirectory(
//       test_dir, velkara::testing::TinyLlmOptions{});
//   // *dir holds config.json and the model file; load it with LoadLLMMetadata.
//
// Thread-safety: the functions may be called from several threads, on different output paths.

#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace velkara::testing {

enum class TinyLlmKind {
  // A llama-architecture chat model over the SentencePiece vocabulary, with a ChatML chat template.
  kChat,
  // A BERT-architecture embedding model over the BGE vocabulary, with mean pooling.
  kEmbedding,
};

struct TinyLlmOptions {
  TinyLlmKind kind = TinyLlmKind::kChat;
  // The trained context length written into the model; llama.cpp sizes contexts from it.
  int context_length = 256;
  int block_count = 2;
  int embedding_length = 64;
  int feed_forward_length = 128;
  int head_count = 4;
  // Seeds the random weights: the same options give the same file.
  unsigned seed = 42;
  // Replaces the text of vocabulary entries (token id, new text), for tests of unusual pieces.
  std::vector<std::pair<int, std::string>> token_texts;
};

// The chat template written into chat models.
inline constexpr char kTinyChatTemplate[] =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\n' + message['content'] + "
    "'<|im_end|>' + '\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' "
    "}}{% endif %}";

// The vocabulary-only file for `kind`: $VELKARA_DEPS_PREFIX/share/llama.cpp/..., with the prefix
// taken from the environment, else the prefix the project was configured with.
std::string TinyLlmVocabPath(TinyLlmKind kind);

// Writes a model with random weights to `out_path`. Fails with NotFound when the vocabulary file is
// missing and Internal when llama.cpp cannot build or write the model.
absl::Status MakeTinyLlm(const std::string& out_path, const TinyLlmOptions& options);

// Creates `dir` (and its parents) holding "model.gguf" and a "config.json" that names it, the local
// model directory layout of the library. Returns `dir`.
absl::StatusOr<std::string> MakeTinyLlmDirectory(const std::string& dir,
                                                 const TinyLlmOptions& options);

}  // namespace velkara::testing

#endif  // VELKARA_TOOLS_TINY_MODELS_TINY_LLM_H_

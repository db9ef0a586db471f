#ifndef VELKARA_LIBRARY_BACKENDS_LLAMACPP_LLAMA_CORE_LLAMA_MODEL_H_
#define VELKARA_LIBRARY_BACKENDS_LLAMACPP_LLAMA_CORE_LLAMA_MODEL_H_

// `LlamaModelInterface` is a loaded language model: tokenizer, chat template and the factory of its
// inference contexts. `LlamaModel` is its llama.cpp form over a GGUF file.
//
// Example:
//   absl::StatusOr<std::unique_ptr<LlamaModel>> model = LlamaModel::Create(path, DeviceType::kCPU);
//   std::unique_ptr<LlamaContextInterface> context =
//       (*model)->CreateContext(/*embeddings=*/false, /*n_seq_max=*/3);
//
// Thread-safety: `Create` may run on several threads at once; a model's methods are called from one
// thread at a time.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "library/backends/llamacpp/llama_core/llama_context.h"
#include "library/core/hardware/device.h"

struct llama_model;

namespace velkara::library {

class LlamaModelInterface {
 public:
  virtual ~LlamaModelInterface() = default;

  // The number of tokens of `text`, special tokens included. Internal "Failed to tokenize input!"
  // when llama.cpp rejects the text.
  virtual absl::StatusOr<int> GetNumTokens(std::string_view text) const = 0;
  // The tokens of `text`: the model's special tokens are added and special-token texts parsed.
  virtual absl::StatusOr<std::vector<int>> Tokenize(std::string_view text) const = 0;
  // True iff `token` ends a generation.
  virtual bool IsEog(int token) const = 0;
  // The text of `token` (special tokens rendered); empty for a token without text.
  virtual absl::StatusOr<std::string> TokenToPiece(int token) const = 0;
  // A new context with room for `n_seq_max` sequences, or null when llama.cpp cannot create one.
  // An embedding context pools each sequence by its mean and decodes a whole context at once.
  virtual std::unique_ptr<LlamaContextInterface> CreateContext(bool embeddings,
                                                               int n_seq_max) const = 0;
  // The conversation rendered with the model's own chat template, opening the assistant's turn.
  // Internal "Invalid message format!" for a message without "role" or "content", Internal "Failed
  // to apply chat template!" when llama.cpp cannot render it.
  virtual absl::StatusOr<std::string> ApplyChatTemplate(
      const std::vector<std::map<std::string, std::string>>& messages) const = 0;
};

class LlamaModel : public LlamaModelInterface {
 public:
  // Loads the GGUF file `model_path` for `device`. InvalidArgument "Model path cannot be empty!" or
  // "Unsupported device for local llama model: <device>"; Internal "Failed to load model." or
  // "Encoder-decoder models are not supported.".
  static absl::StatusOr<std::unique_ptr<LlamaModel>> Create(std::string_view model_path,
                                                            const Device& device);

  // `model` must not be null.
  explicit LlamaModel(std::unique_ptr<llama_model, void (*)(llama_model*)> model);

  absl::StatusOr<int> GetNumTokens(std::string_view text) const override;
  absl::StatusOr<std::vector<int>> Tokenize(std::string_view text) const override;
  bool IsEog(int token) const override;
  absl::StatusOr<std::string> TokenToPiece(int token) const override;
  std::unique_ptr<LlamaContextInterface> CreateContext(bool embeddings,
                                                       int n_seq_max) const override;
  absl::StatusOr<std::string> ApplyChatTemplate(
      const std::vector<std::map<std::string, std::string>>& messages) const override;

 private:
  const std::unique_ptr<llama_model, void (*)(llama_model*)> model_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_BACKENDS_LLAMACPP_LLAMA_CORE_LLAMA_MODEL_H_

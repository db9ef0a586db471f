#include "library/backends/llamacpp/llama_core/llama_model.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "absl/strings/str_cat.h"
#include "library/backends/llamacpp/headers.h"
#include "library/common/logging.h"
#include "llama.h"

namespace velkara::library {
namespace {

constexpr int kMaxContextSize = 16384;
constexpr int kPieceBufferSize = 128;

const char* DeviceTypeName(DeviceType type) {
  switch (type) {
    case DeviceType::kCPU:
      return "CPU";
    case DeviceType::kCUDA:
      return "CUDA";
    case DeviceType::kMetal:
      return "Metal";
  }
  return "Unknown";
}

std::string DeviceText(const Device& device) {
  std::ostringstream out;
  out << device;
  return out.str();
}

}  // namespace

absl::StatusOr<std::unique_ptr<LlamaModel>> LlamaModel::Create(std::string_view model_path,
                                                               const Device& device) {
  if (model_path.empty()) return absl::InvalidArgumentError("Model path cannot be empty!");
  VLOG(1) << "LlamaModel::Create: Creating local llama model with model path: " << model_path
          << ", device: " << device << ".";
  switch (device.type) {
    case DeviceType::kCPU:
    case DeviceType::kCUDA:
    case DeviceType::kMetal:
      break;
    default:
      return absl::InvalidArgumentError(
          absl::StrCat("Unsupported device for local llama model: ", DeviceText(device)));
  }
  if (device.type != DeviceType::kCPU) {
    VLOG(2) << "LlamaModel::Create: Using GPU device: " << DeviceTypeName(device.type) << ".";
  }
  VLOG(2) << "LlamaModel::Create: Configuring LlamaCpp logging.";
  ConfigureLlamaCppLogging();
  InitLlamaCppBackend();
  llama_model_params params = llama_model_default_params();
  if (device.type == DeviceType::kCPU) {
    VLOG(2) << "LlamaModel::Create: Offloading to CPU.";
    params.n_gpu_layers = 0;
  } else {
    VLOG(2) << "LlamaModel::Create: Offloading to GPU.";
    params.n_gpu_layers = 999;
  }
  if (device.type == DeviceType::kCUDA) {
    params.split_mode = LLAMA_SPLIT_MODE_NONE;
    params.main_gpu = static_cast<std::int8_t>(device.index);
    VLOG(2) << "LlamaModel::Create: Setting CUDA device index: " << params.main_gpu << ".";
  }
  VLOG(1) << "LlamaModel::Create: Initializing Llama model from file.";
  const std::string path(model_path);
  llama_model* model = llama_model_load_from_file(path.c_str(), params);
  // The backend stays initialised: other models of this process may be using it.
  if (model == nullptr) return absl::InternalError("Failed to load model.");
  if (llama_model_has_encoder(model) && llama_model_has_decoder(model)) {
    llama_model_free(model);
    return absl::InternalError("Encoder-decoder models are not supported.");
  }
  return std::make_unique<LlamaModel>(
      std::unique_ptr<llama_model, void (*)(llama_model*)>(model, llama_model_free));
}

LlamaModel::LlamaModel(std::unique_ptr<llama_model, void (*)(llama_model*)> model)
    : model_(std::move(model)) {
  CHECK(model_ != nullptr) << "model";
  VLOG(1) << "LlamaModel::LlamaModel: Successfully created Llama model.";
}

absl::StatusOr<int> LlamaModel::GetNumTokens(std::string_view text) const {
  const int answer = llama_tokenize(llama_model_get_vocab(model_.get()), text.data(),
                                    static_cast<int32_t>(text.size()), nullptr, 0,
                                    /*add_special=*/true, /*parse_special=*/true);
  if (answer > 0 || answer == INT32_MIN) return absl::InternalError("Failed to tokenize input!");
  return -answer;
}

absl::StatusOr<std::vector<int>> LlamaModel::Tokenize(std::string_view text) const {
  const llama_vocab* vocab = llama_model_get_vocab(model_.get());
  // Tokenizing a whole conversation is a large part of a request that reuses its cached prefix, so
  // the text is tokenized once into a buffer that almost always fits: a token covers at least one
  // byte, plus the special tokens added around the text. Only when it does not fit does llama.cpp
  // answer with the negated count, and the text is tokenized again into the exact size.
  std::vector<int> tokens(text.size() + 2);
  int answer = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    answer = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                            static_cast<int32_t>(tokens.size()), /*add_special=*/true,
                            /*parse_special=*/true);
    if (answer >= 0 || answer == INT32_MIN) break;
    tokens.resize(-static_cast<std::int64_t>(answer));
  }
  if (answer < 0) return absl::InternalError("Failed to tokenize input!");
  tokens.resize(answer);
  return tokens;
}

bool LlamaModel::IsEog(int token) const {
  return llama_vocab_is_eog(llama_model_get_vocab(model_.get()), token);
}

absl::StatusOr<std::string> LlamaModel::TokenToPiece(int token) const {
  const llama_vocab* vocab = llama_model_get_vocab(model_.get());
  char buffer[kPieceBufferSize];
  const int answer = llama_token_to_piece(vocab, token, buffer, kPieceBufferSize, /*lstrip=*/0,
                                          /*special=*/true);
  if (answer >= 0) return std::string(buffer, answer);
  // llama.cpp answers with the negated length when the piece does not fit.
  std::string piece(-answer, '\0');
  const int retry =
      llama_token_to_piece(vocab, token, piece.data(), static_cast<int32_t>(piece.size()),
                           /*lstrip=*/0, /*special=*/true);
  if (retry < 0) return absl::InternalError("Failed to get token to piece!");
  piece.resize(retry);
  return piece;
}

std::unique_ptr<LlamaContextInterface> LlamaModel::CreateContext(bool embeddings,
                                                                 int n_seq_max) const {
  llama_context_params params = llama_context_default_params();
  params.n_ctx = std::min<int32_t>(llama_model_n_ctx_train(model_.get()), kMaxContextSize);
  // One sequence per slot; llama.cpp's default of one would refuse every slot but the first.
  params.n_seq_max = std::max(1, n_seq_max);
  if (embeddings) {
    params.embeddings = true;
    params.pooling_type = LLAMA_POOLING_TYPE_MEAN;
    // llama.cpp reserves its worst-case pooled graph for a whole context split evenly over the
    // sequences, and aborts when the context is not a multiple of the sequence count.
    if (params.n_ctx >= params.n_seq_max) params.n_ctx -= params.n_ctx % params.n_seq_max;
    params.n_batch = std::max(params.n_batch, params.n_ctx);
    params.n_ubatch = params.n_batch;
  }
  params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
  params.no_perf = false;
  // Every thread of a decode spins at a barrier after each operation, so a thread that the system
  // does not schedule stalls all the others: llama.cpp's fixed default of 4 threads makes every
  // step crawl on a machine with fewer processors, or with busy ones, and on a small model even
  // with idle ones.
  const LlamaCppThreads threads =
      LlamaCppThreadsFor(llama_model_n_params(model_.get()), IdleProcessorCount());
  params.n_threads = threads.generation;
  params.n_threads_batch = threads.batch;
  VLOG(2) << "LlamaModel::CreateContext: Creating new context with batch size: " << params.n_batch
          << ", context size: " << params.n_ctx << (embeddings ? ", configured for embeddings" : "")
          << ".";
  VLOG(1) << "LlamaModel::CreateContext: Using " << params.n_threads << " threads per token and "
          << params.n_threads_batch << " per batch.";
  llama_context* context = llama_init_from_model(model_.get(), params);
  // A decoder model embeds through its KV cache, which llama.cpp by default splits evenly over the
  // sequences: a text longer than one share would fail to decode although any text within the
  // context is admitted. One cache shared by all sequences holds any such text (every embedding
  // frees its cells once pooled, and a batch never exceeds the context). Encoder models (BERT) have
  // no cache and keep their context as it is.
  if (embeddings && context != nullptr && !params.kv_unified &&
      llama_get_memory(context) != nullptr) {
    llama_free(context);
    params.kv_unified = true;
    VLOG(2) << "LlamaModel::CreateContext: Using one KV cache for all sequences.";
    context = llama_init_from_model(model_.get(), params);
  }
  if (context == nullptr) {
    LOG(ERROR) << "LlamaModel::CreateContext: llama.cpp could not create a context.";
    return nullptr;
  }
  return std::make_unique<LlamaContext>(
      std::unique_ptr<llama_context, void (*)(llama_context*)>(context, llama_free),
      static_cast<int>(params.n_ctx));
}

absl::StatusOr<std::string> LlamaModel::ApplyChatTemplate(
    const std::vector<std::map<std::string, std::string>>& messages) const {
  VLOG(2) << "LlamaModel::ApplyChatTemplate: Applying chat template for messages of size: "
          << messages.size() << ".";
  std::vector<llama_chat_message> chat;
  chat.reserve(messages.size());
  std::size_t total = 0;
  for (const auto& message : messages) {
    auto role = message.find("role");
    auto content = message.find("content");
    if (role == message.end() || content == message.end()) {
      VLOG(1) << "LlamaModel::ApplyChatTemplate: Failed to apply chat template! "
              << "Invalid message format!";
      return absl::InternalError("Invalid message format!");
    }
    VLOG(2) << "LlamaModel::ApplyChatTemplate: Message: role: " << role->second
            << ", content: " << content->second;
    chat.push_back({role->second.c_str(), content->second.c_str()});
    total += std::strlen(content->second.c_str());
  }
  const char* tmpl = llama_model_chat_template(model_.get(), nullptr);
  std::vector<char> buffer(total * 2);
  int answer = llama_chat_apply_template(tmpl, chat.data(), chat.size(), /*add_ass=*/true,
                                         buffer.data(), static_cast<int32_t>(buffer.size()));
  if (answer >= 0 && static_cast<std::size_t>(answer) > buffer.size()) {
    buffer.assign(answer + 1, '\0');
    answer = llama_chat_apply_template(tmpl, chat.data(), chat.size(), /*add_ass=*/true,
                                       buffer.data(), static_cast<int32_t>(buffer.size()));
  }
  if (answer < 0) {
    VLOG(1) << "LlamaModel::ApplyChatTemplate: Failed to apply chat template!";
    return absl::InternalError("Failed to apply chat template!");
  }
  std::string text(buffer.data(), answer);
  VLOG(2) << "LlamaModel::ApplyChatTemplate: Chat template applied successfully: " << text;
  return text;
}

}  // namespace velkara::library

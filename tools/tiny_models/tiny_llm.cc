/*
 * Builds a random-weight GGUF model for tests. The metadata is copied from a vocabulary GGUF file
 * and extended with the architecture's sizes. llama.cpp then lays out a model from that metadata
 * and calls FillTensor for each tensor. FillTensor fills the tensor and registers a copy of it
 * with the output context. The TensorWriter passed as user data owns the weight buffers that the
 * output context points into until the file is written.
 */
#include "tools/tiny_models/tiny_llm.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "ggml-backend.h"
#include "gguf.h"
#include "llama.h"

namespace velkara::testing {
namespace {

// Collects the tensors llama.cpp asks us to fill, so they can be written with our own GGUF writer
// (llama.cpp's own saver leaves out a tied token embedding).
struct TensorWriter {
  // Owned by MakeTinyLlm's GgufPtr; this struct only adds tensors to it.
  gguf_context* out;
  unsigned seed;
  std::vector<std::vector<float>> buffers;
  // Set when llama.cpp asks for a non-F32 tensor, and checked only after the model has been built.
  bool failed = false;
};

void FillTensor(ggml_tensor* tensor, void* user_data) {
  auto* writer = static_cast<TensorWriter*>(user_data);
  if (tensor->type != GGML_TYPE_F32) {
    writer->failed = true;
    return;
  }
  // Seeding with the hash of the name XOR the seed makes each tensor's values depend only on its
  // name and the seed, for a given standard library.
  std::mt19937 gen(static_cast<unsigned>(std::hash<std::string>{}(tensor->name)) ^ writer->seed);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  std::vector<float> values(ggml_nelements(tensor));
  for (float& value : values) value = normal(gen);
  ggml_backend_tensor_set(tensor, values.data(), 0, ggml_nbytes(tensor));
  // A name already present in the output is still filled in the model, but it is not added a
  // second time.
  if (gguf_find_tensor(writer->out, tensor->name) != -1) return;
  writer->buffers.push_back(std::move(values));
  // The copy gives gguf the tensor's name, type and shape without the backend's data or buffer;
  // the data pointer set next points into the buffer just stored.
  ggml_tensor copy = *tensor;
  copy.data = nullptr;
  copy.buffer = nullptr;
  gguf_add_tensor(writer->out, &copy);
  gguf_set_tensor_data(writer->out, tensor->name, writer->buffers.back().data());
}

struct GgufDeleter {
  void operator()(gguf_context* context) const { gguf_free(context); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;

void InitBackendOnce() {
  static std::once_flag flag;
  // call_once stops concurrent MakeTinyLlm calls from installing the log hook or starting the
  // backend twice.
  std::call_once(flag, [] {
    // Keep llama.cpp quiet except for errors.
    llama_log_set(
        [](ggml_log_level level, const char* text, void*) {
          if (level == GGML_LOG_LEVEL_ERROR) fputs(text, stderr);
        },
        nullptr);
    llama_backend_init();
  });
}

}  // namespace

std::string TinyLlmVocabPath(TinyLlmKind kind) {
  const char* env = std::getenv("VELKARA_DEPS_PREFIX");
  // An empty VELKARA_DEPS_PREFIX counts as unset, so the build's default prefix is used.
  std::string prefix = env != nullptr && *env != '\0' ? env : VELKARA_TINY_LLM_DEFAULT_PREFIX;
  return prefix + "/share/llama.cpp/" +
         (kind == TinyLlmKind::kChat ? "ggml-vocab-llama-spm.gguf" : "ggml-vocab-bert-bge.gguf");
}

absl::Status MakeTinyLlm(const std::string& out_path, const TinyLlmOptions& options) {
  InitBackendOnce();
  const std::string vocab_path = TinyLlmVocabPath(options.kind);
  // With no_alloc set and no ggml context, only the vocabulary's key-value metadata is loaded, not
  // its tensor data.
  GgufPtr vocab(gguf_init_from_file(vocab_path.c_str(), gguf_init_params{true, nullptr}));
  if (vocab == nullptr) return absl::NotFoundError("Cannot read vocabulary file: " + vocab_path);

  const bool bert = options.kind == TinyLlmKind::kEmbedding;
  const std::string arch = bert ? "bert" : "llama";
  GgufPtr meta(gguf_init_empty());
  gguf_set_kv(meta.get(), vocab.get());
  if (!options.token_texts.empty()) {
    const int64_t key_id = gguf_find_key(vocab.get(), "tokenizer.ggml.tokens");
    if (key_id < 0) return absl::InternalError("The vocabulary file has no token list.");
    // The whole token list is copied so that single entries can be replaced. For example,
    // token_texts {{5, "hi"}} puts "hi" at index 5, and an id below 0 or past the list's end is
    // rejected.
    std::vector<std::string> texts(gguf_get_arr_n(vocab.get(), key_id));
    for (std::size_t i = 0; i < texts.size(); ++i)
      texts[i] = gguf_get_arr_str(vocab.get(), key_id, i);
    for (const auto& [token, text] : options.token_texts) {
      if (token < 0 || static_cast<std::size_t>(token) >= texts.size()) {
        return absl::InvalidArgumentError("Token id out of the vocabulary.");
      }
      texts[token] = text;
    }
    std::vector<const char*> pointers;
    for (const std::string& text : texts) pointers.push_back(text.c_str());
    gguf_set_arr_str(meta.get(), "tokenizer.ggml.tokens", pointers.data(), pointers.size());
  }
  auto key = [&](const char* name) { return arch + "." + name; };
  gguf_set_val_u32(meta.get(), key("block_count").c_str(), options.block_count);
  gguf_set_val_u32(meta.get(), key("context_length").c_str(), options.context_length);
  gguf_set_val_u32(meta.get(), key("embedding_length").c_str(), options.embedding_length);
  gguf_set_val_u32(meta.get(), key("feed_forward_length").c_str(), options.feed_forward_length);
  gguf_set_val_u32(meta.get(), key("attention.head_count").c_str(), options.head_count);
  if (bert) {
    gguf_set_val_u32(meta.get(), "bert.pooling_type", 1);  // Mean.
  } else {
    gguf_set_val_u32(meta.get(), key("attention.head_count_kv").c_str(), options.head_count);
    // The rotary dimension is the width of one head: an embedding length of 64 with 4 heads gives
    // 16.
    gguf_set_val_u32(meta.get(), key("rope.dimension_count").c_str(),
                     options.embedding_length / options.head_count);
    gguf_set_val_str(meta.get(), "tokenizer.chat_template", kTinyChatTemplate);
  }
  gguf_set_val_u32(meta.get(), "general.file_type", 0);  // All F32.

  GgufPtr out(gguf_init_empty());
  gguf_set_kv(out.get(), meta.get());
  TensorWriter writer{out.get(), options.seed, {}};
  writer.buffers.reserve(4096);  // Tensor data is referenced in place until the file is written.
  llama_model_params params = llama_model_default_params();
  // The model is freed right away, because the weights to write already live in writer.buffers.
  llama_model* model = llama_model_init_from_user(meta.get(), FillTensor, &writer, params);
  if (model == nullptr) return absl::InternalError("llama.cpp could not build the tiny model.");
  llama_model_free(model);
  if (writer.failed) return absl::InternalError("The tiny model asked for a non-F32 tensor.");
  // Passing false for only_meta writes the tensor data as well as the metadata.
  if (!gguf_write_to_file(out.get(), out_path.c_str(), false)) {
    return absl::InternalError("Cannot write the tiny model to " + out_path);
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> MakeTinyLlmDirectory(const std::string& dir,
                                                 const TinyLlmOptions& options) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return absl::InternalError("Cannot create " + dir + ": " + error.message());
  if (absl::Status status = MakeTinyLlm(dir + "/model.gguf", options); !status.ok()) return status;
  std::ofstream config(dir + "/config.json", std::ios::binary | std::ios::trunc);
  config << R"({"model_path": "model.gguf", "model_type": "gguf"})"
         << "\n";
  config.close();
  // The stream is checked after close, so a failed flush is also reported.
  if (!config) return absl::InternalError("Cannot write " + dir + "/config.json");
  return dir;
}

}  // namespace velkara::testing

/*
 * Builds the generation and embedding tasks of the llama.cpp server on top of the shared task
 * bases. A null callback aborts the process during construction. The `Create` factories take their
 * arguments by value and move them into the constructors.
 */
#include "library/backends/llamacpp/llama_core/llama_task.h"

#include <utility>

#include "glog/logging.h"

namespace velkara::library {
namespace {

// `CHECK` aborts on a null callback. The pointer is returned unchanged so the check can sit inline
// in a base initializer and run before the base task is built.
template <typename T>
std::shared_ptr<T> CheckedCallback(std::shared_ptr<T> callback) {
  CHECK(callback != nullptr) << "callback";
  return callback;
}

}  // namespace

LlamaGenerateTask::LlamaGenerateTask(GenerationInput&& input, TextGenerationConfig&& config,
                                     std::shared_ptr<Callback<std::string>> callback)
    : GenerationTask(std::move(input), std::move(config), CheckedCallback(std::move(callback))) {}

// By-value parameters let callers pass either copies or temporaries. All of them are moved into
// the constructor.
std::unique_ptr<LlamaGenerateTask> LlamaGenerateTask::Create(
    std::shared_ptr<Callback<std::string>> callback, GenerationInput input,
    TextGenerationConfig config) {
  return std::make_unique<LlamaGenerateTask>(std::move(input), std::move(config),
                                             std::move(callback));
}

LlamaEmbedTask::LlamaEmbedTask(std::string&& input, EmbeddingConfig&& config,
                               std::shared_ptr<Callback<std::vector<float>>> callback)
    : EmbeddingTask(std::move(input), std::move(config), CheckedCallback(std::move(callback))) {}

std::unique_ptr<LlamaEmbedTask> LlamaEmbedTask::Create(
    std::shared_ptr<Callback<std::vector<float>>> callback, std::string input,
    EmbeddingConfig config) {
  return std::make_unique<LlamaEmbedTask>(std::move(input), std::move(config), std::move(callback));
}

}  // namespace velkara::library

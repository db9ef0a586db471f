#ifndef VELKARA_LIBRARY_BACKENDS_LLAMACPP_LLAMA_CORE_LLAMA_TASK_H_
#define VELKARA_LIBRARY_BACKENDS_LLAMACPP_LLAMA_CORE_LLAMA_TASK_H_

// The two tasks of the llama.cpp inference server: `LlamaGenerateTask` (a prompt or chat messages
// in, text pieces out) and `LlamaEmbedTask` (a text in, one embedding vector out).
//
// Example:
//   auto task = LlamaGenerateTask::Create(callback, std::string("Hello"), config);
//   server->RegisterTask(std::move(task));
//
// Thread-safety: a task is owned by one party at a time.

#include <memory>
#include <string>
#include <vector>

#include "library/orchestration/server_task.h"

namespace velkara::library {

class LlamaGenerateTask : public GenerationTask {
 public:
  // `callback` must not be null.
  LlamaGenerateTask(GenerationInput&& input, TextGenerationConfig&& config,
                    std::shared_ptr<Callback<std::string>> callback);

  static std::unique_ptr<LlamaGenerateTask> Create(std::shared_ptr<Callback<std::string>> callback,
                                                   GenerationInput input,
                                                   TextGenerationConfig config);
};

class LlamaEmbedTask : public EmbeddingTask {
 public:
  // `callback` must not be null.
  LlamaEmbedTask(std::string&& input, EmbeddingConfig&& config,
                 std::shared_ptr<Callback<std::vector<float>>> callback);

  static std::unique_ptr<LlamaEmbedTask> Create(
      std::shared_ptr<Callback<std::vector<float>>> callback, std::string input,
      EmbeddingConfig config);
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_BACKENDS_LLAMACPP_LLAMA_CORE_LLAMA_TASK_H_

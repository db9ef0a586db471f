#ifndef VELKARA_LIBRARY_ORCHESTRATION_SERVER_TASK_H_
#define VELKARA_LIBRARY_ORCHESTRATION_SERVER_TASK_H_

// The unit of work of an inference server: an input, its settings and the callback that receives
// the results. Two task types exist: text generation (a prompt or chat messages in, text pieces
// out) and text embedding (a text in, one vector out).
//
// Example (back ends may derive their own task classes):
//   auto task = std::make_unique<GenerationTask>(std::string("Hello"), config, callback);
//   absl::StatusOr<int> id = server->RegisterTask(std::move(task));
//
// Thread-safety: a task is owned by one party at a time (its creator, the server's queue, then a
// backend slot); a callback is called by the server's worker and read by its owner's thread.

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "library/core/llm_types.h"
#include "library/core/stream.h"
#include "nlohmann/json.hpp"

namespace velkara::library {

// The output side of one task. The server's worker writes results and closes it exactly once; an
// interrupted task may be closed from the interrupting thread instead.
template <typename T>
class Callback : public OutputStream<T> {
 public:
  ~Callback() override = default;

  // Side information about the task, for example {"metrics": {"num_prompt_tokens": N}}.
  virtual void SetMetadata(const nlohmann::json& /*metadata*/) {}
};

template <typename In, typename Out, typename Config>
class ServerTask {
 public:
  using Input = In;
  using Output = Out;
  using ConfigType = Config;

  ServerTask(In input, Config config, std::shared_ptr<Callback<Out>> callback)
      : input_(std::move(input)), config_(std::move(config)), callback_(std::move(callback)) {}
  virtual ~ServerTask() = default;

  virtual const In& GetInputData() const { return input_; }
  virtual const Config& GetConfig() const { return config_; }
  virtual std::shared_ptr<Callback<Out>> GetCallback() const { return callback_; }

 private:
  In input_;
  Config config_;
  std::shared_ptr<Callback<Out>> callback_;
};

using GenerationTask = ServerTask<GenerationInput, std::string, TextGenerationConfig>;
using EmbeddingTask = ServerTask<std::string, std::vector<float>, EmbeddingConfig>;

// What `Server::RegisterTask` takes: a task of either type.
using AnyServerTask = std::variant<std::unique_ptr<GenerationTask>, std::unique_ptr<EmbeddingTask>>;

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_ORCHESTRATION_SERVER_TASK_H_

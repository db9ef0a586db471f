#ifndef VELKARA_LIBRARY_CORE_LLM_TYPES_H_
#define VELKARA_LIBRARY_CORE_LLM_TYPES_H_

// The records that the LLM clients share with the layers below them (the inference server and the
// back ends): the settings of one generation, chat messages and the input of a generation task.
// This header stays free of the LLM interface so that those layers include only it.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace velkara {

// Sampling and length settings of one generation. Value-initialised, every number is zero and there
// are no stop sequences. Nothing is validated here: each client passes the values on as it needs.
struct TextGenerationConfig {
  std::int32_t max_new_tokens = 0;
  // Only the local backend checks it; remote requests do not carry it.
  std::int32_t max_prompt_length = 0;
  float temperature = 0.0f;
  float top_p = 0.0f;
  float repetition_penalty = 0.0f;
  float frequency_penalty = 0.0f;
  float presence_penalty = 0.0f;
  std::vector<std::string> stop_sequences;
};

// The per-task settings of a local embedding task. The local embedder passes a default one with
// every task; the inference server and its backend only store and move it.
struct EmbeddingConfig {};

// Chat messages, each with the keys "role" and "content".
using ChatMessages = std::vector<std::map<std::string, std::string>>;

namespace library {

// Alternative 0: a prompt; alternative 1: chat messages.
using GenerationInput = std::variant<std::string, ChatMessages>;

}  // namespace library
}  // namespace velkara

#endif  // VELKARA_LIBRARY_CORE_LLM_TYPES_H_

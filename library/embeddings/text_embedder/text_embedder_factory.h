#ifndef VELKARA_LIBRARY_EMBEDDINGS_TEXT_EMBEDDER_TEXT_EMBEDDER_FACTORY_H_
#define VELKARA_LIBRARY_EMBEDDINGS_TEXT_EMBEDDER_TEXT_EMBEDDER_FACTORY_H_

// Builds a text embedder from its creation configuration: a local one on a llama.cpp model file,
// or a remote one on the embedding service.
//
// Example:
//   TextEmbedderCreationConfig config = LocalTextEmbedderConfig{.model_path = "/m/bge.gguf"};
//   absl::StatusOr<std::unique_ptr<TextEmbedderInterface>> embedder =
//       TextEmbedderFactory().CreateTextEmbedder(config);
//
// Thread-safety: the factory is stateless; `CreateTextEmbedder` may run on several threads.

#include <memory>
#include <string>
#include <variant>

#include "absl/status/statusor.h"
#include "library/core/hardware/device.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"

namespace velkara {

struct LocalTextEmbedderConfig {
  // The llama.cpp model file.
  std::string model_path;
  Device device = DeviceType::kCPU;
};

struct RemoteTextEmbedderConfig {
  // "velkara" in any letter case; checked at each call.
  std::string provider;
  std::string model_name;
  std::string api_key;
};

// Alternative 0 is local, 1 remote.
using TextEmbedderCreationConfig = std::variant<LocalTextEmbedderConfig, RemoteTextEmbedderConfig>;

class TextEmbedderFactory {
 public:
  virtual ~TextEmbedderFactory() = default;

  // A local embedder loads the model and starts an inference server with 3 slots and its worker
  // thread; the errors of loading come back unchanged. A remote one opens a channel but makes no
  // call; its creation errors come back unchanged. InvalidArgument "Unsupported embedder config!"
  // for a valueless variant.
  virtual absl::StatusOr<std::unique_ptr<TextEmbedderInterface>> CreateTextEmbedder(
      const TextEmbedderCreationConfig& config) const;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_EMBEDDINGS_TEXT_EMBEDDER_TEXT_EMBEDDER_FACTORY_H_

#ifndef VELKARA_LIBRARY_EMBEDDINGS_TEXT_EMBEDDER_TEXT_EMBEDDER_INTERFACE_H_
#define VELKARA_LIBRARY_EMBEDDINGS_TEXT_EMBEDDER_TEXT_EMBEDDER_INTERFACE_H_

// The text embedder: turns texts into vectors of floats, of one fixed length per embedder.
// Knowledge retrieval, memory, intents and the safety checker reach an embedding model only through
// it.
//
// Example:
//   absl::StatusOr<std::vector<std::vector<float>>> vectors = embedder->EmbedBatch({"a", "b"});
//   if (!vectors.ok()) return vectors.status();
//   // (*vectors)[1] is the embedding of "b".

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/core/model_interface.h"

namespace velkara {

// Every operation is const and thread-safe: one embedder may serve any number of callers at once.
//
// `EmbedBatch` returns exactly one vector per text, in the order of the texts, or an error and no
// partial result; an empty list gives an empty list without any call to the model or service. The
// vectors are returned as the model produces them (no normalisation). `Embed(t)` is equivalent to
// `EmbedBatch({t})[0]`. Both block until the result or the error is known.
class TextEmbedderInterface : public ModelInterface {
 public:
  ~TextEmbedderInterface() override = default;

  ModelProperties model_properties() const override = 0;

  virtual absl::StatusOr<std::vector<float>> Embed(const std::string& text) const = 0;

  virtual absl::StatusOr<std::vector<std::vector<float>>> EmbedBatch(
      const std::vector<std::string>& texts) const = 0;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_EMBEDDINGS_TEXT_EMBEDDER_TEXT_EMBEDDER_INTERFACE_H_

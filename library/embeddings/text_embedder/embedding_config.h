#ifndef VELKARA_LIBRARY_EMBEDDINGS_TEXT_EMBEDDER_EMBEDDING_CONFIG_H_
#define VELKARA_LIBRARY_EMBEDDINGS_TEXT_EMBEDDER_EMBEDDING_CONFIG_H_

// The per-task settings of a local embedding task. The local embedder passes a default one with
// every task; the inference server and its backend only store and move it.

namespace velkara {

struct EmbeddingConfig {};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_EMBEDDINGS_TEXT_EMBEDDER_EMBEDDING_CONFIG_H_

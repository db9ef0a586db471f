/*
 * Compiles host intents into the matcher's form. Each phrase is normalised in order, and when an
 * embedder is held, all normalised phrases of all intents are collected in that same order and
 * embedded in a single batch call. The vectors are then handed back to intents by position, so the
 * collecting loop and the distributing loop must visit phrases in the same order. Any
 * normalisation or embedding failure returns its status with no partial result.
 */
#include "library/primitives/intents/local/local_intent_compiler.h"

#include <cstddef>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "library/primitives/intents/local/text_normalization.h"

namespace velkara::library {

absl::StatusOr<std::unique_ptr<LocalIntentCompiler>> LocalIntentCompiler::Create(
    std::optional<std::shared_ptr<const TextEmbedderInterface>> embedder) {
  // An absent optional means no embedder; a present but null pointer is rejected.
  if (embedder.has_value() && *embedder == nullptr) {
    return absl::InvalidArgumentError("Embedder cannot be null.");
  }
  // Uses new because the constructor is private and out of reach for make_unique.
  return std::unique_ptr<LocalIntentCompiler>(new LocalIntentCompiler(std::move(embedder)));
}

absl::StatusOr<std::vector<CompiledIntent>> LocalIntentCompiler::CompileIntents(
    const std::vector<Intent>& intents) const {
  std::vector<CompiledIntent> result;
  // An empty list returns at once, without calling the embedder.
  if (intents.empty()) return result;
  result.reserve(intents.size());
  std::vector<std::string> all_phrases;
  if (embedder_.has_value()) {
    std::size_t total = 0;
    // Counting first lets the batch list be reserved once.
    for (const Intent& intent : intents) total += intent.phrases.size();
    all_phrases.reserve(total);
  }
  for (const Intent& intent : intents) {
    CompiledIntent compiled;
    compiled.name = intent.name;
    compiled.normalized_phrases.reserve(intent.phrases.size());
    for (const std::string& phrase : intent.phrases) {
      absl::StatusOr<std::string> normalized = NormalizeText(phrase);
      // The first phrase that fails normalisation aborts the whole compilation.
      if (!normalized.ok()) return normalized.status();
      // Copied here because the next line moves the same text into the intent.
      if (embedder_.has_value()) all_phrases.push_back(*normalized);
      compiled.normalized_phrases.push_back(*std::move(normalized));
    }
    result.push_back(std::move(compiled));
  }
  // When no intent has any phrase, the embedder is not called and every phrase_embeddings list
  // stays empty.
  if (!embedder_.has_value() || all_phrases.empty()) return result;

  absl::StatusOr<std::vector<std::vector<float>>> vectors = (*embedder_)->EmbedBatch(all_phrases);
  if (!vectors.ok()) return vectors.status();
  // Vectors are handed out by position: any other count would give intents the wrong ones.
  if (vectors->size() != all_phrases.size()) {
    return absl::InternalError(absl::StrCat("Embedder returned ", vectors->size(),
                                            " embeddings for ", all_phrases.size(), " texts."));
  }
  // For intents with 2 and 1 phrases, the 3 vectors are split so that the first intent takes
  // indexes 0 and 1 and the second takes index 2.
  std::size_t next = 0;
  for (CompiledIntent& compiled : result) {
    compiled.phrase_embeddings.reserve(compiled.normalized_phrases.size());
    for (std::size_t i = 0; i < compiled.normalized_phrases.size(); ++i) {
      compiled.phrase_embeddings.push_back(std::move((*vectors)[next++]));
    }
  }
  return result;
}

}  // namespace velkara::library

#ifndef VELKARA_LIBRARY_PRIMITIVES_INTENTS_LOCAL_LOCAL_INTENT_MATCHER_H_
#define VELKARA_LIBRARY_PRIMITIVES_INTENTS_LOCAL_LOCAL_INTENT_MATCHER_H_

// The intent matcher over compiled intents, on the caller's thread: an exact match of the
// normalised utterance, then the cosine similarity of embeddings, then an LLM that picks one of the
// candidates by number.
//
// Example:
//   auto matcher = LocalIntentMatcher::Create(embedder, std::nullopt, config, compiled);
//   auto matches = (*matcher)->MatchIntents(IntentMatcherInput{text}, std::nullopt);
//
// Thread-safety: immutable after creation; `MatchIntents` may run on any number of threads as far
// as the embedder and the LLM allow concurrent calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "library/common/text/prompts/jinja_compiler.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/llm/llm_interface.h"
#include "library/primitives/intents/intent_matcher_interface.h"

namespace velkara::library {

class LocalIntentMatcher : public IntentMatcherInterface {
 public:
  // Each configured stage needs its client; a client given as present must not be null. With an
  // `llm` part, its prompt template must be non-empty and compile. An empty `compiled_intents` is
  // accepted here and refused by every `MatchIntents`.
  static absl::StatusOr<std::unique_ptr<LocalIntentMatcher>> Create(
      std::optional<std::shared_ptr<const TextEmbedderInterface>> embedder,
      std::optional<std::shared_ptr<const LLMInterface>> llm, const IntentMatcherConfig& config,
      const std::vector<CompiledIntent>& compiled_intents);

  absl::StatusOr<std::vector<IntentMatch>> MatchIntents(
      const IntentMatcherInput& input,
      std::optional<std::reference_wrapper<const IntentMatcherConfig>> config) const override;

  // At most one entry, score 1.0.
  absl::StatusOr<std::vector<IntentMatch>> StrictMatch(const std::string& query) const;
  // Every intent with a positive best similarity, best first (equal scores in compile order).
  // FailedPrecondition without an embedder.
  absl::StatusOr<std::vector<IntentMatch>> MatchWithEmbeddings(const std::string& query) const;
  // The number the LLM answers for `candidates` (id 0: none), as zero or one entry of score 1.0.
  // FailedPrecondition for a matcher created without an `llm` part.
  absl::StatusOr<std::vector<IntentMatch>> MatchWithLLM(const std::string& query,
                                                        const std::vector<IntentMatch>& candidates,
                                                        const LlmMatcherConfig& llm_config) const;

  // Fails on vectors of different lengths or empty ones; 0 when either has no length.
  static absl::StatusOr<float> CalculateCosineSimilarity(const std::vector<float>& a,
                                                         const std::vector<float>& b);

 private:
  LocalIntentMatcher(std::optional<std::shared_ptr<const TextEmbedderInterface>> embedder,
                     std::optional<std::shared_ptr<const LLMInterface>> llm,
                     IntentMatcherConfig config, std::vector<CompiledIntent> compiled_intents,
                     absl::flat_hash_map<std::string, std::string> phrase_to_intent,
                     absl::flat_hash_map<std::string, std::int32_t> intent_name_to_id,
                     std::unique_ptr<JinjaCompiler> prompt_compiler);

  const std::optional<std::shared_ptr<const TextEmbedderInterface>> embedder_;
  const std::optional<std::shared_ptr<const LLMInterface>> llm_;
  const IntentMatcherConfig config_;
  const std::vector<CompiledIntent> compiled_intents_;
  // Normalised phrase -> intent name; of intents sharing a phrase, the later one.
  const absl::flat_hash_map<std::string, std::string> phrase_to_intent_;
  // Intent name -> its 1-based position in `compiled_intents_`; of equal names, the later one.
  const absl::flat_hash_map<std::string, std::int32_t> intent_name_to_id_;
  // Present exactly when the creation configuration has an `llm` part. Rendering is thread-safe.
  const std::unique_ptr<JinjaCompiler> prompt_compiler_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_INTENTS_LOCAL_LOCAL_INTENT_MATCHER_H_

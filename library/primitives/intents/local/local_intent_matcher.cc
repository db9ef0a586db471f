/*
 * Builds an intent matcher from compiled intents and runs up to three stages per query. `Create`
 * checks that every configured stage has a usable client and a compilable prompt. It then builds
 * two read-only tables, normalised phrase to intent name and intent name to 1-based position, and
 * passes them to the private constructor. `MatchIntents` first looks up the normalised text in the
 * phrase table. Next it scores the query's embedding against each intent's phrase vectors. Last it
 * asks the LLM to pick one candidate by number and maps that number back through the positions.
 * Nothing is changed after creation.
 */
#include "library/primitives/intents/local/local_intent_matcher.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "library/common/logging.h"
#include "library/core/join_text_stream.h"
#include "library/primitives/intents/local/text_normalization.h"
#include "nlohmann/json.hpp"

namespace velkara::library {

// The checks run in a fixed order and the first one that fails supplies the returned message. No
// check touches `compiled_intents`.
absl::StatusOr<std::unique_ptr<LocalIntentMatcher>> LocalIntentMatcher::Create(
    std::optional<std::shared_ptr<const TextEmbedderInterface>> embedder,
    std::optional<std::shared_ptr<const LLMInterface>> llm, const IntentMatcherConfig& config,
    const std::vector<CompiledIntent>& compiled_intents) {
  if (!config.embedding.has_value() && !config.llm.has_value()) {
    return absl::InvalidArgumentError(
        "At least one matching method (embedding or LLM) must be configured.");
  }
  // A missing embedder is only an error when the creation configuration enables embedding
  // matching.
  if (config.embedding.has_value() && !embedder.has_value()) {
    return absl::InvalidArgumentError(
        "Embedder is required when embedding matching is configured.");
  }
  // A call configuration may enable a stage that creation did not, so any client given must be
  // usable, whatever the creation configuration says.
  if (embedder.has_value() && *embedder == nullptr) {
    return absl::InvalidArgumentError("Embedder cannot be null.");
  }
  if (config.llm.has_value() && !llm.has_value()) {
    return absl::InvalidArgumentError("LLM client is required when LLM matching is configured.");
  }
  if (llm.has_value() && *llm == nullptr) {
    return absl::InvalidArgumentError("LLM client cannot be null.");
  }
  // An empty template is refused here, before compilation is attempted.
  if (config.llm.has_value() && config.llm->prompt_template.empty()) {
    return absl::InvalidArgumentError(
        "Non-empty prompt template is required when LLM matching is configured.");
  }

  // Ids start at 1 so that 0 is free to mean "none of these" in the LLM prompt.
  absl::flat_hash_map<std::string, std::int32_t> intent_name_to_id;
  absl::flat_hash_map<std::string, std::string> phrase_to_intent;
  intent_name_to_id.reserve(compiled_intents.size());
  std::size_t phrases = 0;
  // Total phrase count across all intents, used only to size the phrase table once.
  for (const CompiledIntent& intent : compiled_intents) phrases += intent.normalized_phrases.size();
  phrase_to_intent.reserve(phrases);
  for (std::size_t i = 0; i < compiled_intents.size(); ++i) {
    const CompiledIntent& intent = compiled_intents[i];
    // With a repeated name the later position overwrites the earlier one. For intents [P, Q, P], P
    // maps to 3.
    intent_name_to_id[intent.name] = static_cast<std::int32_t>(i + 1);
    for (const std::string& phrase : intent.normalized_phrases)
      phrase_to_intent[phrase] = intent.name;
  }

  // The prompt is compiled once, from the creation configuration only. A call configuration's
  // template is never used.
  std::unique_ptr<JinjaCompiler> prompt_compiler;
  if (config.llm.has_value()) {
    auto compiled = JinjaCompiler::Create(config.llm->prompt_template);
    if (!compiled.ok()) return compiled.status();
    prompt_compiler = *std::move(compiled);
  }
  // Plain `new` is used because the constructor is private, out of reach of `std::make_unique`.
  return std::unique_ptr<LocalIntentMatcher>(new LocalIntentMatcher(
      std::move(embedder), std::move(llm), config, compiled_intents, std::move(phrase_to_intent),
      std::move(intent_name_to_id), std::move(prompt_compiler)));
}

LocalIntentMatcher::LocalIntentMatcher(
    std::optional<std::shared_ptr<const TextEmbedderInterface>> embedder,
    std::optional<std::shared_ptr<const LLMInterface>> llm, IntentMatcherConfig config,
    std::vector<CompiledIntent> compiled_intents,
    absl::flat_hash_map<std::string, std::string> phrase_to_intent,
    absl::flat_hash_map<std::string, std::int32_t> intent_name_to_id,
    std::unique_ptr<JinjaCompiler> prompt_compiler)
    : embedder_(std::move(embedder)),
      llm_(std::move(llm)),
      config_(std::move(config)),
      compiled_intents_(std::move(compiled_intents)),
      phrase_to_intent_(std::move(phrase_to_intent)),
      intent_name_to_id_(std::move(intent_name_to_id)),
      prompt_compiler_(std::move(prompt_compiler)) {}

absl::StatusOr<std::vector<IntentMatch>> LocalIntentMatcher::MatchIntents(
    const IntentMatcherInput& input,
    std::optional<std::reference_wrapper<const IntentMatcherConfig>> override_config) const {
  // A call configuration replaces the stored one entirely; no fields are merged from `config_`.
  const IntentMatcherConfig& config =
      override_config.has_value() ? override_config->get() : config_;
  // This is checked before `top_n_intents`, so an empty matcher fails even when the call asks for
  // no results.
  if (compiled_intents_.empty()) {
    return absl::FailedPreconditionError(
        "No intents compiled. Initialize with valid compiled intents first.");
  }
  // Returning before normalisation means even an empty query succeeds here, and no client is
  // called.
  if (config.top_n_intents < 1) return std::vector<IntentMatch>();

  // A normalisation error, such as for empty text, comes back from here before the embedder is
  // called.
  absl::StatusOr<std::vector<IntentMatch>> exact = StrictMatch(input.text);
  // Either an error or an exact hit ends matching; the embedder and the LLM are not called.
  if (!exact.ok() || !exact->empty()) {
    if (exact.ok() && exact->size() > static_cast<std::size_t>(config.top_n_intents)) {
      exact->resize(config.top_n_intents);
    }
    return exact;
  }

  // All three are needed. A matcher created without an `llm` part has no prompt, so a call
  // configuration that adds one still cannot reach the LLM.
  const bool llm_usable = config.llm.has_value() && llm_.has_value() && prompt_compiler_ != nullptr;
  // Without the embedding stage, every compiled intent is offered to the LLM in compile order,
  // each with a placeholder score of 1.0.
  if (!config.embedding.has_value() || !embedder_.has_value()) {
    if (!llm_usable) return std::vector<IntentMatch>();
    std::vector<IntentMatch> everyone;
    everyone.reserve(compiled_intents_.size());
    for (const CompiledIntent& intent : compiled_intents_) everyone.push_back({intent.name, 1.0f});
    return MatchWithLLM(input.text, everyone, *config.llm);
  }

  // An embedding error, or no intent with a positive similarity, is returned as is, and the LLM is
  // not asked.
  absl::StatusOr<std::vector<IntentMatch>> scored = MatchWithEmbeddings(input.text);
  if (!scored.ok() || scored->empty()) return scored;
  const float threshold = config.embedding->similarity_threshold;
  // Only the best score decides the route. If it clears the threshold, the embedding stage
  // answers; otherwise all candidates go on to the LLM. Example with threshold 0.8 and scores P
  // 0.9, Q 0.85, R 0.7: top 5 gives P and Q, and R is dropped by the check below.
  if (scored->front().score >= threshold) {
    std::vector<IntentMatch> answer;
    absl::flat_hash_set<std::string> taken;
    for (const IntentMatch& match : *scored) {
      if (answer.size() >= static_cast<std::size_t>(config.top_n_intents)) break;
      // A repeated name keeps only its first, and therefore highest, score. Scores P 0.95, Q 0.85,
      // P 0.9 give P 0.95 and Q 0.85.
      if (match.score >= threshold && taken.insert(match.intent_name).second) {
        answer.push_back(match);
      }
    }
    return answer;
  }

  // The embedding scores were too low and there is no usable LLM, so the result is empty.
  if (!llm_usable) return std::vector<IntentMatch>();
  const LlmMatcherConfig& llm_config = *config.llm;
  // Without an LLM threshold, every scored intent is offered. `max_embedding_matches_for_llm` is
  // applied only after such a threshold.
  if (!llm_config.embedding_similarity_threshold.has_value()) {
    return MatchWithLLM(input.text, *scored, llm_config);
  }
  std::vector<IntentMatch> kept;
  for (const IntentMatch& match : *scored) {
    // The filter keeps the descending score order, so a cap keeps the best candidates.
    if (match.score >= *llm_config.embedding_similarity_threshold) kept.push_back(match);
  }
  // When no score reaches the LLM threshold, the LLM is not asked.
  if (kept.empty()) return kept;
  if (llm_config.max_embedding_matches_for_llm.has_value()) {
    // Widened with its sign and compared as a count: a negative cap never shortens the list.
    const auto cap = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(*llm_config.max_embedding_matches_for_llm));
    // Scores I1 0.7, I2 0.6 with cap 1 keep only I1. A cap of 0 empties the list, yet the LLM is
    // still asked with just the id 0 on offer.
    if (cap < kept.size()) kept.resize(cap);
  }
  return MatchWithLLM(input.text, kept, llm_config);
}

absl::StatusOr<std::vector<IntentMatch>> LocalIntentMatcher::StrictMatch(
    const std::string& query) const {
  // The lookup is on the normalised form, so "HELLO, there?" finds the phrase stored as "hello
  // there".
  absl::StatusOr<std::string> normalized = NormalizeText(query);
  if (!normalized.ok()) return normalized.status();
  std::vector<IntentMatch> matches;
  auto it = phrase_to_intent_.find(*normalized);
  if (it != phrase_to_intent_.end()) matches.push_back({it->second, 1.0f});
  return matches;
}

absl::StatusOr<std::vector<IntentMatch>> LocalIntentMatcher::MatchWithEmbeddings(
    const std::string& query) const {
  if (!embedder_.has_value()) return absl::FailedPreconditionError("No embedder to match with.");
  // The raw query is embedded, not its normalised form.
  absl::StatusOr<std::vector<float>> query_vector = (*embedder_)->Embed(query);
  if (!query_vector.ok()) return query_vector.status();
  std::vector<IntentMatch> scored;
  scored.reserve(compiled_intents_.size());
  for (const CompiledIntent& intent : compiled_intents_) {
    // An intent compiled without vectors is never scored, so only the exact and LLM stages can
    // return it.
    if (intent.phrase_embeddings.empty()) continue;
    // Starting at 0 keeps only positive similarities. An intent whose best cosine is -1 or 0 is
    // left out of the result.
    float best = 0.0f;
    for (const std::vector<float>& phrase_vector : intent.phrase_embeddings) {
      absl::StatusOr<float> similarity = CalculateCosineSimilarity(*query_vector, phrase_vector);
      // A dimension mismatch with any phrase vector fails the whole match, not just this intent.
      if (!similarity.ok()) return similarity.status();
      if (*similarity > best) best = *similarity;
    }
    if (best > 0.0f) scored.push_back({intent.name, best});
  }
  // Scores are positive and never NaN here; a stable sort keeps equal ones in compile order.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const IntentMatch& a, const IntentMatch& b) { return a.score > b.score; });
  return scored;
}

absl::StatusOr<float> LocalIntentMatcher::CalculateCosineSimilarity(const std::vector<float>& a,
                                                                    const std::vector<float>& b) {
  // For example, a 2-dimensional query against a 3-dimensional phrase vector fails here.
  if (a.size() != b.size()) return absl::InvalidArgumentError("Vector dimensions do not match.");
  if (a.empty()) return absl::InvalidArgumentError("Vectors cannot be empty.");
  float dot = 0.0f;
  float norm_a = 0.0f;
  float norm_b = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    norm_a += a[i] * a[i];
    norm_b += b[i] * b[i];
  }
  // A zero-length vector yields 0 instead of dividing by zero: (0, 0) against (1, 0) gives 0.
  if (norm_a == 0.0f || norm_b == 0.0f) return 0.0f;
  // For example, (1, 0) against (0.6, 0.8) gives 0.6 / (1 × 1) = 0.6.
  return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

absl::StatusOr<std::vector<IntentMatch>> LocalIntentMatcher::MatchWithLLM(
    const std::string& query, const std::vector<IntentMatch>& candidates,
    const LlmMatcherConfig& llm_config) const {
  if (!llm_.has_value() || prompt_compiler_ == nullptr) {
    return absl::FailedPreconditionError("No LLM matching configured.");
  }
  // The id list always starts with 0, the "none" choice, followed by each candidate's id in
  // candidate order.
  nlohmann::ordered_json intent_ids = nlohmann::ordered_json::array({0});
  nlohmann::ordered_json intents = nlohmann::ordered_json::array();
  for (const IntentMatch& candidate : candidates) {
    auto it = intent_name_to_id_.find(candidate.intent_name);
    // A candidate whose name is not in the table is left out of both lists.
    if (it == intent_name_to_id_.end()) continue;
    // The stored id is 1-based. With repeated names, the later intent's phrases are offered.
    const CompiledIntent& intent = compiled_intents_[it->second - 1];
    nlohmann::ordered_json entry;
    entry["id"] = it->second;
    entry["name"] = intent.name;
    entry["phrases"] = intent.normalized_phrases;
    intents.push_back(std::move(entry));
    intent_ids.push_back(it->second);
  }
  // The template sees `query`, `intent_ids` and `intents`. With candidates n4 and N2 this renders
  // in the tests as "q|0,4,2,|4:n4:e;2:N2:b c;".
  nlohmann::ordered_json context;
  context["query"] = query;
  context["intent_ids"] = std::move(intent_ids);
  context["intents"] = std::move(intents);
  absl::StatusOr<std::string> prompt = prompt_compiler_->Build(context);
  if (!prompt.ok()) return prompt.status();

  // The stored settings are sent even when all zero: the host chose them.
  auto stream = (*llm_)->GenerateText(*prompt, std::cref(llm_config.generation_config));
  // A failure to start the stream and a failure while joining its pieces are both returned as
  // errors.
  if (!stream.ok()) return stream.status();
  absl::StatusOr<std::string> joined = JoinTextStream(**stream);
  if (!joined.ok()) return joined.status();
  const std::string answer = *std::move(joined);

  // Every digit in the answer is joined in order and all other characters are ignored. " The
  // intent is 3.\n" gives "3", "3, 5" gives "35", and "-1" gives "1".
  std::string digits;
  for (char c : answer) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // An answer without digits is not an error; it means no match.
  if (digits.empty()) return std::vector<IntentMatch>();
  std::int64_t id = 0;
  for (char c : digits) {
    id = id * 10 + (c - '0');
    // The check runs after each digit so the 64-bit accumulator cannot overflow. Leading zeros are
    // harmless: "007" gives 7. Any value above the 32-bit maximum logs a warning and yields no
    // match.
    if (id > std::numeric_limits<std::int32_t>::max()) {
      LOG(WARNING) << "Failed to parse intent ID from LLM response: " << digits
                   << " Fallback to empty result.";
      return std::vector<IntentMatch>();
    }
  }
  // 0 or a number past the last intent gives no match. Any compiled intent may be named, not only
  // the candidates that were offered.
  if (id < 1 || id > static_cast<std::int64_t>(compiled_intents_.size())) {
    return std::vector<IntentMatch>();
  }
  return std::vector<IntentMatch>{{compiled_intents_[id - 1].name, 1.0f}};
}

}  // namespace velkara::library

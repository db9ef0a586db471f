// Intents and entities as a host uses them: the records' defaults and copies, the factories'
// refusals in the order a host meets them, compiling without an embedder and the entity
// recogniser.
#include <memory>
#include <string>
#include <vector>

#include "bindings/host_for_testing.h"
#include "bindings/velkara.h"
#include "gtest/gtest.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/llm/llm_interface.h"

namespace velkara::bindings {
namespace {

void* Phrases(const std::vector<const char*>& texts) {
  void* phrases = velkara_vector_string_new();
  for (const char* text : texts) velkara_vector_string_push_back(phrases, text);
  return phrases;
}

TEST(IntentRecordsTest, NewDefaultsNullTextsAndCopies) {
  void* config = velkara_IntentMatcherConfig_new();
  // A new matcher config asks for one intent and has neither matcher part: both optionals report
  // no value until a host sets one.
  EXPECT_EQ(velkara_IntentMatcherConfig_top_n_intents_get(config), 1);
  EXPECT_FALSE(velkara_optional_EmbeddingMatcherConfig_has_value(
      velkara_IntentMatcherConfig_embedding_get(config)));
  EXPECT_FALSE(
      velkara_optional_LlmMatcherConfig_has_value(velkara_IntentMatcherConfig_llm_get(config)));

  void* creation = velkara_IntentMatcherCreationConfig_new();
  // The matcher config is read through the creation record, not copied out, so it is never deleted
  // on its own and is freed together with `creation`.
  void* matcher_config = velkara_IntentMatcherCreationConfig_matcher_config_get(creation);
  EXPECT_EQ(velkara_IntentMatcherConfig_top_n_intents_get(matcher_config), 1);
  // A new creation record holds no compiled intents, so its vector size is 0.
  EXPECT_EQ(velkara_vector_CompiledIntent_size(
                velkara_IntentMatcherCreationConfig_compiled_intents_get(creation)),
            0u);
  // The view of the first member has the record's own address; it is accepted as what it is.
  velkara_IntentMatcherConfig_top_n_intents_set(matcher_config, 4);
  // Reading the member again through the creation record gives 4, which shows that the set above
  // wrote into the record itself rather than into a copy.
  EXPECT_EQ(velkara_IntentMatcherConfig_top_n_intents_get(
                velkara_IntentMatcherCreationConfig_matcher_config_get(creation)),
            4);

  void* llm = velkara_LlmMatcherConfig_new();
  // A new LLM matcher part has an empty prompt template, and both of its optional limits have no
  // value.
  EXPECT_EQ(TakeText(velkara_LlmMatcherConfig_prompt_template_get(llm)), "");
  EXPECT_FALSE(velkara_optional_float_has_value(
      velkara_LlmMatcherConfig_embedding_similarity_threshold_get(llm)));
  EXPECT_FALSE(velkara_optional_int_has_value(
      velkara_LlmMatcherConfig_max_embedding_matches_for_llm_get(llm)));
  velkara_LlmMatcherConfig_prompt_template_set(llm, "{{ query }}");
  // Setting the template to NULL after a real value reads back as an empty text, so NULL is taken
  // as "" rather than leaving "{{ query }}" in place.
  velkara_LlmMatcherConfig_prompt_template_set(llm, nullptr);
  EXPECT_EQ(TakeText(velkara_LlmMatcherConfig_prompt_template_get(llm)), "");

  void* embedding = velkara_EmbeddingMatcherConfig_new();
  // A new embedding part starts with threshold 0.0, and a new match has an empty intent name and
  // score 0.0.
  EXPECT_EQ(velkara_EmbeddingMatcherConfig_similarity_threshold_get(embedding), 0.0f);
  void* match = velkara_IntentMatch_new();
  EXPECT_EQ(TakeText(velkara_IntentMatch_intent_name_get(match)), "");
  EXPECT_EQ(velkara_IntentMatch_score_get(match), 0.0f);

  // Setters copy: the host's vector changes afterwards, the record does not.
  void* intent = velkara_Intent_new();
  void* phrases = Phrases({"Hello!"});
  velkara_Intent_phrases_set(intent, phrases);
  velkara_vector_string_push_back(phrases, "Hi");
  // The size is 1, not 2: the intent took its one phrase at the set, and the later "Hi" went only
  // into the host's vector, which the test still frees at the end.
  EXPECT_EQ(velkara_vector_string_size(velkara_Intent_phrases_get(intent)), 1u);
  // Wraps the embedding part in an optional so that it can be assigned to the config's `embedding`
  // member.
  void* optional =
      velkara_optional_EmbeddingMatcherConfig_new_rcvelkara_EmbeddingMatcherConfig(embedding);
  velkara_IntentMatcherConfig_embedding_set(config, optional);
  // Raising the host's threshold to 0.5 after the assignment must not reach the config. Reading it
  // back through the optional still gives the 0.0 it had when it was copied.
  velkara_EmbeddingMatcherConfig_similarity_threshold_set(embedding, 0.5f);
  EXPECT_EQ(velkara_EmbeddingMatcherConfig_similarity_threshold_get(
                velkara_optional_EmbeddingMatcherConfig_value(
                    velkara_IntentMatcherConfig_embedding_get(config))),
            0.0f);

  void* rule = velkara_DictionaryRule_new();
  void* entity = velkara_Entity_new();
  void* entity_match = velkara_EntityMatch_new();
  void* ner_config = velkara_NERCreationConfig_new();
  EXPECT_EQ(TakeText(velkara_DictionaryRule_display_name_get(rule)), "");
  // New entity records are empty: no display name, no rules, no matched text and no entities in
  // the creation config.
  EXPECT_EQ(velkara_vector_DictionaryRule_size(velkara_Entity_rules_get(entity)), 0u);
  EXPECT_EQ(TakeText(velkara_EntityMatch_text_get(entity_match)), "");
  EXPECT_EQ(velkara_vector_Entity_size(velkara_NERCreationConfig_entities_get(ner_config)), 0u);

  // Every record made with a _new call is freed with its own _delete. Views read through getters,
  // such as `matcher_config`, are not freed, since they belong to their records.
  velkara_NERCreationConfig_delete(ner_config);
  velkara_EntityMatch_delete(entity_match);
  velkara_Entity_delete(entity);
  velkara_DictionaryRule_delete(rule);
  velkara_optional_EmbeddingMatcherConfig_delete(optional);
  velkara_vector_string_delete(phrases);
  velkara_Intent_delete(intent);
  velkara_IntentMatch_delete(match);
  velkara_EmbeddingMatcherConfig_delete(embedding);
  velkara_LlmMatcherConfig_delete(llm);
  velkara_IntentMatcherCreationConfig_delete(creation);
  velkara_IntentMatcherConfig_delete(config);
}

// Selects which of the three exported CreateIntentMatcher overloads the helper calls: embedder
// only, LLM client only, or both.
enum class Overload { kEmbedder, kLlm, kBoth };

// A matcher creation through the export of `overload`, its box's status text.
std::string CreateMatcher(Overload overload, void* embedder, void* llm, bool with_embedding,
                          bool with_llm) {
  // The helper builds the creation config with the requested optional parts, calls the chosen
  // overload with `embedder` and `llm` as given, and returns the box's status text after freeing
  // the box, config and factory.
  void* factory = velkara_IntentMatcherFactory_new();
  void* config = velkara_IntentMatcherCreationConfig_new();
  void* matcher_config = velkara_IntentMatcherCreationConfig_matcher_config_get(config);
  if (with_embedding) {
    void* part = velkara_EmbeddingMatcherConfig_new();
    velkara_optional_EmbeddingMatcherConfig_set_value(
        velkara_IntentMatcherConfig_embedding_get(matcher_config), part);
    // The part is freed right after set_value while the config is still used later, so set_value
    // must keep its own copy. The same holds for the LLM part below.
    velkara_EmbeddingMatcherConfig_delete(part);
  }
  if (with_llm) {
    void* part = velkara_LlmMatcherConfig_new();
    velkara_optional_LlmMatcherConfig_set_value(velkara_IntentMatcherConfig_llm_get(matcher_config),
                                                part);
    velkara_LlmMatcherConfig_delete(part);
  }
  // The box stays null only if no case matches; each Overload value has its own case.
  void* box = nullptr;
  switch (overload) {
    case Overload::kEmbedder:
      box =
          velkara_IntentMatcherFactory_CreateIntentMatcher_std_shared_ptr_Sl_velkara_TextEmbedderInterface_SS_const_Sg__rcvelkara_IntentMatcherCreationConfig(
              factory, embedder, config);
      break;
    case Overload::kLlm:
      box =
          velkara_IntentMatcherFactory_CreateIntentMatcher_std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg__rcvelkara_IntentMatcherCreationConfig(
              factory, llm, config);
      break;
    case Overload::kBoth:
      box =
          velkara_IntentMatcherFactory_CreateIntentMatcher_std_shared_ptr_Sl_velkara_TextEmbedderInterface_SS_const_Sg__std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg__rcvelkara_IntentMatcherCreationConfig(
              factory, embedder, llm, config);
      break;
  }
  // The factory reports refusals inside a box, so a null box is itself a failure. In that case the
  // helper returns "<null>" instead of reading a status from it.
  EXPECT_NE(box, nullptr);
  std::string text =
      box == nullptr ? "<null>" : StatusText(velkara_StatusOr_IntentMatcherInterface_status(box));
  // The box is freed before the config and the factory it was made from.
  velkara_StatusOr_IntentMatcherInterface_delete(box);
  velkara_IntentMatcherCreationConfig_delete(config);
  velkara_IntentMatcherFactory_delete(factory);
  return text;
}

TEST(IntentFactoryTest, MatcherRefusalsInOrder) {
  // Holders that hold nothing: an empty shared reference is refused like NULL.
  std::shared_ptr<TextEmbedderInterface> no_embedder;
  // The table below passes the addresses of these locals, so the exports receive a pointer to a
  // shared_ptr rather than a raw client.
  std::shared_ptr<LLMInterface> no_llm;
  constexpr char kEmbeddingPart[] =
      "INVALID_ARGUMENT: Embedding configuration is required when embedder is provided.";
  constexpr char kLlmPart[] =
      "INVALID_ARGUMENT: LLM configuration is required when LLM client is provided.";
  constexpr char kEmbedder[] =
      "INVALID_ARGUMENT: Embedder is required when embedding matching is configured.";
  constexpr char kLlm[] =
      "INVALID_ARGUMENT: LLM client is required when LLM matching is configured.";
  struct Case {
    Overload overload;
    void* embedder;
    void* llm;
    bool with_embedding;
    bool with_llm;
    const char* expected;
  };
  // Read in order, the table shows the checks a host meets. First comes a missing config part for
  // a client the overload takes (rows one to four, even though the clients are NULL); with neither
  // part, the embedding part is named first. Then comes a missing client for a configured part
  // (rows five to eight). With both overloads and both parts, the embedder is checked before the
  // LLM client.
  const Case cases[] = {
      {Overload::kEmbedder, nullptr, nullptr, false, true, kEmbeddingPart},
      {Overload::kLlm, nullptr, nullptr, true, false, kLlmPart},
      {Overload::kBoth, nullptr, nullptr, false, false, kEmbeddingPart},
      {Overload::kBoth, nullptr, nullptr, true, false, kLlmPart},
      {Overload::kEmbedder, nullptr, nullptr, true, false, kEmbedder},
      {Overload::kEmbedder, &no_embedder, nullptr, true, false, kEmbedder},
      {Overload::kLlm, nullptr, &no_llm, false, true, kLlm},
      {Overload::kBoth, &no_embedder, nullptr, true, true, kEmbedder},
  };
  for (const Case& c : cases) {
    // Labels each iteration with its expected text, so a failure names its case.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(CreateMatcher(c.overload, c.embedder, c.llm, c.with_embedding, c.with_llm),
              c.expected);
  }
}

TEST(IntentFactoryTest, CompilerWithAnEmptyEmbedderHolderIsRefusedInTheBox) {
  void* factory = velkara_IntentCompilerFactory_new();
  std::shared_ptr<TextEmbedderInterface> none;
  // A NULL holder and the address of an empty shared_ptr each give a non-null box whose status
  // names the missing embedder.
  for (void* holder : {static_cast<void*>(nullptr), static_cast<void*>(&none)}) {
    void* box =
        velkara_IntentCompilerFactory_CreateIntentCompiler_std_shared_ptr_Sl_velkara_TextEmbedderInterface_SS_const_Sg_(
            factory, holder);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(StatusText(velkara_StatusOr_IntentCompilerInterface_status(box)),
              "INVALID_ARGUMENT: Embedder is required");
    velkara_StatusOr_IntentCompilerInterface_delete(box);
  }
  velkara_IntentCompilerFactory_delete(factory);
}

TEST(IntentCompilerTest, WithoutEmbedderNormalisesAndEmbedsNothing) {
  void* factory = velkara_IntentCompilerFactory_new();
  // The overload without an embedder succeeds; its compiler normalises phrases but computes no
  // embeddings.
  void* compiler_box = velkara_IntentCompilerFactory_CreateIntentCompiler(factory);
  ASSERT_TRUE(velkara_StatusOr_IntentCompilerInterface_ok(compiler_box));
  // The compiler taken out of the box is freed on its own at the end, before the box it came from.
  void* compiler = velkara_StatusOr_IntentCompilerInterface_value(compiler_box);

  void* intents = velkara_vector_Intent_new();
  void* intent = velkara_Intent_new();
  velkara_Intent_name_set(intent, "Greet");
  void* phrases = Phrases({"Hello, World!", "GOOD morning"});
  velkara_Intent_phrases_set(intent, phrases);
  // push_back copies the intent, so the later change below goes through the vector's element. The
  // local `intent` and `phrases` are still freed by the test.
  velkara_vector_Intent_push_back(intents, intent);
  void* box = velkara_IntentCompilerInterface_CompileIntents(compiler, intents);
  ASSERT_TRUE(velkara_StatusOr_vector_CompiledIntent_ok(box));
  // value_ref gives a view into the box. `compiled` and `first` are read only before the box is
  // freed, and nothing read through them is deleted separately.
  void* compiled = velkara_StatusOr_vector_CompiledIntent_value_ref(box);
  ASSERT_EQ(velkara_vector_CompiledIntent_size(compiled), 1u);
  void* first = velkara_vector_CompiledIntent_get(compiled, 0);
  EXPECT_EQ(TakeText(velkara_CompiledIntent_name_get(first)), "Greet");
  void* normalized = velkara_CompiledIntent_normalized_phrases_get(first);
  ASSERT_EQ(velkara_vector_string_size(normalized), 2u);
  // Normalisation lower-cases the text and drops punctuation: "Hello, World!" becomes "hello
  // world" and "GOOD morning" becomes "good morning", kept in input order.
  EXPECT_EQ(TakeText(velkara_vector_string_get(normalized, 0)), "hello world");
  EXPECT_EQ(TakeText(velkara_vector_string_get(normalized, 1)), "good morning");
  // Without an embedder, the compiled intent holds no embeddings, not one per phrase.
  EXPECT_EQ(velkara_vector_vector_float_size(velkara_CompiledIntent_phrase_embeddings_get(first)),
            0u);
  velkara_StatusOr_vector_CompiledIntent_delete(box);

  // One empty phrase fails the whole compilation.
  velkara_vector_string_push_back(velkara_Intent_phrases_get(velkara_vector_Intent_get(intents, 0)),
                                  nullptr);
  // The NULL phrase appended above went into the intent held by `intents`. Because the refusal
  // names empty text, the NULL is held as an empty phrase, and that one phrase fails the whole
  // compilation instead of being skipped.
  box = velkara_IntentCompilerInterface_CompileIntents(compiler, intents);
  EXPECT_EQ(StatusText(velkara_StatusOr_vector_CompiledIntent_status(box)),
            "INVALID_ARGUMENT: Cannot normalize empty text");
  velkara_StatusOr_vector_CompiledIntent_delete(box);

  velkara_vector_string_delete(phrases);
  velkara_Intent_delete(intent);
  velkara_vector_Intent_delete(intents);
  velkara_IntentCompilerInterface_delete(compiler);
  velkara_StatusOr_IntentCompilerInterface_delete(compiler_box);
  velkara_IntentCompilerFactory_delete(factory);
}

// A new recogniser over `entities` (none: an empty list).
void* CreateNER(const std::vector<std::pair<const char*, std::vector<const char*>>>& rules) {
  // Builds one "city" entity with one rule per pair. The pair's name becomes the rule name, the
  // first text the display name, and any further texts the synonyms. With no pairs, the config
  // gets no entity at all. Each text list needs at least one entry, since front() is read.
  void* config = velkara_NERCreationConfig_new();
  if (!rules.empty()) {
    void* entity = velkara_Entity_new();
    velkara_Entity_name_set(entity, "city");
    for (const auto& [name, synonyms] : rules) {
      void* rule = velkara_DictionaryRule_new();
      velkara_DictionaryRule_name_set(rule, name);
      velkara_DictionaryRule_display_name_set(rule, synonyms.front());
      // For {"Paris"} the rest is empty, so that rule has a display name and no synonyms.
      void* rest = Phrases(std::vector<const char*>(synonyms.begin() + 1, synonyms.end()));
      velkara_DictionaryRule_synonyms_set(rule, rest);
      // The rule is copied in, and it and its synonym vector are freed right away. The entity
      // below is handled the same way.
      velkara_vector_DictionaryRule_push_back(velkara_Entity_rules_get(entity), rule);
      velkara_vector_string_delete(rest);
      velkara_DictionaryRule_delete(rule);
    }
    velkara_vector_Entity_push_back(velkara_NERCreationConfig_entities_get(config), entity);
    velkara_Entity_delete(entity);
  }
  // The config is freed straight after creation, and the recogniser is used afterwards, so it
  // depends on no later use of the config.
  void* box = velkara_NERFactory_CreateNER(config);
  velkara_NERCreationConfig_delete(config);
  EXPECT_TRUE(velkara_StatusOr_NERInterface_ok(box));
  // The recogniser is taken from the box before the box is freed; the caller frees it with
  // velkara_NERInterface_delete.
  void* ner = velkara_StatusOr_NERInterface_value(box);
  velkara_StatusOr_NERInterface_delete(box);
  return ner;
}

// The matches of `text` as "entity/rule/text" lines.
std::vector<std::string> Extract(void* ner, const char* text) {
  // Reads the matches of one text and flattens each into an "entity/rule/text" string.
  void* box = velkara_NERInterface_ExtractEntities(ner, text);
  EXPECT_TRUE(velkara_StatusOr_vector_EntityMatch_ok(box));
  std::vector<std::string> found;
  // Unlike value_ref, this value is a separate vector: it is freed on its own before its box.
  void* matches = velkara_StatusOr_vector_EntityMatch_value(box);
  for (std::uint64_t i = 0; i < velkara_vector_EntityMatch_size(matches); ++i) {
    // The exported getter takes an int32_t index, so the 64-bit loop counter is narrowed here.
    void* match = velkara_vector_EntityMatch_get(matches, static_cast<int32_t>(i));
    found.push_back(TakeText(velkara_EntityMatch_entity_name_get(match)) + "/" +
                    TakeText(velkara_EntityMatch_rule_name_get(match)) + "/" +
                    TakeText(velkara_EntityMatch_text_get(match)));
  }
  velkara_vector_EntityMatch_delete(matches);
  velkara_StatusOr_vector_EntityMatch_delete(box);
  return found;
}

TEST(NERTest, WithAndWithoutRules) {
  void* none = CreateNER({});
  EXPECT_TRUE(Extract(none, "I love New York").empty());
  // A NULL text is accepted and yields no matches rather than a failed box. The same holds once
  // rules exist, below.
  EXPECT_TRUE(Extract(none, nullptr).empty());
  velkara_NERInterface_delete(none);

  void* ner = CreateNER({{"nyc", {"New York", "Big Apple"}}, {"paris", {"Paris"}}});
  // Matching ignores case and reports matches in the order they occur in the text, not by rule.
  // Each match gives the rule name and the text exactly as written. "new york" is found through
  // the display name and "big apple" through a synonym, so both lead to rule "nyc", with "PARIS"
  // between them.
  EXPECT_EQ(
      Extract(ner, "From new york to PARIS via the big apple"),
      (std::vector<std::string>{"city/nyc/new york", "city/paris/PARIS", "city/nyc/big apple"}));
  EXPECT_TRUE(Extract(ner, nullptr).empty());
  velkara_NERInterface_delete(ner);
}

// A rule name containing a space is refused inside a non-null box, and the status quotes the
// refused name.
TEST(NERTest, RuleNamesThatAreNotIdentifiersAreRefusedInTheBox) {
  void* config = velkara_NERCreationConfig_new();
  void* entity = velkara_Entity_new();
  velkara_Entity_name_set(entity, "city");
  void* rule = velkara_DictionaryRule_new();
  velkara_DictionaryRule_name_set(rule, "new york");
  velkara_DictionaryRule_display_name_set(rule, "New York");
  velkara_vector_DictionaryRule_push_back(velkara_Entity_rules_get(entity), rule);
  velkara_vector_Entity_push_back(velkara_NERCreationConfig_entities_get(config), entity);
  void* box = velkara_NERFactory_CreateNER(config);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(StatusText(velkara_StatusOr_NERInterface_status(box)),
            "INVALID_ARGUMENT: Invalid rule name: new york");
  velkara_StatusOr_NERInterface_delete(box);
  // The rule and entity were copied into the config, so each record is freed on its own.
  velkara_DictionaryRule_delete(rule);
  velkara_Entity_delete(entity);
  velkara_NERCreationConfig_delete(config);
}

}  // namespace
}  // namespace velkara::bindings

// Optionals as a host uses them: every family refuses the value of an empty optional, and each
// value kind's way in and out.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/host_for_testing.h"
#include "bindings/kinds.h"
#include "bindings/runtime/ledger.h"
#include "bindings/velkara.h"
#include "gmock/gmock.h"
#include "graphs/builtin/nodes/chat_messages_builder_node.h"
#include "graphs/node.h"
#include "gtest/gtest.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/primitives/intents/intent_matcher_interface.h"

namespace velkara::bindings {
namespace {

// Tests the C-interface optional wrappers the way a host calls them. OptionalFamily packs one
// optional kind's constructor, presence test, five checked accessors and destructor, so the first
// test can put every kind through the same empty-access loop. The OPTIONAL macro builds each
// record by pasting the family word onto the velkara_ function names. The other tests each take
// one value kind: numbers reached through pointers into the optional, strings handed out as text,
// records held inside and copied deeply, shared-pointer holders the caller frees, and embedder
// references where an empty pointer still counts as a value.
struct OptionalFamily {
  const char* word;
  // Returns a fresh optional with no value; the loop releases it through destroy once every
  // accessor has been tried.
  void* (*make)();
  bool (*has_value)(void*);
  std::vector<void (*)(void*)> checked;  // value, valueConst, get_value, get, getConst
  void (*destroy)(void*);
};

// #w turns the family into the trace label, and ## builds each function name from it, so a family
// that lacks any of the seven functions fails to compile here instead of at run time.
#define OPTIONAL(w)                                                                             \
  OptionalFamily {                                                                              \
#w, &velkara_##w##_new, &velkara_##w##_has_value,                                             \
        {[](void* o) { (void)velkara_##w##_value(o); },                                           \
         [](void* o) { (void)velkara_##w##_valueConst(o); },                                      \
         [](void* o) { (void)velkara_##w##_get_value(o); },                                       \
         [](void* o) { (void)velkara_##w##_get(o); },                                             \
         [](void* o) { (void)velkara_##w##_getConst(o); }},                                       \
        &velkara_##w##_delete \
  }

// Each family starts empty, and each checked accessor must throw std::bad_optional_access instead
// of handing out a value.
TEST(OptionalTest, EveryAccessOfAnEmptyOptionalIsRefusedInEveryFamily) {
  const OptionalFamily families[] = {
      OPTIONAL(optional_float),
      OPTIONAL(optional_int),
      OPTIONAL(optional_sizet),
      OPTIONAL(optional_string),
      OPTIONAL(optional_LlmMatcherConfig),
      OPTIONAL(optional_EmbeddingMatcherConfig),
      OPTIONAL(optional_LLMCreationConfig),
      OPTIONAL(optional_vector_LLMRoutingConfig),
      OPTIONAL(optional_Condition),
      OPTIONAL(optional_TextGenerationConfig),
      OPTIONAL(optional_TextEmbedderCreationConfig),
      OPTIONAL(optional_SafetyConfig),
      OPTIONAL(Optional_NodeExecutionConfig),
      OPTIONAL(Optional_PromptTemplate),
      OPTIONAL(optional_TextEmbedderInterface),
  };
  for (const OptionalFamily& f : families) {
    // Labels any failure inside this iteration with the family word, because the loop body is the
    // same for all fifteen families.
    SCOPED_TRACE(f.word);
    void* empty = f.make();
    EXPECT_FALSE(f.has_value(empty));
    for (auto take : f.checked) {
      try {
        take(empty);
        // Reached only when the accessor returned normally, which counts as a missing refusal.
        ADD_FAILURE() << "not refused";
      } catch (const std::bad_optional_access& e) {
        EXPECT_STREQ(e.what(), "bad optional access");
      }
      // Checked after every accessor, so an accessor that stored a default value before it threw
      // would show up here.
      EXPECT_FALSE(f.has_value(empty));
    }
    f.destroy(empty);
  }
}

TEST(OptionalTest, NumbersAreReachedInPlace) {
  void* empty = velkara_optional_float_new();
  // value_or on an empty optional returns the fallback itself, 2.5.
  EXPECT_EQ(velkara_optional_float_value_or(empty, 2.5f), 2.5f);
  // Resetting an optional that is already empty leaves it empty.
  velkara_optional_float_reset(empty);
  EXPECT_FALSE(velkara_optional_float_has_value(empty));
  velkara_optional_float_delete(empty);

  // value returns a pointer into the optional, so writing 9 through it changes the held number,
  // and valueConst then reads 9 back by value.
  void* size = velkara_optional_sizet_new_rcsize_t(3);
  std::uint64_t* held = velkara_optional_sizet_value(size);
  *held = 9;
  EXPECT_EQ(velkara_optional_sizet_valueConst(size), 9u);
  const std::uint64_t twelve = 12;
  // set_value reads the number through a pointer and assigns it into the existing slot.
  velkara_optional_sizet_set_value(size, &twelve);
  EXPECT_EQ(*held, 12u);  // an earlier pointer shows the new value
  // Writing 1 into the copy leaves the source at 12, and the copy's value_or returns its own 1,
  // not the fallback 5.
  void* copy = velkara_optional_sizet_copy(size);
  *velkara_optional_sizet_get(copy) = 1;
  EXPECT_EQ(velkara_optional_sizet_getConst(size), 12u);
  EXPECT_EQ(velkara_optional_sizet_value_or(copy, 5), 1u);
  velkara_optional_sizet_delete(copy);
  velkara_optional_sizet_delete(size);
}

TEST(OptionalTest, StringsAreCopiesAndSetValueOnlyReadsTheText) {
  // A NULL text given to the constructor becomes an empty string that still counts as a value, so
  // value returns "" instead of throwing.
  void* empty_text = velkara_optional_string_new_rcstd_string(nullptr);
  EXPECT_TRUE(velkara_optional_string_has_value(empty_text));
  EXPECT_EQ(TakeText(velkara_optional_string_value(empty_text)), "");
  velkara_optional_string_delete(empty_text);

  void* none = velkara_optional_string_new();
  // With no value, a NULL fallback yields empty text and a text fallback yields that text.
  EXPECT_EQ(TakeText(velkara_optional_string_value_or(none, nullptr)), "");
  EXPECT_EQ(TakeText(velkara_optional_string_value_or(none, "fallback")), "fallback");

  // A host's text on a read-only page, as a string literal or an immutable buffer is.
  const long page_size = sysconf(_SC_PAGESIZE);
  // The page starts writable only so the text can be copied in; mprotect then makes it read-only,
  // so any write by set_value to its argument would fault the process.
  void* page = mmap(nullptr, page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  std::strcpy(static_cast<char*>(page), "read only");
  ASSERT_EQ(mprotect(page, page_size, PROT_READ), 0);
  velkara_optional_string_set_value(none, static_cast<const char*>(page));
  // The text on the page is unchanged after set_value.
  EXPECT_STREQ(static_cast<const char*>(page), "read only");
  EXPECT_EQ(TakeText(velkara_optional_string_get(none)), "read only");
  EXPECT_EQ(TakeText(velkara_optional_string_value_or(none, "fallback")), "read only");
  munmap(page, page_size);
  // NULL given to set_value stores empty text, and getConst does not throw afterward.
  velkara_optional_string_set_value(none, nullptr);
  EXPECT_EQ(TakeText(velkara_optional_string_getConst(none)), "");
  velkara_optional_string_delete(none);
}

TEST(OptionalTest, RecordsAreHeldInsideAndCopiedDeeply) {
  LlmMatcherConfig config;
  config.prompt_template = "first";
  void* source = velkara_optional_LlmMatcherConfig_new_rcvelkara_LlmMatcherConfig(&config);
  // value and getConst return the same address, the record stored inside the optional.
  auto* held = static_cast<LlmMatcherConfig*>(velkara_optional_LlmMatcherConfig_value(source));
  EXPECT_EQ(held, velkara_optional_LlmMatcherConfig_getConst(source));
  // The copy holds its own record: renaming the copy's template leaves the source's "first" in
  // place.
  void* copy = velkara_optional_LlmMatcherConfig_copy(source);
  static_cast<LlmMatcherConfig*>(velkara_optional_LlmMatcherConfig_get(copy))->prompt_template =
      "changed";
  EXPECT_EQ(held->prompt_template, "first");

  config.prompt_template = "second";
  velkara_optional_LlmMatcherConfig_set_value(source, &config);
  EXPECT_EQ(held->prompt_template, "second");  // assigned in place

  // value_or returns a new record owned by the caller, freed through FreeHandle with the record's
  // kind.
  void* copied = velkara_optional_LlmMatcherConfig_value_or(source, nullptr);
  EXPECT_EQ(static_cast<LlmMatcherConfig*>(copied)->prompt_template, "second");
  FreeHandle<LlmMatcherConfig>(copied, kind::LlmMatcherConfig);

  // After reset the copy is empty, so value_or copies the fallback config, whose template is now
  // "second".
  velkara_optional_LlmMatcherConfig_reset(copy);
  void* fallback = velkara_optional_LlmMatcherConfig_value_or(copy, &config);
  EXPECT_EQ(static_cast<LlmMatcherConfig*>(fallback)->prompt_template, "second");
  FreeHandle<LlmMatcherConfig>(fallback, kind::LlmMatcherConfig);
  // An empty optional with a NULL default: nothing to copy (NULL, and an ERROR line).
  EXPECT_EQ(velkara_optional_LlmMatcherConfig_value_or(copy, nullptr), nullptr);
  velkara_optional_LlmMatcherConfig_delete(copy);
  velkara_optional_LlmMatcherConfig_delete(source);
}

TEST(OptionalTest, HeldRecordsComeAndGoThroughHolders) {
  using Config = graphs::NodeExecutionConfig;
  std::shared_ptr<Config> no_record;
  // The constructor refuses a NULL holder and a holder that holds nothing alike, returning NULL in
  // both cases.
  EXPECT_EQ(velkara_Optional_NodeExecutionConfig_new_rcvelkara_graphs_NodeExecutionConfig(nullptr),
            nullptr);
  EXPECT_EQ(
      velkara_Optional_NodeExecutionConfig_new_rcvelkara_graphs_NodeExecutionConfig(&no_record),
      nullptr);

  auto given = std::make_shared<Config>();
  given->report_to_client = true;
  void* optional =
      velkara_Optional_NodeExecutionConfig_new_rcvelkara_graphs_NodeExecutionConfig(&given);
  given->report_to_client = false;  // the optional holds a copy
  // Each value call returns a new holder, so the two addresses differ, yet both holders point at
  // the same stored record.
  void* one = velkara_Optional_NodeExecutionConfig_value(optional);
  void* two = velkara_Optional_NodeExecutionConfig_value(optional);
  ASSERT_NE(one, two);
  auto& first = *static_cast<std::shared_ptr<Config>*>(one);
  EXPECT_EQ(first.get(), static_cast<std::shared_ptr<Config>*>(two)->get());
  EXPECT_TRUE(first->report_to_client);
  FreeHandle<std::shared_ptr<Config>>(two, kind::NodeExecutionConfig);  // frees the holder only

  // Even though the optional has a value, value_or returns NULL when the fallback is NULL or an
  // empty holder.
  EXPECT_EQ(velkara_Optional_NodeExecutionConfig_value_or(optional, nullptr), nullptr);
  EXPECT_EQ(velkara_Optional_NodeExecutionConfig_value_or(optional, &no_record), nullptr);
  // With a real fallback, value_or returns the stored record's state (true, while given now says
  // false) in a separate object, not the record that first points at.
  void* owned = velkara_Optional_NodeExecutionConfig_value_or(optional, &given);
  EXPECT_TRUE((*static_cast<std::shared_ptr<Config>*>(owned))->report_to_client);
  EXPECT_NE(static_cast<std::shared_ptr<Config>*>(owned)->get(), first.get());
  FreeHandle<std::shared_ptr<Config>>(owned, kind::NodeExecutionConfig);

  // set_value ignores a NULL holder and an empty holder: the record seen through first keeps true.
  velkara_Optional_NodeExecutionConfig_set_value(optional, nullptr);
  velkara_Optional_NodeExecutionConfig_set_value(optional, &no_record);
  EXPECT_TRUE(first->report_to_client);
  velkara_Optional_NodeExecutionConfig_set_value(optional, &given);
  EXPECT_FALSE(first->report_to_client);  // assigned in place
  // The holder from the first value call is released before the optional itself is deleted.
  FreeHandle<std::shared_ptr<Config>>(one, kind::NodeExecutionConfig);
  velkara_Optional_NodeExecutionConfig_delete(optional);

  void* prompts = velkara_Optional_PromptTemplate_new();
  // An empty PromptTemplate optional with a NULL default yields NULL, and set_value with NULL
  // leaves it without a value.
  EXPECT_EQ(velkara_Optional_PromptTemplate_value_or(prompts, nullptr), nullptr);
  velkara_Optional_PromptTemplate_set_value(prompts, nullptr);
  EXPECT_FALSE(velkara_Optional_PromptTemplate_has_value(prompts));
  velkara_Optional_PromptTemplate_delete(prompts);
}

// Minimal embedder whose only role is to have an identity that the optional's holders can be
// compared against.
class FixedEmbedder : public TextEmbedderInterface {
 public:
  ModelProperties model_properties() const override { return {}; }
  absl::StatusOr<std::vector<float>> Embed(const std::string&) const override {
    return std::vector<float>{1.0f};
  }
  absl::StatusOr<std::vector<std::vector<float>>> EmbedBatch(
      const std::vector<std::string>&) const override {
    return std::vector<std::vector<float>>{};
  }
};

TEST(OptionalTest, AnEmptyEmbedderReferenceIsAValue) {
  // A NULL shared-pointer argument stores an empty reference, which has_value still reports as a
  // value.
  void* optional =
      velkara_optional_TextEmbedderInterface_new_rcstd_shared_ptr_Sl_velkara_TextEmbedderInterface_SS_const_Sg_(
          nullptr);
  EXPECT_TRUE(velkara_optional_TextEmbedderInterface_has_value(optional));
  // value returns a holder address even though the reference is empty, while valueConst and
  // getConst return NULL for it.
  void* borrowed = velkara_optional_TextEmbedderInterface_value(optional);
  ASSERT_NE(borrowed, nullptr);
  EXPECT_EQ(velkara_optional_TextEmbedderInterface_valueConst(optional), nullptr);
  EXPECT_EQ(velkara_optional_TextEmbedderInterface_getConst(optional), nullptr);
  void* nothing = velkara_optional_TextEmbedderInterface_value_or(optional, nullptr);
  // value_or returns an owned holder, empty here, that FreeHandle must release.
  EXPECT_EQ(*static_cast<std::shared_ptr<TextEmbedderInterface>*>(nothing), nullptr);
  FreeHandle<std::shared_ptr<TextEmbedderInterface>>(nothing, kind::TextEmbedderInterface);

  std::shared_ptr<TextEmbedderInterface> embedder = std::make_shared<FixedEmbedder>();
  velkara_optional_TextEmbedderInterface_set_value(optional, &embedder);
  // The holder borrowed earlier now points at the new embedder, so value hands out a holder that
  // lives inside the optional.
  EXPECT_EQ(static_cast<std::shared_ptr<const TextEmbedderInterface>*>(borrowed)->get(),
            embedder.get());
  void* copy = velkara_optional_TextEmbedderInterface_copy(optional);
  EXPECT_EQ(embedder.use_count(), 3);  // the caller, the optional and its copy
  // value_or on the copy shares the same embedder object instead of making a new one.
  void* shared = velkara_optional_TextEmbedderInterface_value_or(copy, nullptr);
  EXPECT_EQ(static_cast<std::shared_ptr<TextEmbedderInterface>*>(shared)->get(), embedder.get());
  FreeHandle<std::shared_ptr<TextEmbedderInterface>>(shared, kind::TextEmbedderInterface);
  velkara_optional_TextEmbedderInterface_delete(copy);
  velkara_optional_TextEmbedderInterface_delete(optional);
  // Once both optionals and the value_or holder are released, the caller's reference is the only
  // one left.
  EXPECT_EQ(embedder.use_count(), 1);
}

}  // namespace
}  // namespace velkara::bindings

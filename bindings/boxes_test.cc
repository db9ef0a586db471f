// Status-or-value boxes as a host uses them: every family made empty and from a status, refusals,
// and each value kind's way in and out.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "absl/status/statusor.h"
#include "bindings/base_pairs.h"
#include "bindings/host_for_testing.h"
#include "bindings/kinds.h"
#include "bindings/runtime/ledger.h"
#include "bindings/velkara.h"
#include "gmock/gmock.h"
#include "graphs/schema/data_schema.h"
#include "gtest/gtest.h"
#include "library/llm/llm_interface.h"
#include "library/primitives/events/event.h"
#include "library/primitives/intents/intent_compiler_interface.h"
#include "library/primitives/knowledge/knowledge_records.h"
#include "library/speech/speech_types.h"
#include "library/telemetry/telemetry_config.h"

namespace velkara::bindings {
namespace {

// Frees a holder the library handed out whose _delete belongs to a later family.
template <typename T>
void FreeHolder(void* holder, const Kind& kind) {
  // The release has to succeed first; if the ledger does not know this holder under `kind`, the
  // assertion returns from this helper before the delete runs, so the holder is left alone.
  // Otherwise the delete drops this holder's share of the object.
  ASSERT_TRUE(Ledger::Release(holder, kind));
  delete static_cast<std::shared_ptr<T>*>(holder);
}

// The operations every family has, with `value` and `value_ref` reduced to "take it".
struct BoxFamily {
  // Family name text, such as "StatusOr_int". SCOPED_TRACE prints it, so a failure inside a loop
  // over kFamilies says which family failed.
  const char* word;
  void* (*make)();
  void* (*from_status)(void*);
  bool (*ok)(void*);
  void* (*status)(void*);
  // Each family's `_value` returns a different type. Wrapping the call in a captureless lambda
  // that discards the result lets every family fit this one `void(void*)` pointer.
  void (*value)(void*);
  // Tests check this for null before calling it, so a family without `_value_ref` is only tested
  // through `value`.
  void (*value_ref)(void*);  // nullptr where the family has none
  void (*destroy)(void*);
};

// Builds one table entry by pasting `w` onto the `velkara_` prefix for each operation and
// stringizing `w` for `word`. The family name must therefore match the exported function names
// exactly.
#define BOX(w, ref)                                                                   \
  BoxFamily {                                                                         \
#w, &velkara_##w##_new, &velkara_##w##_new_rcabsl_Status, &velkara_##w##_ok,      \
        &velkara_##w##_status,                                                        \
        [](void* box) { (void)velkara_##w##_value(box); }, ref, &velkara_##w##_delete \
  }
// Entry for a family without `_value_ref`.
#define NO_REF(w) BOX(w, nullptr)
// Entry whose `value_ref` calls `_value_ref` and discards the returned pointer.
#define WITH_REF(w) BOX(w, [](void* box) { (void)velkara_##w##_value_ref(box); })

// The three loop tests below run over 55 entries. Of these, 25 have `value_ref`: CompiledIntent
// vectors, TTSOutput, the 22 SharedPtr families and BaseData.
const BoxFamily kFamilies[] = {
    NO_REF(StatusOr_int),
    NO_REF(StatusOr_string),
    NO_REF(StatusOr_vector_string),
    NO_REF(StatusOr_vector_float),
    NO_REF(StatusOr_vector_vector_float),
    NO_REF(StatusOr_vector_IntentMatch),
    NO_REF(StatusOr_vector_EntityMatch),
    WITH_REF(StatusOr_vector_CompiledIntent),
    NO_REF(StatusOr_SpeechChunk),
    NO_REF(StatusOr_KnowledgeCollection),
    NO_REF(StatusOr_MemorySnapshot),
    NO_REF(StatusOr_CheckSafetyResponse),
    WITH_REF(StatusOr_TTSOutput),
    NO_REF(StatusOr_LLMInterface),
    NO_REF(StatusOr_TextEmbedderInterface),
    NO_REF(StatusOr_STTInterface),
    NO_REF(StatusOr_TTSInterface),
    NO_REF(StatusOr_VADInterface),
    NO_REF(StatusOr_IntentCompilerInterface),
    NO_REF(StatusOr_IntentMatcherInterface),
    NO_REF(StatusOr_NERInterface),
    NO_REF(StatusOr_KnowledgeInterface),
    NO_REF(StatusOr_KnowledgeRetrieverInterface),
    NO_REF(StatusOr_MemoryInterface),
    NO_REF(StatusOr_SafetyCheckerInterface),
    NO_REF(StatusOr_EmojiRemover),
    NO_REF(StatusOr_EmotionExtractor),
    NO_REF(StatusOr_SentenceStream),
    NO_REF(StatusOr_SubstringRemover),
    NO_REF(StatusOr_TextInBracketsRemover),
    NO_REF(StatusOr_InputStream_string),
    NO_REF(StatusOr_InputStream_SpeechChunk),
    WITH_REF(StatusOr_SharedPtr_BaseData),
    WITH_REF(StatusOr_SharedPtr_ChatMessages),
    WITH_REF(StatusOr_SharedPtr_Json),
    WITH_REF(StatusOr_SharedPtr_KnowledgeRecords),
    WITH_REF(StatusOr_SharedPtr_MatchedIntents),
    WITH_REF(StatusOr_SharedPtr_SafetyResult),
    WITH_REF(StatusOr_SharedPtr_Text),
    WITH_REF(StatusOr_SharedPtr_ChatMessagesBuilderNode),
    WITH_REF(StatusOr_SharedPtr_GoalAdvancementNode),
    WITH_REF(StatusOr_SharedPtr_IntentNode),
    WITH_REF(StatusOr_SharedPtr_KnowledgeNode),
    WITH_REF(StatusOr_SharedPtr_LLMChatNode),
    WITH_REF(StatusOr_SharedPtr_LLMCompletionNode),
    WITH_REF(StatusOr_SharedPtr_MemoryRetrieveNode),
    WITH_REF(StatusOr_SharedPtr_MemoryUpdateNode),
    WITH_REF(StatusOr_SharedPtr_PromptBuilderNode),
    WITH_REF(StatusOr_SharedPtr_RandomCannedTextNode),
    WITH_REF(StatusOr_SharedPtr_STTNode),
    WITH_REF(StatusOr_SharedPtr_SafetyCheckerNode),
    WITH_REF(StatusOr_SharedPtr_TTSNode),
    WITH_REF(StatusOr_SharedPtr_TextAggregatorNode),
    WITH_REF(StatusOr_SharedPtr_TextChunkingNode),
    WITH_REF(StatusOr_BaseData),
};

// Expects `take` to be refused with absl::BadStatusOrAccess carrying `message`.
void ExpectBadAccess(void (*take)(void*), void* box, const std::string& message) {
  // A normal return from `take` is recorded as a failure. An exception of another type is not
  // caught here, so gtest reports it as a failure of the whole test.
  try {
    take(box);
    ADD_FAILURE() << "not refused";
  } catch (const absl::BadStatusOrAccess& e) {
    // The full `what()` text is compared, so both the "Bad StatusOr access: " prefix and the
    // status text must match.
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// Adding or removing a table entry without changing 55 here fails this test.
TEST(BoxTest, EveryFamilyIsFoundFiftyFiveTimes) { EXPECT_EQ(std::size(kFamilies), 55u); }

TEST(BoxTest, AnEmptyBoxHoldsUnknownAndRefusesItsValue) {
  for (const BoxFamily& f : kFamilies) {
    SCOPED_TRACE(f.word);
    // A box made with `make` holds a default status, code UNKNOWN with an empty message. That is
    // why the expected text ends in ": ".
    void* box = f.make();
    EXPECT_FALSE(f.ok(box));
    // The status sits at offset 0 of the box (checked in ExpectBaseAtOffsetZero), so the status
    // handle is the box's own address.
    EXPECT_EQ(f.status(box), box);  // the box is its own status box
    EXPECT_EQ(StatusText(f.status(box)), "UNKNOWN: ");
    ExpectBadAccess(f.value, box, "Bad StatusOr access: UNKNOWN: ");
    if (f.value_ref != nullptr) ExpectBadAccess(f.value_ref, box, "Bad StatusOr access: UNKNOWN: ");
    // The status handle is the box itself, so `destroy` is the only free here.
    f.destroy(box);
  }
}

TEST(BoxTest, AFailureBoxKeepsItsOwnStatusAndRefusesUnchanged) {
  for (const BoxFamily& f : kFamilies) {
    SCOPED_TRACE(f.word);
    // Code 5 is NOT_FOUND in absl's StatusCode numbering, which matches the expected text.
    void* missing = velkara_Status_createStatus(5, "missing");
    void* box = f.from_status(missing);
    // The source status is deleted before the box is read, so the later checks show that the box
    // does not depend on it.
    velkara_Status_delete(missing);
    EXPECT_FALSE(f.ok(box));
    ExpectBadAccess(f.value, box, "Bad StatusOr access: NOT_FOUND: missing");
    if (f.value_ref != nullptr) {
      ExpectBadAccess(f.value_ref, box, "Bad StatusOr access: NOT_FOUND: missing");
    }
    EXPECT_EQ(StatusText(f.status(box)), "NOT_FOUND: missing");
    f.destroy(box);
  }
}

TEST(BoxTest, AnOkStatusIsNotKept) {
  for (const BoxFamily& f : kFamilies) {
    SCOPED_TRACE(f.word);
    // A status made with `_new` is OK.
    void* ok = velkara_Status_new();
    void* box = f.from_status(ok);
    velkara_Status_delete(ok);
    // absl turns a StatusOr built from an OK status into an INTERNAL error, so the box is not ok,
    // and the checked text is absl's message for that case.
    EXPECT_FALSE(f.ok(box));
    EXPECT_EQ(StatusText(f.status(box)),
              "INTERNAL: An OK status is not a valid constructor argument to StatusOr<T>");
    f.destroy(box);
  }
}

TEST(BoxTest, NumbersAndTexts) {
  // Constructor taking a plain int. The box is ok, and its status reads "OK".
  void* seven = velkara_StatusOr_int_new_rci(7);
  EXPECT_TRUE(velkara_StatusOr_int_ok(seven));
  EXPECT_EQ(StatusText(velkara_StatusOr_int_status(seven)), "OK");
  EXPECT_EQ(velkara_StatusOr_int_value(seven), 7);
  velkara_StatusOr_int_delete(seven);

  // A null text pointer is accepted here and read back as an empty string.
  void* empty = velkara_StatusOr_string_new_rcstd_string(nullptr);
  EXPECT_TRUE(velkara_StatusOr_string_ok(empty));
  char* first = velkara_StatusOr_string_value(empty);
  char* second = velkara_StatusOr_string_value(empty);
  // Each `_value` call returns a separate allocation, even for the same box. Each allocation is
  // handed to TakeText on its own.
  EXPECT_NE(first, second);
  EXPECT_EQ(TakeText(first), "");
  EXPECT_EQ(TakeText(second), "");
  velkara_StatusOr_string_delete(empty);
}

TEST(BoxTest, ListValuesAreIndependentCopiesAndValueRefChangesTheBox) {
  void* floats = velkara_vector_float_new();
  velkara_vector_float_push_back(floats, 1.5f);
  void* box = velkara_StatusOr_vector_float_new_rcstd_vector_Sl_float_Sg_(floats);
  velkara_vector_float_delete(floats);  // the box holds its own copy
  // `one` and `two` are separate vectors. Pushing 2.5 onto `one` grows it to 2 while `two` stays
  // at 1.
  void* one = velkara_StatusOr_vector_float_value(box);
  void* two = velkara_StatusOr_vector_float_value(box);
  velkara_vector_float_push_back(one, 2.5f);
  EXPECT_EQ(velkara_vector_float_size(one), 2u);
  EXPECT_EQ(velkara_vector_float_size(two), 1u);
  // A third copy, taken after the push, still has size 1, so the box's own vector was not touched.
  void* three = velkara_StatusOr_vector_float_value(box);
  EXPECT_EQ(velkara_vector_float_size(three), 1u);
  // Every `_value` result is the caller's to delete, separately from the box.
  for (void* v : {one, two, three}) velkara_vector_float_delete(v);
  velkara_StatusOr_vector_float_delete(box);

  void* intents = velkara_vector_CompiledIntent_new();
  void* compiled =
      velkara_StatusOr_vector_CompiledIntent_new_rcstd_vector_Sl_velkara_CompiledIntent_Sg_(
          intents);
  velkara_vector_CompiledIntent_delete(intents);
  CompiledIntent greeting;
  greeting.name = "greeting";
  // `_value_ref` points into the box's own vector, so this push changes the box. The `_value` copy
  // taken next therefore has one element named "greeting".
  velkara_vector_CompiledIntent_push_back(
      velkara_StatusOr_vector_CompiledIntent_value_ref(compiled), &greeting);
  void* copy = velkara_StatusOr_vector_CompiledIntent_value(compiled);
  ASSERT_EQ(velkara_vector_CompiledIntent_size(copy), 1u);
  EXPECT_EQ(static_cast<CompiledIntent*>(velkara_vector_CompiledIntent_get(copy, 0))->name,
            "greeting");
  velkara_vector_CompiledIntent_delete(copy);
  velkara_StatusOr_vector_CompiledIntent_delete(compiled);
}

TEST(BoxTest, RecordValueRefChangesTheBoxAndValueCopies) {
  void* phonemes = velkara_vector_string_new();
  void* times = velkara_vector_float_new();
  void* record = velkara_TTSOutput_new("hi", nullptr, phonemes, times);
  void* box = velkara_StatusOr_TTSOutput_new_rcvelkara_graphs_TTSOutput(record);
  velkara_TTSOutput_delete(record);
  // Taken before the edit, this copy keeps "hi" even after the box is changed through
  // `_value_ref`.
  void* copy = velkara_StatusOr_TTSOutput_value(box);
  // The edit goes through `_value_ref` into the box, so `after`, read from the box afterwards,
  // shows "changed".
  velkara_TTSOutput_text_set(velkara_StatusOr_TTSOutput_value_ref(box), "changed");
  void* after = velkara_StatusOr_TTSOutput_value(box);
  EXPECT_EQ(TakeText(velkara_TTSOutput_text_get(after)), "changed");
  EXPECT_EQ(TakeText(velkara_TTSOutput_text_get(copy)), "hi");
  velkara_TTSOutput_delete(after);
  velkara_TTSOutput_delete(copy);
  velkara_StatusOr_TTSOutput_delete(box);
  // The phoneme and time vectors are freed only at the end, after the record and the box that were
  // built from them.
  velkara_vector_string_delete(phonemes);
  velkara_vector_float_delete(times);
}

TEST(BoxTest, ASharedValueOutlivesTheBoxAndItsFirstHolder) {
  void* text = velkara_Text_new_std_string("hello");
  // The weak pointer watches the object without owning it; the final check uses it to show that
  // the last owner has let go.
  std::weak_ptr<graphs::BaseData> watch = *static_cast<std::shared_ptr<graphs::BaseData>*>(text);
  void* box = velkara_StatusOr_SharedPtr_Text_new_rcstd_shared_ptr_Sl_velkara_graphs_Text_Sg_(text);
  auto* borrowed =
      static_cast<std::shared_ptr<graphs::Text>*>(velkara_StatusOr_SharedPtr_Text_value_ref(box));
  ASSERT_NE(borrowed, nullptr);
  EXPECT_EQ((*borrowed)->value(), "hello");
  // `_value` returns another holder that shares the same object.
  void* taken = velkara_StatusOr_SharedPtr_Text_value(box);
  // Deleting the first holder and then the box leaves `taken` as the only owner, and it still
  // reads "hello".
  velkara_Text_delete(text);
  velkara_StatusOr_SharedPtr_Text_delete(box);
  EXPECT_EQ(TakeText(velkara_Text_value(taken)), "hello");
  velkara_Text_delete(taken);
  // Deleting `taken`, the last owner, destroys the object, so the weak pointer has expired.
  EXPECT_TRUE(watch.expired());
}

TEST(BoxTest, NullIntoASharedBoxIsAnOkEmptyReference) {
  // Null into an interface box gives an ok box holding an empty shared_ptr, not a failure.
  void* box =
      velkara_StatusOr_LLMInterface_new_rcstd_shared_ptr_Sl_velkara_LLMInterface_Sg_(nullptr);
  EXPECT_TRUE(velkara_StatusOr_LLMInterface_ok(box));
  // Even for an empty reference, `_value` returns a real, non-null holder whose shared_ptr is
  // null.
  void* holder = velkara_StatusOr_LLMInterface_value(box);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(*static_cast<std::shared_ptr<LLMInterface>*>(holder), nullptr);
  // The holder is registered in the ledger under the LLMInterface kind, so it is freed through a
  // ledger-checked helper.
  FreeHandle<std::shared_ptr<LLMInterface>>(holder, kind::LLMInterface);
  velkara_StatusOr_LLMInterface_delete(box);

  void* text =
      velkara_StatusOr_SharedPtr_Text_new_rcstd_shared_ptr_Sl_velkara_graphs_Text_Sg_(nullptr);
  EXPECT_TRUE(velkara_StatusOr_SharedPtr_Text_ok(text));
  // For this ok box with an empty reference, `_value_ref` returns null rather than a holder.
  EXPECT_EQ(velkara_StatusOr_SharedPtr_Text_value_ref(text), nullptr);
  velkara_StatusOr_SharedPtr_Text_delete(text);
}

TEST(BoxTest, ADataAddressIsNeitherOwnedNorFreed) {
  void* text = velkara_Text_new_std_string("kept");
  // The box stores only the object's address; that address must equal the object inside `text`'s
  // shared holder.
  void* box = velkara_StatusOr_BaseData_new_rcpvelkara_graphs_BaseData(text);
  graphs::BaseData* object = static_cast<std::shared_ptr<graphs::BaseData>*>(text)->get();
  EXPECT_EQ(*static_cast<graphs::BaseData**>(velkara_StatusOr_BaseData_value_ref(box)), object);
  void* view = velkara_StatusOr_BaseData_value(box);
  velkara_StatusOr_BaseData_delete(box);
  // Deleting the view frees nothing that `text` owns, so `text` still reads "kept" afterwards.
  velkara_BaseData_delete(view);  // owns nothing
  EXPECT_EQ(TakeText(velkara_Text_value(text)), "kept");
  velkara_Text_delete(text);

  graphs::BaseData* none = nullptr;
  // The argument is the address of a null BaseData pointer. The box is ok, and `_value` returns
  // null.
  void* empty = velkara_StatusOr_BaseData_new_rcpvelkara_graphs_BaseData(&none);
  EXPECT_TRUE(velkara_StatusOr_BaseData_ok(empty));
  EXPECT_EQ(velkara_StatusOr_BaseData_value(empty), nullptr);
  velkara_StatusOr_BaseData_delete(empty);
}

// Records that lend their first member (or that member's first member) as a view of `Base`'s kind.
template <typename Base>
const void* Lent(const TelemetryConfig& c) {
  // Each Lent overload returns the member whose address must equal the record's own. `Base`
  // matters only where one record lends at two depths.
  return &c.tracer;
}
template <typename Base>
const void* Lent(const LLMRoutingConfig& c) {
  return &c.llm_config;
}
template <typename Base>
const void* Lent(const KnowledgeCollection& c) {
  return &c.knowledge_records;
}
template <typename Base>
const void* Lent(const KnowledgeGetConfig& c) {
  return &c.retrieval_config;
}
template <typename Base>
const void* Lent(const KnowledgeCompileConfig& c) {
  return &c.parsing_config;
}
template <typename Base>
const void* Lent(const LocalKnowledgeConfig& c) {
  // For a RetrievalConfig view, the record lends two levels down. For any other base, it lends its
  // knowledge_get_config.
  if constexpr (std::is_same_v<Base, RetrievalConfig>)
    return &c.knowledge_get_config.retrieval_config;
  return &c.knowledge_get_config;
}
template <typename Base>
const void* Lent(const RemoteKnowledgeConfig& c) {
  // For a ParsingConfig view, the record lends two levels down. For any other base, it lends its
  // knowledge_compile_config.
  if constexpr (std::is_same_v<Base, ParsingConfig>)
    return &c.knowledge_compile_config.parsing_config;
  return &c.knowledge_compile_config;
}
template <typename Base>
const void* Lent(const File& c) {
  return &c.content;
}
template <typename Base>
const void* Lent(const Content& c) {
  return &c.bytes;
}
// The first member of each record whose handle is also read as that member's kind.
const RollingSummary* FirstMember(const MemorySnapshot& r) { return &r.rolling_summary; }
const KnowledgeCollection* FirstMember(const FlashMemory& r) { return &r.knowledge_collection; }
const KnowledgeCollection* FirstMember(const LongTermMemory& r) { return &r.knowledge_collection; }
const std::optional<EmbeddingMatcherConfig>* FirstMember(const IntentMatcherConfig& r) {
  return &r.embedding;
}
const IntentMatcherConfig* FirstMember(const IntentMatcherCreationConfig& r) {
  return &r.matcher_config;
}
const TextGenerationConfig* FirstMember(const LlmMatcherConfig& r) { return &r.generation_config; }
const std::vector<TopicThreshold>* FirstMember(const SafetyConfig& r) {
  return &r.forbidden_topics;
}
const std::vector<Entity>* FirstMember(const NERCreationConfig& r) { return &r.entities; }
const std::vector<std::string>* FirstMember(const graphs::Condition& r) { return &r.intents; }

// The primary template gives false; the partial specialization below gives true only for
// std::optional.
template <typename T>
constexpr bool kIsOptional = false;
template <typename T>
constexpr bool kIsOptional<std::optional<T>> = true;

// Every kind whose handles are read as another kind's: the base sits at offset 0 (for a box, its
// status is its first member).
template <typename Handle, typename Base>
void ExpectBaseAtOffsetZero(const char* word) {
  SCOPED_TRACE(word);
  // Reading a Handle's address as a Base touches sizeof(Base) bytes, so a Handle smaller than Base
  // is rejected at compile time.
  static_assert(sizeof(Handle) >= sizeof(Base));
  if constexpr (std::is_same_v<Base, absl::Status>) {
    Handle box;
    // For a box, the status returned by `status()` must start at the box's own address.
    EXPECT_EQ(static_cast<const void*>(&box.status()), static_cast<const void*>(&box));
  } else if constexpr (kIsOptional<Handle>) {
    // The value `value` lends out of a record optional.
    Handle optional;
    // `emplace` makes the optional hold a value, so `*optional` is a real object whose address can
    // be compared.
    optional.emplace();
    EXPECT_EQ(static_cast<const void*>(&*optional), static_cast<const void*>(&optional));
  } else if constexpr (std::is_same_v<Handle, Event>) {
    // The record's views: the alternative the event holds sits at its own address.
    Event event;
    // Assigning a Base makes it the active alternative of the variant. Its address is then
    // compared with the event's.
    event.value = Base{};
    EXPECT_EQ(static_cast<const void*>(&std::get<Base>(event.value)),
              static_cast<const void*>(&event));
  } else if constexpr (requires(const Handle& record) { Lent<Base>(record); }) {
    // A value-initialized record is enough, since only member addresses are compared.
    const Handle record{};
    EXPECT_EQ(Lent<Base>(record), static_cast<const void*>(&record));
  } else if constexpr (requires(const Handle& record) { FirstMember(record); }) {
    const Handle record{};
    static_assert(std::is_same_v<std::remove_cvref_t<decltype(*FirstMember(record))>, Base>);
    EXPECT_EQ(static_cast<const void*>(FirstMember(record)), static_cast<const void*>(&record));
  } else if constexpr (std::is_same_v<Handle, SpeechSynthesisConfig>) {
    // Either alternative, and the ElevenLabs one's query parameters.
    SpeechSynthesisConfig config;
    const void* view = nullptr;
    if constexpr (std::is_same_v<Base, QueryParams>) {
      // This view is compared through `eleven_labs_config()` on a default-constructed config.
      view = &config.eleven_labs_config().query_params;
    } else {
      // `emplace<Base>` makes `Base` the held alternative and returns a reference to it.
      view = &config.emplace<Base>();
    }
    EXPECT_EQ(view, static_cast<const void*>(&config));
  } else if constexpr (std::is_same_v<Handle, ElevenLabsSpeechSynthesisConfig>) {
    ElevenLabsSpeechSynthesisConfig config;
    EXPECT_EQ(static_cast<const void*>(&config.query_params), static_cast<const void*>(&config));
  } else if constexpr (std::is_same_v<Handle, SpeechChunk>) {
    SpeechChunk chunk;
    EXPECT_EQ(static_cast<const void*>(&chunk.waveform), static_cast<const void*>(&chunk));
  } else if constexpr (std::is_same_v<Handle, AudioChunk>) {
    AudioChunk chunk;
    EXPECT_EQ(static_cast<const void*>(&chunk.data), static_cast<const void*>(&chunk));
  } else {
    using Object = typename Handle::element_type;
    using BaseObject = typename Base::element_type;
    // The remaining handles are smart pointers, which must match their base handle's size exactly
    // to be read as one.
    static_assert(sizeof(Handle) == sizeof(Base));
    // No object is built here. The buffer only provides a suitably aligned address, so the
    // derived-to-base pointer conversion can be checked for any offset.
    alignas(Object) static unsigned char storage[sizeof(void*)];
    auto* object = reinterpret_cast<Object*>(storage);
    // Equal addresses mean the base-class part starts at offset 0, so converting the pointer does
    // not shift it.
    EXPECT_EQ(static_cast<const void*>(static_cast<BaseObject*>(object)),
              static_cast<const void*>(object));
  }
}

TEST(BoxTest, EveryKindReadAsABaseHasItAtOffsetZero) {
  int pairs = 0;
// VELKARA_BASE_PAIRS invokes CHECK_PAIR once for each handle/base pair, and every invocation
// raises `pairs` by one.
#define CHECK_PAIR(word, handle, base)         \
  ExpectBaseAtOffsetZero<handle, base>(#word); \
  ++pairs;
  // More than 63 pairs must run, so a pairs list that comes out short or empty fails instead of
  // passing with nothing checked.
  VELKARA_BASE_PAIRS(CHECK_PAIR)
#undef CHECK_PAIR
  EXPECT_GT(pairs, 63);
}

}  // namespace
}  // namespace velkara::bindings

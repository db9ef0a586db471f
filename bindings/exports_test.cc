// The exports as a host calls them, in-process: statuses, the element kinds over their families,
// refusals and what the boundary guard and the handle ledger do with misuse.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/host_for_testing.h"
#include "bindings/kinds.h"
#include "bindings/runtime/ledger.h"
#include "bindings/velkara.h"
#include "glog/logging.h"
#include "gmock/gmock.h"
#include "graphs/builtin/nodes/chat_messages_builder_node.h"
#include "graphs/builtin/nodes/goal_advancement_node.h"
#include "graphs/edge.h"
#include "graphs/schema/data_schema.h"
#include "gtest/gtest.h"
#include "library/core/hardware/device.h"
#include "library/llm/llm_interface.h"
#include "library/primitives/entity_recognition/ner_interface.h"
#include "library/primitives/events/event.h"
#include "library/primitives/intent_match.h"
#include "library/primitives/intents/intent_compiler_interface.h"
#include "library/primitives/knowledge/knowledge_records.h"
#include "library/primitives/safety_checker/safety_checker_interface.h"
#include "library/speech/speech_types.h"
#include "tests/support/log_capture.h"

namespace velkara::bindings {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// Frees a holder the library handed out whose _delete belongs to a later family.
template <typename T>
void FreeHolder(void* holder, const Kind& kind) {
  // Drops the ledger entry under the kind the handle was issued with. ASSERT_TRUE returns from
  // this function on failure, so the holder is deleted only after a successful release.
  ASSERT_TRUE(Ledger::Release(holder, kind));
  delete static_cast<std::shared_ptr<T>*>(holder);
}

TEST(StatusExportsTest, PrintsCodeNameAndMessage) {
  struct Case {
    int32_t code;
    const char* message;
    bool ok;
    std::string text;
  };
  // Code 0 prints "OK" whatever the message. A null message counts as empty. Code 99 has no name,
  // so only ": x" remains.
  const Case kCases[] = {
      {0, "ignored", true, "OK"},
      {3, nullptr, false, "INVALID_ARGUMENT: "},
      {5, "missing", false, "NOT_FOUND: missing"},
      {99, "x", false, ": x"},
      {16, "", false, "UNAUTHENTICATED: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    velkara_Status_handle status = velkara_Status_createStatus(c.code, c.message);
    EXPECT_EQ(velkara_Status_ok(status), c.ok);
    char* first = velkara_Status_ToString(status);
    char* second = velkara_Status_ToString(status);
    // Each ToString call returns a new allocation, which the host frees separately through
    // TakeText.
    EXPECT_NE(first, second);
    EXPECT_EQ(TakeText(first), c.text);
    EXPECT_EQ(TakeText(second), c.text);
    velkara_Status_delete(status);
  }
  // A default-made status is OK.
  velkara_Status_handle fresh = velkara_Status_new();
  EXPECT_EQ(TakeText(velkara_Status_ToString(fresh)), "OK");
  velkara_Status_delete(fresh);
  // Deleting a null status is accepted.
  velkara_Status_delete(nullptr);
}

TEST(VectorExportsTest, RefusalsLeaveTheVectorAsItWas) {
  velkara_vector_float_handle v = velkara_vector_float_new();
  velkara_vector_float_push_back(v, 1.5f);
  // -1, 1 (equal to the size) and INT32_MIN are all out of range for a one-element vector.
  for (int32_t index : {-1, 1, INT32_MIN}) {
    SCOPED_TRACE(index);
    try {
      velkara_vector_float_get(v, index);
      ADD_FAILURE() << "no refusal";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "vector index out of range");
    }
    // Set is refused for the same indices, and the next two lines confirm the size and element are
    // unchanged.
    EXPECT_THROW(velkara_vector_float_set(v, index, 2.0f), std::out_of_range);
    EXPECT_EQ(velkara_vector_float_size(v), 1u);
    EXPECT_EQ(velkara_vector_float_get(v, 0), 1.5f);
  }
  try {
    // The standard library's length_error reaches the host with its own message.
    velkara_vector_float_reserve(v, UINT64_MAX);
    ADD_FAILURE() << "no refusal";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "vector::reserve");
  }
  // 2^61 floats is refused with length_error before the one-byte source is read.
  EXPECT_THROW(velkara_memcpy_to_vector_float(reinterpret_cast<const float*>(""), 1ULL << 61),
               std::length_error);
  velkara_vector_float_delete(v);
}

TEST(MapExportsTest, MissingKeysAreRefusedAndTheMapKeepsItsSize) {
  velkara_map_string_string_handle m = velkara_map_string_string_new();
  velkara_map_string_string_set(m, "role", "user");
  // The unary + turns each capture-less lambda into a plain function pointer, so both fit in one
  // initializer list.
  for (auto op : {+[](void* m) { std::free(velkara_map_string_string_get(m, "absent")); },
                  +[](void* m) { velkara_map_string_string_del(m, "absent"); }}) {
    try {
      op(m);
      ADD_FAILURE() << "no refusal";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "key not found");
    }
    EXPECT_EQ(velkara_map_string_string_size(m), 1u);
  }
  // has_key answers false rather than throwing for an absent key.
  EXPECT_FALSE(velkara_map_string_string_has_key(m, "absent"));
  EXPECT_EQ(TakeText(velkara_map_string_string_get(m, "role")), "user");
  velkara_map_string_string_delete(m);
}

// One record family's exports, with a way to make its element.
struct RecordFamily {
  const char* name;
  void* (*new_vector)();
  void (*push_back)(void*, void*);
  void* (*get)(void*, int32_t);
  uint64_t (*size)(void*);
  void* (*copy)(void*);
  void (*delete_vector)(void*);
  // Creates and destroys a standalone element with new and delete, outside any vector.
  void* (*make_element)();
  void (*free_element)(void*);
};

template <typename T>
void* MakeRecord() {
  // Device is built with a device type; every other record type is default-constructed.
  if constexpr (std::is_same_v<T, Device>) {
    return new Device(DeviceType::kCPU);
  } else {
    return new T();
  }
}
template <typename T>
void FreeRecord(void* record) {
  delete static_cast<T*>(record);
}

using StringMap = std::map<std::string, std::string>;

// Pastes the export stem onto each export name and pairs it with the element type. For example,
// vector_Event gives velkara_vector_Event_new, velkara_vector_Event_push_back and so on, with
// MakeRecord<Event>.
#define VELKARA_RECORD_FAMILY(word, type)                                                          \
  RecordFamily {                                                                                   \
#word, velkara_##word##_new, velkara_##word##_push_back, velkara_##word##_get,                 \
        velkara_##word##_size, velkara_##word##_copy, velkara_##word##_delete, MakeRecord < type>, \
        FreeRecord < type>                                                                         \
  }

TEST(VectorExportsTest, RecordFamiliesCopyInAndLendTheirElements) {
  const RecordFamily kFamilies[] = {
      VELKARA_RECORD_FAMILY(vector_CompiledIntent, CompiledIntent),
      VELKARA_RECORD_FAMILY(vector_Device, Device),
      VELKARA_RECORD_FAMILY(vector_Event, Event),
      VELKARA_RECORD_FAMILY(vector_Intent, Intent),
      VELKARA_RECORD_FAMILY(vector_IntentMatch, IntentMatch),
      VELKARA_RECORD_FAMILY(vector_KnowledgeRecord, KnowledgeRecord),
      VELKARA_RECORD_FAMILY(vector_KnowledgeCollection, KnowledgeCollection),
      VELKARA_RECORD_FAMILY(vector_LLMRoutingConfig, LLMRoutingConfig),
      VELKARA_RECORD_FAMILY(vector_TopicThreshold, TopicThreshold),
      VELKARA_RECORD_FAMILY(vector_DetectedTopic, DetectedTopic),
      VELKARA_RECORD_FAMILY(vector_DictionaryRule, DictionaryRule),
      VELKARA_RECORD_FAMILY(vector_Entity, Entity),
      VELKARA_RECORD_FAMILY(vector_EntityMatch, EntityMatch),
      VELKARA_RECORD_FAMILY(vector_vector_float, std::vector<float>),
      VELKARA_RECORD_FAMILY(vector_map_string_string, StringMap),
      VELKARA_RECORD_FAMILY(vector_Edge, graphs::Edge),
      VELKARA_RECORD_FAMILY(vector_SynthesizedSpeech_PhonemeTimestamp,
                            SpeechChunk::PhonemeTimestamp),
      VELKARA_RECORD_FAMILY(vector_Goal, graphs::Goal),
  };
  for (const RecordFamily& f : kFamilies) {
    SCOPED_TRACE(f.name);
    void* v = f.new_vector();
    void* element = f.make_element();
    // push_back copies the element in, so freeing the element at 545 leaves the vector's entry
    // intact.
    f.push_back(v, element);
    f.push_back(v, f.get(v, 0));  // A borrowed element of the same vector.
    f.free_element(element);
    // After both pushes the vector holds two entries, including the one whose source lay inside
    // the vector itself.
    ASSERT_EQ(f.size(v), 2u);
    void* first = f.get(v, 0);
    // get lends the same address each time and a different one per element, so it returns a view
    // into storage, not a new copy.
    EXPECT_EQ(f.get(v, 0), first);
    EXPECT_NE(f.get(v, 1), first);
    EXPECT_THROW(f.get(v, 2), std::out_of_range);
    // The copy is independent and keeps both entries after the original is deleted.
    void* copy = f.copy(v);
    f.delete_vector(v);
    EXPECT_EQ(f.size(copy), 2u);
    f.delete_vector(copy);
  }
}

TEST(VectorExportsTest, StringSharedAndMessageElements) {
  velkara_vector_string_handle strings = velkara_vector_string_new();
  // A null string is stored as empty text.
  velkara_vector_string_push_back(strings, nullptr);
  velkara_vector_string_push_back(strings, "text");
  EXPECT_EQ(TakeText(velkara_vector_string_get(strings, 0)), "");
  EXPECT_EQ(TakeText(velkara_vector_string_get(strings, 1)), "text");
  velkara_vector_string_delete(strings);

  auto text = std::make_shared<graphs::Text>("shared");
  std::shared_ptr<graphs::Text> holder = text;
  std::shared_ptr<graphs::Node> no_node;
  velkara_vector_SharedPtr_Text_handle texts = velkara_vector_SharedPtr_Text_new();
  velkara_vector_SharedPtr_Text_push_back(texts, &holder);
  // A null entry stays null when read back; the Node vector at 576 behaves the same way.
  velkara_vector_SharedPtr_Text_push_back(texts, nullptr);
  EXPECT_EQ(velkara_vector_SharedPtr_Text_size(texts), 2u);
  EXPECT_NE(velkara_vector_SharedPtr_Text_get(texts, 0), nullptr);
  EXPECT_EQ(velkara_vector_SharedPtr_Text_get(texts, 1), nullptr);
  velkara_vector_Node_handle nodes = velkara_vector_Node_new();
  velkara_vector_Node_push_back(nodes, nullptr);
  EXPECT_EQ(velkara_vector_Node_size(nodes), 1u);
  EXPECT_EQ(velkara_vector_Node_get(nodes, 0), nullptr);
  velkara_vector_Node_delete(nodes);

  std::shared_ptr<graphs::BaseData> data = text;
  velkara_vector_SharedPtr_BaseData_handle values = velkara_vector_SharedPtr_BaseData_new();
  velkara_vector_SharedPtr_BaseData_push_back(values, &data);
  // A Text holder serves where a data value is taken.
  velkara_vector_SharedPtr_BaseData_push_back(values, &holder);
  // Reading past the end (2 and UINT64_MAX) gives a new holder of an empty pointer rather than
  // null, and the host must still free it.
  for (uint64_t index : {uint64_t{2}, UINT64_MAX}) {
    void* empty = velkara_vector_SharedPtr_BaseData_safe_get(values, index);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(*static_cast<std::shared_ptr<graphs::BaseData>*>(empty), nullptr);
    FreeHandle<std::shared_ptr<graphs::BaseData>>(empty, kind::BaseData);
  }
  // safe_get returns an owning holder. After the vector and every local pointer are released at
  // 593–597, the text still prints "shared".
  void* kept = velkara_vector_SharedPtr_BaseData_safe_get(values, 1);
  velkara_vector_SharedPtr_BaseData_delete(values);
  velkara_vector_SharedPtr_Text_delete(texts);
  holder.reset();
  data.reset();
  text.reset();
  EXPECT_EQ((*static_cast<std::shared_ptr<graphs::BaseData>*>(kept))->ToString(), "shared");
  FreeHandle<std::shared_ptr<graphs::BaseData>>(kept, kind::BaseData);

  velkara_Vector_Message_handle messages = velkara_Vector_Message_new();
  // Setting index 1000 of an empty vector neither throws nor grows it; the size is 1 after a
  // single push.
  velkara_Vector_Message_set(messages, 1000, nullptr);
  auto message = std::make_shared<graphs::Message>(graphs::Message{"user", std::string("hi")});
  velkara_Vector_Message_push_back(messages, &message);
  // get returns a new holder registered as kind::Message, which is freed through FreeHandle.
  void* view = velkara_Vector_Message_get(messages, 0);
  EXPECT_EQ(static_cast<std::shared_ptr<graphs::Message>*>(view)->get()->role, "user");
  FreeHandle<std::shared_ptr<graphs::Message>>(view, kind::Message);
  EXPECT_EQ(velkara_Vector_Message_size(messages), 1u);
  velkara_Vector_Message_delete(messages);

  // Raw pointers: a Text holder serves as the address of a pointer variable.
  auto pointed = std::make_shared<graphs::Text>("pointed");
  velkara_vector_Text_handle pointers = velkara_vector_Text_new();
  velkara_vector_Text_push_back(pointers, &pointed);
  // get returns the address of the stored raw pointer.
  auto** stored_pointer = static_cast<graphs::Text**>(velkara_vector_Text_get(pointers, 0));
  EXPECT_EQ(*stored_pointer, pointed.get());
  velkara_vector_Text_delete(pointers);
  // Storing a raw pointer took no share of the Text.
  EXPECT_EQ(pointed.use_count(), 1);

  velkara_vector_char_handle bytes = velkara_memcpy_to_vector_char("abc", 3);
  velkara_vector_char_set(bytes, 1, 'B');
  EXPECT_EQ(velkara_vector_char_get(bytes, 1), 'B');
  // Built from exactly three bytes, with capacity 3.
  EXPECT_EQ(velkara_vector_char_capacity(bytes), 3u);
  velkara_vector_char_delete(bytes);

  velkara_vector_StatusCode_handle codes = velkara_vector_StatusCode_new();
  const int32_t code = 14;
  velkara_vector_StatusCode_push_back(codes, &code);
  // get returns a pointer to the stored code itself, the same pointer each call.
  int32_t* stored = velkara_vector_StatusCode_get(codes, 0);
  EXPECT_EQ(*stored, 14);
  EXPECT_EQ(velkara_vector_StatusCode_get(codes, 0), stored);
  velkara_vector_StatusCode_delete(codes);
}

TEST(GuardTest, NullAndForeignHandlesGiveTheNeutralResultAndOneError) {
  velkara_Status_handle status = velkara_Status_createStatus(5, "missing");
  testing::LogCapture logs;
  // A Status handle passed to vector and map exports gives a neutral result and one error that
  // names the export. The first message also names the actual handle kind.
  EXPECT_EQ(velkara_vector_float_size(status), 0u);
  EXPECT_FALSE(velkara_map_string_string_has_key(status, "k"));
  EXPECT_EQ(TakeText(velkara_map_string_string_get(nullptr, "k")), "");
  EXPECT_EQ(TakeText(velkara_vector_string_get(status, 0)), "");
  velkara_vector_float_push_back(status, 1.0f);
  // Refused, so the status is untouched, which the check at 651 confirms.
  velkara_vector_float_delete(status);
  EXPECT_THAT(logs.Messages(google::GLOG_ERROR),
              ElementsAre(HasSubstr("velkara_vector_float_size: self is a Status handle"),
                          HasSubstr("velkara_map_string_string_has_key"),
                          HasSubstr("velkara_map_string_string_get: NULL self"),
                          HasSubstr("velkara_vector_string_get"),
                          HasSubstr("velkara_vector_float_push_back"),
                          HasSubstr("velkara_vector_float_delete")));
  EXPECT_EQ(TakeText(velkara_Status_ToString(status)), "NOT_FOUND: missing");
  velkara_Status_delete(status);
}

TEST(GuardTest, ADoubleDeleteOrABorrowedAddressIsLeftAloneAndLoggedOnce) {
  velkara_vector_vector_float_handle outer = velkara_vector_vector_float_new();
  velkara_vector_float_handle inner = velkara_vector_float_new();
  velkara_vector_vector_float_push_back(outer, inner);
  // A view into outer's storage, not a handle the ledger issued for deletion.
  velkara_vector_float_handle borrowed = velkara_vector_vector_float_get(outer, 0);
  velkara_vector_float_push_back(borrowed, 2.0f);  // A view is trusted.
  EXPECT_EQ(velkara_vector_float_size(borrowed), 1u);
  testing::LogCapture logs;
  velkara_vector_float_delete(borrowed);
  velkara_vector_float_delete(inner);
  velkara_vector_float_delete(inner);
  // One error for the refused delete of the view and one for the second delete of inner; the first
  // delete of inner is accepted.
  EXPECT_THAT(logs.Messages(google::GLOG_ERROR), SizeIs(2));
  // The view stays readable, since outer still owns the element.
  EXPECT_EQ(velkara_vector_float_size(borrowed), 1u);
  velkara_vector_vector_float_delete(outer);
}

TEST(HashMapExportsTest, SettingABorrowedValueForAMissingKeyCopiesItFirst) {
  velkara_HashMap_StringToHashSetString_handle map = velkara_HashMap_StringToHashSetString_new();
  // Reading the absent key "source" creates an empty set, which is why the final size is 64 keys
  // plus "source".
  velkara_HashSet_String_add(velkara_HashMap_StringToHashSetString___getitem__(map, "source"),
                             "member");
  // Each setitem receives a set borrowed from this same map, under a key not yet present. The map
  // grows 64 times while the source must keep "member".
  for (int i = 0; i < 64; ++i) {
    const std::string key = "key" + std::to_string(i);
    velkara_HashMap_StringToHashSetString___setitem__(
        map, key.c_str(), velkara_HashMap_StringToHashSetString___getitem__(map, "source"));
  }
  EXPECT_EQ(velkara_HashMap_StringToHashSetString_size(map), 65u);
  EXPECT_TRUE(velkara_HashSet_String___contains__(
      velkara_HashMap_StringToHashSetString___getitem__(map, "key63"), "member"));
  velkara_HashMap_StringToHashSetString_delete(map);
}

TEST(VersionTest, IsAStaticDottedString) {
  EXPECT_THAT(velkara_Version(), HasSubstr("."));
  // Returns the same pointer on every call, so the host does not free it.
  EXPECT_EQ(velkara_Version(), velkara_Version());
}

}  // namespace
}  // namespace velkara::bindings

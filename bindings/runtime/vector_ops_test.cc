/*
 * Tests VectorOps over each element policy: growth and capacity, element address stability, index
 * refusals, and how each kind of element is copied in and handed out. It also covers SafeGet's
 * owning holders and CopyToVector's bulk copies. Each test owns the vectors made by New or Copy
 * through a unique_ptr. Texts handed out by the string policy are released through TakeText.
 */
#include "bindings/runtime/vector_ops.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "graphs/schema/data_schema.h"
#include "gtest/gtest.h"

namespace velkara::bindings {
namespace {

using ::testing::ElementsAre;
using ::testing::IsNull;
using ::testing::NotNull;

// A plain record for RecordElement vectors; a copy in must not follow later changes to the host's
// record.
struct Record {
  std::string name;
  int value = 0;
};
// Stands for a chat message held by value in MessageElement vectors.
struct Message {
  std::string role;
};

using Floats = VectorOps<NumberElement<float>>;
using Codes = VectorOps<CodeElement>;
using Strings = VectorOps<StringElement>;
using Records = VectorOps<RecordElement<Record>>;
using DataPointers = VectorOps<RawPointerElement<const graphs::BaseData*>>;
using SharedData = VectorOps<SharedElement<graphs::BaseData>>;
using Messages = VectorOps<MessageElement<Message>>;

// Copies a text handed out by the ops and frees it with std::free, so each Get result is released
// exactly once.
std::string TakeText(char* text) {
  std::string copy(text);
  std::free(text);
  return copy;
}

TEST(VectorOpsTest, GrowsByDoublingAndReservesExactly) {
  std::unique_ptr<Floats::Vec> v(Floats::New());
  std::vector<std::uint64_t> capacities;
  for (int i = 0; i < 5; ++i) {
    Floats::PushBack(*v, static_cast<float>(i));
    capacities.push_back(Floats::Capacity(*v));
  }
  // Pushing one element at a time from empty gives capacities 1, 2, 4, 4, 8, so the vector doubles
  // whenever it is full.
  EXPECT_THAT(capacities, ElementsAre(1, 2, 4, 4, 8));

  std::unique_ptr<Floats::Vec> reserved(Floats::New());
  Floats::Reserve(*reserved, 5);
  EXPECT_EQ(Floats::Capacity(*reserved), 5u);
  EXPECT_EQ(Floats::Size(*reserved), 0u);
  // A smaller reserve never shrinks the vector, so capacity stays at 5.
  Floats::Reserve(*reserved, 3);
  EXPECT_EQ(Floats::Capacity(*reserved), 5u);

  Floats::Clear(*v);
  EXPECT_TRUE(Floats::Empty(*v));
  // Clear keeps the storage, so capacity is still 8 after emptying.
  EXPECT_EQ(Floats::Capacity(*v), 8u);

  Floats::PushBack(*v, 1.0f);
  std::unique_ptr<Floats::Vec> copy(Floats::Copy(*v));
  // The copy allocates only for its one element, not for the source's capacity of 8.
  EXPECT_EQ(Floats::Capacity(*copy), 1u);
}

TEST(VectorOpsTest, ElementAddressesStayUntilReallocation) {
  std::unique_ptr<Records::Vec> v(Records::New());
  // Reserving 2 up front lets the second push fit without reallocation, so the address taken from
  // Get stays valid.
  Records::Reserve(*v, 2);
  Record first{"a", 1};
  Records::PushBack(*v, &first);
  Record* address = Records::Get(*v, 0);
  Records::PushBack(*v, &first);
  EXPECT_EQ(Records::Get(*v, 0), address);
  Record replacement{"b", 2};
  // Set assigns into the existing slot, so the address now points at the changed element.
  Records::Set(*v, 0, &replacement);
  EXPECT_EQ(Records::Get(*v, 0), address);
  EXPECT_EQ(address->name, "b");
}

TEST(VectorOpsTest, RefusesIndicesOutsideTheVectorAndChangesNothing) {
  std::unique_ptr<Strings::Vec> v(Strings::New());
  Strings::PushBack(*v, "kept");
  // Covers a negative index, one just past the end, and both 32-bit extremes; the negative check
  // comes before the unsigned comparison with the size.
  for (std::int32_t index : {-1, 1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(index);
    try {
      // Get's result is freed only if it wrongly succeeds; the refusal must be std::out_of_range
      // with exactly this text.
      std::free(Strings::Get(*v, index));
      ADD_FAILURE() << "get accepted the index";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "vector index out of range");
    }
    EXPECT_THROW(Strings::Set(*v, index, "lost"), std::out_of_range);
    // A refused Set leaves the single element and its text intact.
    ASSERT_EQ(Strings::Size(*v), 1u);
    EXPECT_EQ(TakeText(Strings::Get(*v, 0)), "kept");
  }
}

TEST(VectorOpsTest, EachElementKindCrossesAsItsKindSays) {
  // Strings: NULL is the empty string; a copy out ends at the first NUL.
  std::unique_ptr<Strings::Vec> strings(Strings::New());
  Strings::PushBack(*strings, nullptr);
  // Pushed directly rather than through From, so the stored string holds an embedded NUL that a C
  // string argument could not carry.
  strings->push_back(std::string("ab\0cd", 5));
  EXPECT_EQ(TakeText(Strings::Get(*strings, 0)), "");
  char* first = Strings::Get(*strings, 1);
  char* second = Strings::Get(*strings, 1);
  // Each Get makes a new C string, so two reads give two distinct buffers, each cut at the NUL and
  // freed once.
  EXPECT_NE(first, second);
  EXPECT_EQ(TakeText(first), "ab");
  EXPECT_EQ(TakeText(second), "ab");

  // Codes: out as the address of the stored code.
  std::unique_ptr<Codes::Vec> codes(Codes::New());
  const std::int32_t not_found = 5;
  Codes::PushBack(*codes, &not_found);
  std::int32_t* code = Codes::Get(*codes, 0);
  // The code pointer is the stored element itself, reinterpreted as int32, so writing through it
  // would change the vector.
  EXPECT_EQ(static_cast<void*>(code), static_cast<void*>(codes->data()));
  EXPECT_EQ(*code, 5);

  // Records: a copy in, the element's address out.
  std::unique_ptr<Records::Vec> records(Records::New());
  Record host{"host", 1};
  Records::PushBack(*records, &host);
  host.name = "changed";
  EXPECT_EQ(Records::Get(*records, 0)->name, "host");
  EXPECT_EQ(Records::Get(*records, 0), records->data());

  // Raw pointers: the pointer is stored, the value neither copied nor owned.
  auto text = std::make_shared<graphs::Text>("hello");
  const graphs::BaseData* pointer = text.get();
  std::unique_ptr<DataPointers::Vec> pointers(DataPointers::New());
  DataPointers::PushBack(*pointers, &pointer);
  pointers.reset();
  // After the vector is dropped the use count is still 1, because the raw pointer never shared
  // ownership.
  EXPECT_EQ(text.use_count(), 1);

  // Shared: a NULL holder stores an empty element that counts in the size and reads as NULL.
  std::unique_ptr<SharedData::Vec> shared(SharedData::New());
  std::shared_ptr<graphs::BaseData> holder = text;
  SharedData::PushBack(*shared, &holder);
  SharedData::PushBack(*shared, nullptr);
  EXPECT_EQ(SharedData::Size(*shared), 2u);
  EXPECT_EQ(SharedData::Get(*shared, 0), &(*shared)[0]);
  EXPECT_THAT(SharedData::Get(*shared, 1), IsNull());
  // The count is 3: `text`, `holder` and the vector's stored copy, while the empty element adds
  // none.
  EXPECT_EQ(text.use_count(), 3);
}

TEST(VectorOpsTest, MessagesWithoutAMessageDoNothingWhateverTheIndex) {
  std::unique_ptr<Messages::Vec> v(Messages::New());
  std::shared_ptr<Message> empty;
  // A NULL or empty holder is turned away before the index is checked, so index 1000 on an empty
  // vector does nothing.
  Messages::Set(*v, 1000, nullptr);
  Messages::Set(*v, 1000, &empty);
  Messages::PushBack(*v, nullptr);
  EXPECT_TRUE(Messages::Empty(*v));

  auto message = std::make_shared<Message>(Message{"user"});
  // With a real message the index is checked, and 1000 is refused.
  EXPECT_THROW(Messages::Set(*v, 1000, &message), std::out_of_range);
  Messages::PushBack(*v, &message);
  // The vector stored a copy, so changing the host's message leaves element 0 as "user".
  message->role = "changed";
  std::unique_ptr<std::shared_ptr<Message>> view(Messages::Get(*v, 0));
  ASSERT_THAT(view->get(), NotNull());
  EXPECT_EQ(view->get(), &(*v)[0]);
  EXPECT_EQ((*view)->role, "user");
  view.reset();  // Frees the view only.
  EXPECT_EQ((*v)[0].role, "user");
}

TEST(VectorOpsTest, PushingAnElementOfTheSameFullVectorCopiesItFirst) {
  std::unique_ptr<Records::Vec> v(Records::New());
  Record first{std::string(100, 'x'), 7};
  Records::PushBack(*v, &first);
  // Each push passes the address of element 0 while the vector may be full; because the copy is
  // made before the vector grows, all seven names survive reallocation.
  for (int i = 0; i < 6; ++i) Records::PushBack(*v, Records::Get(*v, 0));
  for (const Record& r : *v) EXPECT_EQ(r.name, first.name);
}

TEST(VectorOpsTest, SafeGetNeverRefusesAndItsHolderOwnsAShare) {
  std::unique_ptr<SharedData::Vec> v(SharedData::New());
  std::shared_ptr<graphs::BaseData> text = std::make_shared<graphs::Text>("kept");
  SharedData::PushBack(*v, &text);
  // Index 1 is one past the end and the largest uint64 is far past it; both give an empty holder
  // instead of a refusal.
  for (std::uint64_t index : {std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max()}) {
    std::unique_ptr<std::shared_ptr<graphs::BaseData>> holder(SafeGet(*v, index));
    EXPECT_EQ(*holder, nullptr);
  }
  std::unique_ptr<std::shared_ptr<graphs::BaseData>> holder(SafeGet(*v, 0));
  std::weak_ptr<graphs::BaseData> watch = text;
  text.reset();
  v.reset();
  // The holder keeps its own share, so the text outlives both the local reference and the vector.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ((*holder)->ToString(), "kept");
}

TEST(VectorOpsTest, BulkCopiesTakeExactlyTheHostsElements) {
  // NULL data gives an empty vector whatever `n` is, before the limit is checked.
  std::unique_ptr<std::vector<char>> none(CopyToVector<char>(nullptr, 100, INT64_MAX));
  EXPECT_TRUE(none->empty());

  const char bytes[] = {'a', '\0', 'c'};
  std::unique_ptr<std::vector<char>> chars(CopyToVector(bytes, 3, INT64_MAX));
  EXPECT_THAT(*chars, ElementsAre('a', '\0', 'c'));
  // Embedded NUL bytes are copied as data, and the capacity equals the count exactly.
  EXPECT_EQ(chars->capacity(), 3u);

  const float samples[] = {0.5f, -1.25f};
  std::unique_ptr<std::vector<float>> floats(CopyToVector(samples, 2, INT64_MAX / 4));
  // The copy matches byte for byte: 2 floats take 8 bytes.
  EXPECT_EQ(std::memcmp(floats->data(), samples, 8), 0);
  EXPECT_EQ(floats->capacity(), 2u);

  try {
    // One past the limit is refused before anything is allocated, with the message the test
    // checks.
    CopyToVector(bytes, std::uint64_t{INT64_MAX} + 1, INT64_MAX);
    ADD_FAILURE() << "no refusal";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "vector::_M_default_append");
  }
}

TEST(VectorOpsTest, ReservingPastTheLargestCountIsRefusedWithItsName) {
  std::unique_ptr<Floats::Vec> v(Floats::New());
  try {
    Floats::Reserve(*v, std::numeric_limits<std::uint64_t>::max());
    ADD_FAILURE() << "no refusal";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "vector::reserve");
  }
  // The refused reserve leaves the vector with no storage.
  EXPECT_EQ(Floats::Capacity(*v), 0u);
}

}  // namespace
}  // namespace velkara::bindings

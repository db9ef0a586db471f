#include "bindings/runtime/spares.h"

#include <memory>
#include <thread>
#include <vector>

#include "bindings/runtime/guard.h"
#include "bindings/runtime/ledger.h"
#include "graphs/schema/data_schema.h"
#include "gtest/gtest.h"

namespace velkara::bindings {
namespace {

DataHolder MakeValue() { return std::make_shared<graphs::Text>("x"); }

// Each kind of spare: filled with one share of a value, given back, taken again.
template <typename T>
struct Filling;
template <>
struct Filling<DataHolder> {
  static void Fill(DataHolder& holder, const DataHolder& value) { holder = value; }
  static bool Empty(const DataHolder& holder) { return holder == nullptr; }
};
template <>
struct Filling<DataList> {
  static void Fill(DataList& list, const DataHolder& value) { list.assign(3, value); }
  static bool Empty(const DataList& list) { return list.empty(); }
};
template <>
struct Filling<DataBox> {
  static void Fill(DataBox& box, const DataHolder& value) { box = value; }
  static bool Empty(const DataBox& box) { return box.ok() && *box == nullptr; }
};

template <typename T>
class SparesTest : public ::testing::Test {};
using SpareTypes = ::testing::Types<DataHolder, DataList, DataBox>;
TYPED_TEST_SUITE(SparesTest, SpareTypes);

TYPED_TEST(SparesTest, AGivenObjectReleasesWhatItHeldAndComesBackEmpty) {
  const DataHolder value = MakeValue();
  const std::weak_ptr<graphs::BaseData> watch = value;
  TypeParam* object = Spares<TypeParam>::Take();
  Filling<TypeParam>::Fill(*object, value);
  Spares<TypeParam>::Give(object);
  EXPECT_EQ(watch.use_count(), 1);  // Only `value` still shares it.

  TypeParam* again = Spares<TypeParam>::Take();
  EXPECT_EQ(again, object);
  EXPECT_TRUE(Filling<TypeParam>::Empty(*again));
  // The spare is taken: the next one is new.
  TypeParam* other = Spares<TypeParam>::Take();
  EXPECT_NE(other, again);
  EXPECT_TRUE(Filling<TypeParam>::Empty(*other));
  // One spare at most: the second object given back is freed (the leak check would see it).
  Spares<TypeParam>::Give(again);
  Spares<TypeParam>::Give(other);
  delete Spares<TypeParam>::Take();
}

TYPED_TEST(SparesTest, AThreadsSparesAreFreedWhenItEnds) {
  const DataHolder value = MakeValue();
  std::thread([&] {
    TypeParam* object = Spares<TypeParam>::Take();
    Filling<TypeParam>::Fill(*object, value);
    Spares<TypeParam>::Give(object);
  }).join();
  EXPECT_EQ(value.use_count(), 1);
}

TEST(SparesListTest, ALargeListIsFreedRatherThanKept) {
  DataList* held = Spares<DataList>::Take();  // The thread has no spare list now.
  Spares<DataList>::Give(new DataList(1000));
  DataList* taken = Spares<DataList>::Take();
  EXPECT_EQ(taken->capacity(), 0u);
  delete taken;
  delete held;
}

constexpr Kind kLentKind{1, 1, "lent"};
constexpr Kind kOtherKind{2, 2, "other"};

// The object a host node's call lends is the host's handle of its kind until it is freed (once,
// from any thread) or, kept past the call, a handle like any other; the frame then lends a fresh
// object, and lends a freed one again, empty.
TYPED_TEST(SparesTest, ALentObjectIsAHandleOfItsKindUntilFreed) {
  enum End { kFreedHere, kFreedElsewhere, kKept };
  struct Case {
    const char* name;
    End end;
  };
  const Case kCases[] = {{"freed in the call", kFreedHere},
                         {"freed in the call by another thread", kFreedElsewhere},
                         {"kept past the call", kKept}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const DataHolder value = MakeValue();
    TypeParam* lent = nullptr;
    {
      Ledger::CallScope call;
      lent = Spares<TypeParam>::Lend();
      Filling<TypeParam>::Fill(*lent, value);
      ASSERT_EQ(Owned(lent, kLentKind), lent);
      EXPECT_EQ(Ledger::Recorded(lent), &kLentKind);
      EXPECT_EQ(Ledger::Foreign(lent, kOtherKind), &kLentKind);
      EXPECT_EQ(Ledger::Foreign(lent, kLentKind), nullptr);
      std::thread([&] {
        EXPECT_EQ(Ledger::Recorded(lent), &kLentKind);
        EXPECT_EQ(Ledger::Foreign(lent, kOtherKind), &kLentKind);
      }).join();
      EXPECT_FALSE(Spares<TypeParam>::Free(lent, kOtherKind));
      if (c.end == kFreedHere) EXPECT_TRUE(Spares<TypeParam>::Free(lent, kLentKind));
      if (c.end == kFreedElsewhere) {
        std::thread([&] { EXPECT_TRUE(Spares<TypeParam>::Free(lent, kLentKind)); }).join();
      }
      if (c.end != kKept) {
        EXPECT_FALSE(Spares<TypeParam>::Free(lent, kLentKind));
        EXPECT_EQ(Ledger::Recorded(lent), nullptr);
        EXPECT_EQ(value.use_count(), 1);
      }
    }
    {
      Ledger::CallScope call;
      TypeParam* next = Spares<TypeParam>::Lend();
      EXPECT_EQ(next == lent, c.end != kKept);
      EXPECT_TRUE(Filling<TypeParam>::Empty(*next));
      Owned(next, kLentKind);
      EXPECT_TRUE(Spares<TypeParam>::Free(next, kLentKind));
    }
    if (c.end == kKept) {
      EXPECT_EQ(Ledger::Recorded(lent), &kLentKind);
      EXPECT_GT(value.use_count(), 1);  // The kept object still holds the value.
      std::thread([&] { EXPECT_TRUE(Spares<TypeParam>::Free(lent, kLentKind)); }).join();
      EXPECT_FALSE(Spares<TypeParam>::Free(lent, kLentKind));
      EXPECT_EQ(value.use_count(), 1);
    }
  }
}

// Between calls the frame's object is no handle, accepted as any kind like any address never
// handed out; that answer must not stand once the object is lent again.
TEST(SparesLentTest, AnAnswerGivenBetweenCallsDoesNotHoldOnceTheObjectIsLent) {
  DataList* list = nullptr;
  {
    Ledger::CallScope call;
    list = Spares<DataList>::Lend();
    Owned(list, kLentKind);
    ASSERT_TRUE(Spares<DataList>::Free(list, kLentKind));
  }
  EXPECT_EQ(Ledger::Foreign(list, kOtherKind), nullptr);
  EXPECT_EQ(Ledger::Foreign(list, kOtherKind), nullptr);
  {
    Ledger::CallScope call;
    ASSERT_EQ(Spares<DataList>::Lend(), list);
    Owned(list, kLentKind);
    EXPECT_EQ(Ledger::Foreign(list, kOtherKind), &kLentKind);
    EXPECT_TRUE(Spares<DataList>::Free(list, kLentKind));
  }
}

// The frame's box set as a call's output: the call gets the box's value however the host ends
// the box (freed on its thread or another, kept past the call, replaced by another output), and the
// box stays the host's handle until it is freed, once.
TEST(SparesLentTest, AnOutputBoxGivesTheCallItsValueHoweverTheHostEndsIt) {
  enum End { kFreedHere, kFreedElsewhere, kKept, kReplaced };
  struct Case {
    const char* name;
    End end;
  };
  const Case kCases[] = {{"freed in the call", kFreedHere},
                         {"freed in the call by another thread", kFreedElsewhere},
                         {"kept past the call", kKept},
                         {"replaced by another output", kReplaced}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const DataHolder value = MakeValue();
    const DataHolder other_value = MakeValue();
    DataBox* box = nullptr;
    DataBox output{DataHolder()};
    {
      Ledger::CallScope call;
      box = NewDataBox(&value);
      ASSERT_EQ(Owned(box, kLentKind), box);
      ASSERT_TRUE(LendAsOutput(*box, output));
      EXPECT_EQ(Ledger::Foreign(box, kLentKind), nullptr);  // Still the host's handle.
      EXPECT_EQ(**box, value);
      if (c.end == kFreedHere) EXPECT_TRUE(Spares<DataBox>::Free(box, kLentKind));
      if (c.end == kFreedElsewhere) {
        std::thread([&] {
          EXPECT_FALSE(Spares<DataBox>::Free(box, kOtherKind));
          EXPECT_TRUE(Spares<DataBox>::Free(box, kLentKind));
          EXPECT_FALSE(Spares<DataBox>::Free(box, kLentKind));
          EXPECT_EQ(Ledger::Recorded(box), nullptr);
        }).join();
      }
      if (c.end == kReplaced) {
        const DataBox other(other_value);
        EXPECT_FALSE(LendAsOutput(other, output));  // Not the frame's: copied by the caller.
        ASSERT_TRUE(output.ok());
        EXPECT_EQ(*output, value);
        output = other;
      }
      if (c.end == kFreedHere || c.end == kFreedElsewhere) {
        EXPECT_FALSE(Spares<DataBox>::Free(box, kLentKind));
      }
      TakeOutput(output);
    }
    ASSERT_TRUE(output.ok());
    EXPECT_EQ(*output, c.end == kReplaced ? other_value : value);
    const bool freed = c.end == kFreedHere || c.end == kFreedElsewhere;
    // The output holds the value's one other share; a kept box holds a second.
    EXPECT_EQ(value.use_count(), c.end == kReplaced ? 2 : freed ? 2 : 3);
    {
      Ledger::CallScope call;
      DataBox* next = Spares<DataBox>::Lend();
      EXPECT_EQ(next == box, freed);  // A freed box is the frame's again, empty.
      EXPECT_TRUE(Filling<DataBox>::Empty(*next));
      Owned(next, kLentKind);
      EXPECT_TRUE(Spares<DataBox>::Free(next, kLentKind));
    }
    if (!freed) {
      EXPECT_EQ(Ledger::Recorded(box), &kLentKind);
      std::thread([&] { EXPECT_TRUE(Spares<DataBox>::Free(box, kLentKind)); }).join();
      EXPECT_FALSE(Spares<DataBox>::Free(box, kLentKind));
    }
    output->reset();
    EXPECT_EQ(value.use_count(), 1);
  }
}

// Outside a call nothing is lent: `Lend` takes a spare, and the handle is recorded as any other.
TEST(SparesLentTest, OutsideACallLendTakesASpare) {
  DataBox* box = Spares<DataBox>::Lend();
  Owned(box, kLentKind);
  EXPECT_EQ(Ledger::Recorded(box), &kLentKind);
  EXPECT_TRUE(Spares<DataBox>::Free(box, kLentKind));
  EXPECT_EQ(Spares<DataBox>::Take(), box);  // Kept as the thread's spare.
  delete box;
}

}  // namespace
}  // namespace velkara::bindings

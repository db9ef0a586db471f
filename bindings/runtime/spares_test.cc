#include "bindings/runtime/spares.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "graphs/schema/data_schema.h"
#include "gtest/gtest.h"
#include "library/common/sanitizers.h"
#include "library/common/thread_teardown_for_testing.h"

#if defined(VELKARA_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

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

// A thread whose free of such an object comes in one of its own clean-ups as it ends, whether it
// kept a spare earlier in its life or not: the object is freed, as is every spare the thread kept.
TYPED_TEST(SparesTest, AFreeAsAThreadEndsKeepsNothing) {
  for (const library::TeardownStep& step : library::kTeardownSteps) {
    for (const bool kept_earlier : {false, true}) {
      SCOPED_TRACE(std::string(step.name) + (kept_earlier ? ", a spare kept earlier" : ""));
      const DataHolder value = MakeValue();
      TypeParam* object = new TypeParam();
      Filling<TypeParam>::Fill(*object, value);
      library::RunInThreadTeardown(
          step,
          [&] {
            if (kept_earlier) Spares<TypeParam>::Give(Spares<TypeParam>::Take());
          },
          [&] { Spares<TypeParam>::Give(object); });
      EXPECT_EQ(value.use_count(), 1);
    }
  }
#if defined(VELKARA_ADDRESS_SANITIZER)
  // Not only the objects given as the threads ended: what the threads kept as spares too.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST(SparesListTest, ALargeListIsFreedRatherThanKept) {
  DataList* held = Spares<DataList>::Take();  // The thread has no spare list now.
  Spares<DataList>::Give(new DataList(1000));
  DataList* taken = Spares<DataList>::Take();
  EXPECT_EQ(taken->capacity(), 0u);
  delete taken;
  delete held;
}

}  // namespace
}  // namespace velkara::bindings

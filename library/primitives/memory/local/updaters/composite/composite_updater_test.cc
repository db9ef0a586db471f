/*
 * Tests that the composite updater passes one snapshot through its children in order, each child
 * getting the previous child's result. It also checks that the chain stops at the first failing
 * child and returns only that status, that an empty chain returns the input unchanged, and that a
 * null child is fatal. Each stub child logs its name when run and appends that name to the rolling
 * summary, so the final summary text and the log together show the order and which children ran.
 */
#include "library/primitives/memory/local/updaters/composite/composite_updater.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/primitives/memory/snapshot_equality_for_testing.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;

// Appends its name to the summary it is given, or fails; records that it ran.
class NamedUpdater : public MemoryUpdaterInterface {
 public:
  // A stub child that either fails with `result` or appends `name` to the summary; `log` must
  // outlive every call to Execute.
  NamedUpdater(std::string name, std::vector<std::string>* log, absl::Status result)
      : name_(std::move(name)), log_(log), result_(std::move(result)) {}

  absl::StatusOr<MemorySnapshot> Execute(const MemoryUpdateConfig&,
                                         const MemoryUpdateInput& input) const override {
    // The log entry is made before the status is checked, so a failing child still shows up in the
    // log.
    log_->push_back(name_);
    // A failing child returns only its status and never touches the summary.
    if (!result_.ok()) return result_;
    MemorySnapshot next = input.memory_snapshot;
    next.rolling_summary.summarized_text += name_;
    return next;
  }

 private:
  const std::string name_;
  std::vector<std::string>* const log_;
  const absl::Status result_;
};

std::unique_ptr<CompositeUpdater> Chain(std::vector<std::string>* log,
                                        std::vector<absl::Status> results) {
  std::vector<std::unique_ptr<const MemoryUpdaterInterface>> updaters;
  for (size_t i = 0; i < results.size(); ++i) {
    // Children are named by position, so index 0 is "a", 1 is "b" and 2 is "c"; three OK children
    // turn ">" into ">abc".
    updaters.push_back(std::make_unique<NamedUpdater>(std::string(1, 'a' + i), log, results[i]));
  }
  return std::make_unique<CompositeUpdater>(std::move(updaters));
}

TEST(CompositeUpdaterTest, RunsChildrenInOrderEachOnThePreviousResult) {
  std::vector<std::string> log;
  auto chain = Chain(&log, {absl::OkStatus(), absl::OkStatus(), absl::OkStatus()});
  MemorySnapshot input;
  input.rolling_summary.summarized_text = ">";
  std::vector<Event> events;
  absl::StatusOr<MemorySnapshot> out = chain->Execute({}, {events, input});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->rolling_summary.summarized_text, ">abc");
  EXPECT_THAT(log, ElementsAre("a", "b", "c"));
  // The caller's snapshot keeps its ">" because each child changes only its own copy of the input.
  EXPECT_EQ(input.rolling_summary.summarized_text, ">");
}

TEST(CompositeUpdaterTest, FailureStopsTheChainAndReturnsOnlyTheStatus) {
  std::vector<std::string> log;
  auto chain = Chain(&log, {absl::OkStatus(), absl::UnavailableError("down"), absl::OkStatus()});
  MemorySnapshot input;
  std::vector<Event> events;
  absl::StatusOr<MemorySnapshot> out = chain->Execute({}, {events, input});
  EXPECT_EQ(out.status(), absl::UnavailableError("down"));
  // The third child is absent from the log because nothing runs after the second child fails.
  EXPECT_THAT(log, ElementsAre("a", "b"));
}

TEST(CompositeUpdaterTest, NoChildrenReturnsACopyOfTheInput) {
  std::vector<std::string> log;
  auto chain = Chain(&log, {});
  MemorySnapshot input;
  input.rolling_summary = {.summarized_text = "s", .turns_since_last_update = 7};
  // A record with text, one embedding value and one topic, so that the copy is compared on every
  // kind of snapshot field.
  input.flash_memory.knowledge_collection.knowledge_records = {{"f", {1.0f}, {"t"}}};
  std::vector<Event> events;
  absl::StatusOr<MemorySnapshot> out = chain->Execute({}, {events, input});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(velkara::testing::SameSnapshot(*out, input));
}

TEST(CompositeUpdaterDeathTest, NullChildIsFatal) {
  std::vector<std::unique_ptr<const MemoryUpdaterInterface>> updaters;
  updaters.push_back(nullptr);
  // A null child must abort during construction, before any Execute, with a message containing
  // "updater".
  EXPECT_DEATH(CompositeUpdater(std::move(updaters)), "updater");
}

}  // namespace
}  // namespace velkara::library

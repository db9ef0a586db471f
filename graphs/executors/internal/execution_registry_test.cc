#include "graphs/executors/internal/execution_registry.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace velkara::graphs::executor_internal {
namespace {

struct FakeExecution {
  std::string id;
  size_t id_hash;
};

using Registry = ExecutionRegistry<FakeExecution>;

std::shared_ptr<FakeExecution> Register(Registry& registry, std::string id, size_t hash) {
  auto execution = std::make_shared<FakeExecution>(FakeExecution{std::move(id), hash});
  Registry::Entry& entry = registry.Place(execution->id, hash);
  EXPECT_EQ(entry.execution, nullptr) << execution->id;
  registry.Fill(entry, execution);
  return execution;
}

// Every execution of `live` is found by its id, and ids of removed ones are not.
void ExpectHolds(const Registry& registry, const std::vector<std::shared_ptr<FakeExecution>>& all,
                 const std::vector<bool>& live) {
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(registry.Find(all[i]->id, all[i]->id_hash), live[i] ? all[i] : nullptr) << i;
  }
}

TEST(ExecutionRegistryTest, FindsEveryLiveExecutionWhileOthersAreRemovedInAnyOrder) {
  // Hashes that pile up on a few homes, some at the table's end so that probes wrap around, and
  // ids that share a hash; the table grows past its first size on the way. Each case removes all
  // in another order, every removal shifting the entries behind it.
  struct Case {
    const char* name;
    size_t (*hash)(size_t i);
    size_t step;  // Removal order: i * step modulo the count, step coprime to it.
  };
  const Case cases[] = {
      {"one home", [](size_t) { return size_t{7}; }, 7},
      {"homes at the end", [](size_t i) { return ~size_t{0} - i % 3; }, 11},
      {"two homes apart", [](size_t i) { return (i % 2) * 5; }, 13},
      {"spread", [](size_t i) { return i * 0x9e3779b97f4a7c15; }, 17},
  };
  constexpr size_t kCount = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    std::vector<std::shared_ptr<FakeExecution>> all;
    std::vector<bool> live(kCount, true);
    for (size_t i = 0; i < kCount; ++i)
      all.push_back(Register(registry, "id" + std::to_string(i), c.hash(i)));
    ExpectHolds(registry, all, live);
    for (size_t k = 0; k < kCount; ++k) {
      const size_t i = (k * c.step) % kCount;
      registry.Erase(*all[i]);
      live[i] = false;
      ExpectHolds(registry, all, live);
    }
    size_t left = 0;
    registry.ForEach([&](const std::shared_ptr<FakeExecution>&) { ++left; });
    EXPECT_EQ(left, 0u);
  }
}

TEST(ExecutionRegistryTest, AnotherExecutionOfTheSameIdIsNeitherFoundByAddressNorRemoved) {
  Registry registry;
  const std::shared_ptr<FakeExecution> first = Register(registry, "same", 3);
  // The id's entry now names a later execution of the same id, as when a finished one is replaced.
  auto later = std::make_shared<FakeExecution>(FakeExecution{"same", 3});
  Registry::Entry& entry = registry.Place("same", 3);
  ASSERT_EQ(entry.execution, first);
  entry.execution = later;
  registry.Erase(*first);
  EXPECT_EQ(registry.Find("same", 3), later);
  registry.Erase(*later);
  EXPECT_EQ(registry.Find("same", 3), nullptr);
}

}  // namespace
}  // namespace velkara::graphs::executor_internal

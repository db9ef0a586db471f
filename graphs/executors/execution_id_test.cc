/*
 * Checks 1000 fresh ids for the 36-character dashed lowercase hex layout, the version and variant
 * digits, and that none repeats.
 */
#include "graphs/executors/execution_id.h"

#include <set>
#include <string>

#include "gtest/gtest.h"

namespace velkara {
namespace {

// Ids are random (version 4) UUIDs in their usual text form, never repeated.
TEST(ExecutionIdTest, IdsAreDistinctRandomUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = GenerateExecutionId();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        ASSERT_EQ(id[j], '-') << id;
      } else {
        ASSERT_TRUE((id[j] >= '0' && id[j] <= '9') || (id[j] >= 'a' && id[j] <= 'f')) << id;
      }
    }
    // Byte 6 lands at offset 14 with its high nibble forced to 4; byte 8 lands at offset 19 with
    // its top bits forced to 10, so that digit is 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

}  // namespace
}  // namespace velkara

#include "library/common/logging.h"

#include <optional>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/log_capture.h"

namespace velkara {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LoggingTest, ResolveVerbosity) {
  const struct {
    std::optional<int> argument;
    std::optional<std::string> env;
    int expected;
    bool warns;
  } kCases[] = {
      {2, "5", 2, false},         {std::nullopt, std::nullopt, 0, false},
      {std::nullopt, "4", 4, false}, {std::nullopt, "  3abc", 3, false},
      {std::nullopt, "abc", 0, true}, {std::nullopt, "99999999999", 0, true},
      {std::nullopt, "", 0, true},
  };
  for (const auto& c : kCases) {
    testing::LogCapture logs;
    EXPECT_EQ(logging_internal::ResolveVerbosity(c.argument, c.env), c.expected)
        << c.env.value_or("<unset>");
    if (c.warns) {
      EXPECT_THAT(logs.Messages(google::GLOG_WARNING),
                  ElementsAre("Failed to parse VERBOSITY environment variable ('" + *c.env +
                              "') in InitLogging. Defaulting to VLOG level 0. Error: stoi"));
    } else {
      EXPECT_THAT(logs.Messages(google::GLOG_WARNING), IsEmpty());
    }
  }
}

TEST(LoggingTest, OnlyTheFirstCallCounts) {
  InitLogging(3);
  InitLogging(1);
  EXPECT_EQ(FLAGS_v, 3);
  EXPECT_TRUE(FLAGS_logtostderr);
  EXPECT_FALSE(FLAGS_log_year_in_prefix);
  EXPECT_TRUE(VLOG_IS_ON(3));
  EXPECT_FALSE(VLOG_IS_ON(4));
}

}  // namespace
}  // namespace velkara

/*
 * Tests how the verbose level is resolved from an argument or the environment, and that only the
 * first InitLogging call takes effect. It also checks that lines sent through this header's VLOG
 * and VLOG_IF carry their level to a log sink, while LOG lines and glog's own macros carry -1.
 */
#include "library/common/logging.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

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
      {2, "5", 2, false},
      {std::nullopt, std::nullopt, 0, false},
      {std::nullopt, "4", 4, false},
      {std::nullopt, "  3abc", 3, false},
      {std::nullopt, "abc", 0, true},
      {std::nullopt, "99999999999", 0, true},
      {std::nullopt, "", 0, true},
  };
  // An explicit argument wins over the environment. std::stoi skips leading blanks and stops at
  // the first non-digit, so "  3abc" gives 3 without a warning. Letters, an empty value and a
  // number past int all warn and give 0.
  for (const auto& c : kCases) {
    testing::LogCapture logs;
    EXPECT_EQ(logging_internal::ResolveVerbosity(c.argument, c.env), c.expected)
        << c.env.value_or("<unset>");
    if (c.warns) {
      // The test expects the exception text from std::stoi to read just "stoi".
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
  // Ignored: the set-up already ran, so FLAGS_v keeps 3.
  InitLogging(1);
  EXPECT_EQ(FLAGS_v, 3);
  EXPECT_TRUE(FLAGS_logtostderr);
  EXPECT_FALSE(FLAGS_log_year_in_prefix);
  EXPECT_TRUE(VLOG_IS_ON(3));
  EXPECT_FALSE(VLOG_IS_ON(4));
}

// Records each line with the verbose level that a sink sees for it.
class VerboseLevelSink : public google::LogSink {
 public:
  // Registered only for the object's lifetime, so it records just the lines logged inside the
  // test's inner scope.
  VerboseLevelSink() { google::AddLogSink(this); }
  ~VerboseLevelSink() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity /*severity*/, const char* /*full_filename*/,
            const char* /*base_filename*/, int /*line*/, const google::LogMessageTime& /*time*/,
            const char* message, size_t message_len) override {
    lines.emplace_back(std::string(message, message_len), logging_internal::CurrentVerboseLevel());
  }
  std::vector<std::pair<std::string, int>> lines;
};

TEST(LoggingTest, SinksSeeTheVerboseLevelOfEachLine) {
  const int saved = FLAGS_v;
  // With level 2, VLOG(3) and the false VLOG_IF are dropped and never reach the sink.
  FLAGS_v = 2;
  {
    VerboseLevelSink sink;
    VLOG(0) << "v0";
    VLOG(2) << "v2";
    VLOG(3) << "v3";  // Above the verbose level.
    VLOG_IF(1, false) << "v1 skipped";
    VLOG_IF(1, true) << "v1";
    LOG(INFO) << "plain";
    // glog's own macro, as code that does not include the library's header would write it.
    LOG_IF(INFO, VLOG_IS_ON(1)) << "unmarked";
    // The replacement VLOG expands to one expression, so the else still pairs with this if.
    if (false)
      VLOG(1) << "never";
    else
      VLOG(1) << "in else";
    EXPECT_THAT(
        sink.lines,
        ElementsAre(std::pair<std::string, int>("v0", 0), std::pair<std::string, int>("v2", 2),
                    std::pair<std::string, int>("v1", 1), std::pair<std::string, int>("plain", -1),
                    std::pair<std::string, int>("unmarked", -1),
                    std::pair<std::string, int>("in else", 1)));
  }
  // Once every line has been sent, the thread's level is back to -1.
  EXPECT_EQ(logging_internal::CurrentVerboseLevel(), -1);
  FLAGS_v = saved;
}

}  // namespace
}  // namespace velkara

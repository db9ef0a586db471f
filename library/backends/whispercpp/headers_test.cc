/*
 * Tests the whisper.cpp helpers. It checks the thread formula on fixed sizes, the parameter count
 * of a tiny model generated into a temporary file and loaded on the CPU, and that the log hook
 * forwards errors as single lines while dropping info messages.
 */
#include "library/backends/whispercpp/headers.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/core/hardware/cpu.h"
#include "tests/support/log_capture.h"
#include "tools/tiny_models/tiny_whisper.h"
#include "whisper.h"

namespace velkara::library {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(WhisperCppHeadersTest, ThreadsGrowWithTheModelUpToTheProcessors) {
  struct Case {
    std::uint64_t n_params;
    int processors;
    int threads;
  };
  // With 8,000,000 parameters per thread: 3.5M / 8M = 0, raised to 1; 74M / 8M = 9, capped at 8;
  // and 74M on 0 processors gives 1.
  const Case kCases[] = {
      {0, 8, 1},              // never fewer than one
      {3'500'000, 8, 1},      // a tiny test model
      {39'000'000, 8, 4},     // whisper tiny
      {74'000'000, 8, 8},     // whisper base
      {1'550'000'000, 8, 8},  // large: every processor
      {1'550'000'000, 2, 2},
      {74'000'000, 0, 1},  // a failed probe still gives one
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(WhisperCppThreadsFor(c.n_params, c.processors), c.threads)
        << c.n_params << " on " << c.processors;
  }
}

TEST(WhisperCppHeadersTest, CountsTheParametersOfALoadedModel) {
  const std::string path = (std::filesystem::path(::testing::TempDir()) /
                            ("whispercpp_headers_test_" + std::to_string(getpid()) + ".bin"))
                               .string();
  // Builds the tiny model with default options; the expected sum below uses its dimensions.
  ASSERT_TRUE(testing::MakeTinyWhisper(path, {}).ok());
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  whisper_context* context = whisper_init_from_file_with_params(path.c_str(), params);
  ASSERT_NE(context, nullptr);
  // Width 64, one layer each side, 51864 tokens: the token embedding dominates.
  const std::uint64_t expected =
      3 * 80 * 64 + 3 * 64 * 64 + 1500 * 64 + 12 * 64 * 64 + 51864 * 64 + 448 * 64 + 16 * 64 * 64;
  EXPECT_EQ(WhisperModelParamCount(context), expected);
  // The sum is 3,586,304, below one thread's share, so the count is 1 whatever the processor
  // count.
  EXPECT_EQ(WhisperCppThreadCount(context), 1);
  whisper_free(context);
  // The path includes the process id, so parallel runs do not share the file, and the file is
  // removed once the context is freed.
  std::filesystem::remove(path);
  EXPECT_GE(UsableProcessorCount(), 1);
}

TEST(WhisperCppHeadersTest, ErrorsReachTheLogAndOtherLevelsDoNot) {
  ConfigureWhisperCppLogging();
  ConfigureWhisperCppLogging();  // Installing twice changes nothing.
  // The capture starts after the hook is installed, so it holds only the messages from the load
  // below.
  testing::LogCapture logs;
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  // A missing file makes whisper.cpp log an error that names the path.
  EXPECT_EQ(whisper_init_from_file_with_params("/nonexistent/model.bin", params), nullptr);
  const auto errors = logs.Messages(google::GLOG_ERROR);
  EXPECT_THAT(errors, Contains(HasSubstr("/nonexistent/model.bin")));
  for (const std::string& error : errors) EXPECT_THAT(error, Not(HasSubstr("\n")));
  // The loading messages whisper.cpp writes at the info level are dropped.
  EXPECT_THAT(logs.Messages(google::GLOG_INFO), Not(Contains(HasSubstr("loading model"))));
}

}  // namespace
}  // namespace velkara::library

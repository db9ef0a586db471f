// Runs from a folder without "icu_data" and outside any development layout: the one-time ICU data
// set-up fails, and the failure stays for the life of the process.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/primitives/knowledge/chunker.h"

namespace velkara::library {
namespace {

TEST(DocumentChunkerSetupFailureTest, FailureIsKeptForTheProcess) {
  const std::filesystem::path work =
      std::filesystem::path(::testing::TempDir()) / "chunker_setup_failure_test";
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  ASSERT_EQ(chdir(work.c_str()), 0);

  const absl::Status first = DocumentChunker::Create().status();
  EXPECT_EQ(first.code(), absl::StatusCode::kNotFound) << first;
  EXPECT_THAT(std::string(first.message()), ::testing::EndsWith(" was not found."));

  // The development folder appears afterwards; the set-up is not tried again.
  std::filesystem::create_directories(work / "velkara/third_party/icu/data");
  EXPECT_EQ(DocumentChunker::Create().status(), first);
}

}  // namespace
}  // namespace velkara::library

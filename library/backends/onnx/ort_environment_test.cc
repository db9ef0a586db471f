// The library's first ONNX Runtime environment keeps the runtime's telemetry uploader from
// starting. It must be the first environment of the process, so this is a program of its own.
#include "library/backends/onnx/ort_environment.h"

#include <stdlib.h>

#include <filesystem>

#include "gtest/gtest.h"

namespace velkara::library {
namespace {

TEST(OrtEnvironmentTest, TheRuntimeWritesNothingUnderTheUsersCacheFolder) {
  // The uploader keeps its device id and its database of events under $XDG_CACHE_HOME, written
  // while the first environment is made, before it starts its thread.
  const std::filesystem::path cache = std::filesystem::path(::testing::TempDir()) / "cache";
  std::filesystem::create_directories(cache);
  ASSERT_EQ(setenv("XDG_CACHE_HOME", cache.c_str(), /*overwrite=*/1), 0);
  ASSERT_EQ(unsetenv("ORT_DISABLE_TELEMETRY"), 0);
  {
    Ort::Env env = NewOrtEnvironment("test");
    EXPECT_NE(static_cast<OrtEnv*>(env), nullptr);
  }
  EXPECT_TRUE(std::filesystem::is_empty(cache));
}

}  // namespace
}  // namespace velkara::library

// The library keeps ONNX Runtime's telemetry uploader from starting. Whether the uploader starts is
// decided by the process's first environment, so this is a program of its own, and CTest starts it
// without ORT_DISABLE_TELEMETRY (and once more, for the first test only, with a value of its own).
#include "library/backends/onnx/ort_environment.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace velkara::library {
namespace {

constexpr char kVariable[] = "ORT_DISABLE_TELEMETRY";

// The value of `name` in the environment the process was started with (which setenv leaves as it
// was), or nullopt when it had none.
std::optional<std::string> StartingValue(const std::string& name) {
  std::ifstream file("/proc/self/environ", std::ios::binary);
  const std::string block((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string prefix = name + "=";
  for (std::size_t start = 0; start < block.size();) {
    std::size_t end = block.find('\0', start);
    if (end == std::string::npos) end = block.size();
    const std::string_view entry(block.data() + start, end - start);
    if (entry.substr(0, prefix.size()) == prefix) return std::string(entry.substr(prefix.size()));
    start = end + 1;
  }
  return std::nullopt;
}

// Runs first: no environment has been made yet. The variable is set before main, so that no thread
// can be reading the environment while it is written, and a value the host set stays as it was.
TEST(OrtEnvironmentTest, TheVariableIsSetBeforeMainUnlessTheHostSetIt) {
  const std::optional<std::string> starting = StartingValue(kVariable);
  const char* now = getenv(kVariable);
  ASSERT_NE(now, nullptr) << kVariable << " is not set before the first environment.";
  EXPECT_EQ(now, starting.value_or("1"))
      << "started with " << (starting.has_value() ? *starting : "no value");
}

// A program that makes its environments the plain way, as the benchmarks do, and never sets the
// variable itself: the runtime writes nothing under the user's cache folder and no debug log.
TEST(OrtEnvironmentTest, APlainEnvironmentWritesNothingUnderTheCacheOrTemporaryFolders) {
  ASSERT_FALSE(StartingValue(kVariable).has_value()) << "CTest starts this test without it.";
  // The uploader keeps its device id and its database of events under $XDG_CACHE_HOME, written
  // while the first environment is made, before it starts its thread, and its debug log in /tmp.
  const std::filesystem::path cache = std::filesystem::path(::testing::TempDir()) / "cache";
  std::filesystem::create_directories(cache);
  ASSERT_EQ(setenv("XDG_CACHE_HOME", cache.c_str(), /*overwrite=*/1), 0);
  const std::filesystem::path debug_log = "/tmp/mat-debug-" + std::to_string(getpid()) + ".log";
  {
    Ort::Env env = NewOrtEnvironment("test");
    EXPECT_NE(static_cast<OrtEnv*>(env), nullptr);
    Ort::Env second = NewOrtEnvironment("test");
    EXPECT_NE(static_cast<OrtEnv*>(second), nullptr);
  }
  EXPECT_TRUE(std::filesystem::is_empty(cache));
  EXPECT_FALSE(std::filesystem::exists(debug_log)) << debug_log;
}

}  // namespace
}  // namespace velkara::library

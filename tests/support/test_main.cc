#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "gtest/gtest.h"

// Logging is left to the tests: the logging tests check what the first InitLogging call does.
int main(int argc, char** argv) {
  // ggml's abort handler would otherwise start gdb for a backtrace.
  setenv("GGML_NO_BACKTRACE", "1", /*overwrite=*/0);
  // Each test process works in a folder of its own (GoogleTest's TempDir() reads TEST_TMPDIR), so the
  // fixed file names tests use never meet those of another process testing at the same time (two
  // builds, two checkouts), and nothing is left behind. A TEST_TMPDIR the caller sets is kept.
  std::string own_folder;
  const char* given = std::getenv("TEST_TMPDIR");
  if (given == nullptr || given[0] == '\0') {
    const char* system_tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(system_tmp != nullptr && system_tmp[0] != '\0' ? system_tmp
                                                                                       : "/tmp") +
                          "/velkara_test_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      own_folder = pattern;
      setenv("TEST_TMPDIR", own_folder.c_str(), /*overwrite=*/1);
    }
  }
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (!own_folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(own_folder, ignored);
  }
  // A plain return: the exit handlers run, so the static and thread-local objects are destroyed
  // under the sanitizers too, and a fault in a destructor, or in a thread still running while they
  // go, fails the program. AddressSanitizer's leak check runs among them.
  return result;
}

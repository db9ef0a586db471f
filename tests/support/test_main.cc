#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "gtest/gtest.h"
#include "library/common/sanitizers.h"

#if VELKARA_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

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
#if VELKARA_ADDRESS_SANITIZER
  // ONNX Runtime keeps a thread of its own for the life of the process, and it may still read
  // ONNX Runtime's static strings while the exit handlers free them: AddressSanitizer then fails a
  // program whose tests all passed, now and then. Under AddressSanitizer the program checks for
  // leaks now (the check the exit would run, over the same memory) and ends without the exit
  // handlers. Errors found while the tests ran have already ended the program.
  __lsan_do_leak_check();
  std::fflush(nullptr);
  std::_Exit(result);
#endif
  return result;
}

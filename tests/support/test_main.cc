#include <cstdlib>

#include "gtest/gtest.h"

// Logging is left to the tests: the logging tests check what the first InitLogging call does.
int main(int argc, char** argv) {
  // ggml's abort handler would otherwise start gdb for a backtrace.
  setenv("GGML_NO_BACKTRACE", "1", /*overwrite=*/0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

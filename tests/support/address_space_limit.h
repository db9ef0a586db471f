#ifndef VELKARA_TESTS_SUPPORT_ADDRESS_SPACE_LIMIT_H_
#define VELKARA_TESTS_SUPPORT_ADDRESS_SPACE_LIMIT_H_

// For tests of what happens when the system refuses a thread: `TightAddressSpace` limits the
// process's address space to what it uses now plus a megabyte, less than a thread stack, until it
// is destroyed. The C library keeps the stacks of ended threads for reuse, so the test runs in a
// fresh process of the test program: `RunInFreshProcess` starts one on the current test alone with
// `env` set, in which the test does the check (`InFreshProcess(env)` is then true) and whose exit
// status decides.
//
// Example:
//   TEST(PoolTest, RefusedThread) {
//     if (InFreshProcess("POOL_TEST_CHILD")) {
//       TightAddressSpace tight;
//       EXPECT_FALSE(pool.Submit(job).ok());
//       return;
//     }
//     EXPECT_TRUE(RunInFreshProcess("POOL_TEST_CHILD"));
//   }

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"

namespace velkara::testing {

class TightAddressSpace {
 public:
  TightAddressSpace() {
    getrlimit(RLIMIT_AS, &old_);
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    rlimit tight = old_;
    tight.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (1 << 20);
    setrlimit(RLIMIT_AS, &tight);
  }
  ~TightAddressSpace() { setrlimit(RLIMIT_AS, &old_); }
  TightAddressSpace(const TightAddressSpace&) = delete;
  TightAddressSpace& operator=(const TightAddressSpace&) = delete;

 private:
  rlimit old_{};
};

inline bool InFreshProcess(const char* env) { return std::getenv(env) != nullptr; }

// Runs the current test alone in a fresh process of this program with `env` set; succeeds iff
// that process exits with status 0.
inline ::testing::AssertionResult RunInFreshProcess(const char* env) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const pid_t child = fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork failed";
  if (child == 0) {
    setenv(env, "1", 1);
    execl("/proc/self/exe", "test", filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "lost child";
  if (!WIFEXITED(status)) {
    return ::testing::AssertionFailure() << "the child died of signal " << WTERMSIG(status);
  }
  if (WEXITSTATUS(status) != 0) {
    return ::testing::AssertionFailure() << "the child exited with " << WEXITSTATUS(status);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace velkara::testing

#endif  // VELKARA_TESTS_SUPPORT_ADDRESS_SPACE_LIMIT_H_

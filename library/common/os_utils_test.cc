/*
 * Tests the OS helpers: setting and reading environment variables, and finding a named data
 * folder. The fixture builds a temporary tree per process: an install folder holding the shared
 * data, a plain test folder, and two test folders whose data file is a relative or an absolute
 * symbolic link into a separate folder. Each case passes an optional install folder, a data name
 * and a test folder, and checks which folder comes back.
 */
#include "library/common/os_utils.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "gtest/gtest.h"

namespace velkara::library {
namespace {

namespace fs = std::filesystem;

TEST(OsUtilsTest, EnvVar) {
  const std::string name = "VELKARA_OS_UTILS_TEST_VAR";
  // Cleared first, so a value left by an earlier run cannot mask the unset case; the empty value
  // then checks that set-but-empty differs from unset.
  unsetenv(name.c_str());
  EXPECT_EQ(GetEnvVar(name), std::nullopt);
  SetEnvVar(name, "");
  EXPECT_EQ(GetEnvVar(name), std::optional<std::string>(""));
  SetEnvVar(name, "one");
  // The second call must overwrite the first.
  SetEnvVar(name, "two");
  EXPECT_EQ(GetEnvVar(name), std::optional<std::string>("two"));
  unsetenv(name.c_str());
}

class FindDataDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, and remove_all clears what a crashed run left.
    root_ = fs::temp_directory_path() / ("velkara_data_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "install" / "icu_data");
    fs::create_directories(root_ / "test_plain");
    std::ofstream(root_ / "test_plain" / "file.dat") << "x";
    fs::create_directories(root_ / "real");
    std::ofstream(root_ / "real" / "file.dat") << "x";
    fs::create_directories(root_ / "test_links");
    // A relative target, as build systems write them.
    fs::create_symlink("../real/file.dat", root_ / "test_links" / "file.dat");
    fs::create_directories(root_ / "test_abs");
    fs::create_symlink(root_ / "real" / "file.dat", root_ / "test_abs" / "file.dat");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(FindDataDirectoryTest, Cases) {
  using os_utils_internal::FindDataDirectoryFrom;
  const std::string install = (root_ / "install").string();
  // The expected results: install/shared wins when it exists, and otherwise the test folder, or
  // the folder of a linked file's target. A relative target stays as written (test_links/../real),
  // which is why the results are compared after fs::canonical.
  const struct {
    const char* name;
    std::optional<std::string> installation_dir;
    std::string shared;
    fs::path test_dir;
    fs::path expected;
  } kCases[] = {
      {"next to the library", install, "icu_data", root_ / "test_plain",
       root_ / "install" / "icu_data"},
      {"plain test folder", install, "missing", root_ / "test_plain", root_ / "test_plain"},
      {"no install dir", std::nullopt, "icu_data", root_ / "test_plain", root_ / "test_plain"},
      {"relative link", install, "missing", root_ / "test_links", root_ / "test_links" / "../real"},
      {"absolute link", install, "missing", root_ / "test_abs", root_ / "real"},
  };
  for (const auto& c : kCases) {
    absl::StatusOr<fs::path> found =
        FindDataDirectoryFrom(c.installation_dir, c.shared, c.test_dir.string());
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.status();
    EXPECT_EQ(fs::canonical(*found), fs::canonical(c.expected)) << c.name;
  }
}

TEST_F(FindDataDirectoryTest, NotFound) {
  absl::StatusOr<fs::path> found = os_utils_internal::FindDataDirectoryFrom(
      (root_ / "install").string(), "espeak_ng_data", (root_ / "nowhere").string());
  // Neither install/espeak_ng_data nor the nowhere folder exists, so the exact NotFound message is
  // expected.
  EXPECT_EQ(found.status(), absl::NotFoundError("Data directory espeak_ng_data was not found."));
}

TEST_F(FindDataDirectoryTest, NextToTheLoadedFile) {
  // This test binary is the loaded file that holds the function.
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  const std::string name = "velkara_test_data_" + std::to_string(::getpid());
  fs::create_directories(exe_dir / name);
  // The install folder does not exist, so a match can only come from the folder beside the loaded
  // file.
  absl::StatusOr<fs::path> found = FindDataDirectory(name, "/nonexistent");
  // The same folder, whichever way it was reached: the build folder may sit behind a symbolic
  // link, and the loaded file's path keeps it while /proc/self/exe resolves it. Compared while the
  // folder still exists.
  std::error_code error;
  // The error_code overload stops canonical from throwing on a bad path; its message is printed on
  // failure.
  const fs::path found_folder = found.ok() ? fs::canonical(*found, error) : fs::path();
  const fs::path expected_folder = fs::canonical(exe_dir / name);
  // Removed before the assertions, so a failing check does not leave the folder behind.
  fs::remove_all(exe_dir / name);
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_EQ(found_folder, expected_folder) << *found << ": " << error.message();
}

}  // namespace
}  // namespace velkara::library

/*
 * Wraps getenv and setenv, and locates a data folder. FindDataDirectory asks dladdr which loaded
 * file holds this code, takes that file's folder and hands it to FindDataDirectoryFrom. That
 * function tries the shared folder inside it first, then the test folder; when the test folder
 * holds symbolic links, the folder a link points into is returned instead. File-system exceptions
 * become an Internal status, and finding neither folder gives NotFound.
 */
#include "library/common/os_utils.h"

#include <dlfcn.h>

#include <cstdlib>
#include <system_error>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace velkara::library {
namespace {

// The directory of the loaded file that holds this function.
std::optional<std::string> GetInstallationDirectory() {
  Dl_info info;
  // dladdr on a function defined here resolves the shared object or executable that contains it.
  if (dladdr(reinterpret_cast<void*>(&GetInstallationDirectory), &info) == 0 ||
      info.dli_fname == nullptr) {
    return std::nullopt;
  }
  const std::string path = info.dli_fname;
  const std::size_t slash = path.rfind('/');
  // A file name without a slash gives no folder.
  if (slash == std::string::npos) return std::nullopt;
  return path.substr(0, slash);
}

}  // namespace

std::optional<std::string> GetEnvVar(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void SetEnvVar(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), /*overwrite=*/1);
}

namespace os_utils_internal {

absl::StatusOr<std::filesystem::path> FindDataDirectoryFrom(
    const std::optional<std::string>& installation_dir, std::string_view shared_data_dir,
    std::string_view test_data_dir) {
  namespace fs = std::filesystem;
  try {
    if (installation_dir.has_value()) {
      fs::path shared = fs::path(*installation_dir) / fs::path(shared_data_dir);
      if (fs::is_directory(shared)) return shared;
    }
    const fs::path test_dir{test_data_dir};
    if (fs::is_directory(test_dir)) {
      // The first symbolic link the iterator meets decides the result; entries that are not links
      // are passed over.
      for (const fs::directory_entry& entry : fs::directory_iterator(test_dir)) {
        if (!entry.is_symlink()) continue;
        fs::path target = fs::read_symlink(entry.path());
        // A relative target is relative to the folder that holds the link.
        if (target.is_relative()) target = entry.path().parent_path() / target;
        // For example, a link third_party/icu/a.dat pointing at ../data/a.dat gives
        // third_party/icu/../data, left unnormalised.
        return target.parent_path();
      }
      // With no links inside, the test folder itself is the answer.
      return test_dir;
    }
  } catch (const fs::filesystem_error& e) {
    return absl::InternalError(absl::StrCat("Failed to resolve data directory path: ", e.what()));
  }
  return absl::NotFoundError(
      absl::StrCat("Data directory ", std::string(shared_data_dir), " was not found."));
}

}  // namespace os_utils_internal

absl::StatusOr<std::filesystem::path> FindDataDirectory(std::string_view shared_data_dir,
                                                        std::string_view test_data_dir) {
  return os_utils_internal::FindDataDirectoryFrom(GetInstallationDirectory(), shared_data_dir,
                                                  test_data_dir);
}

}  // namespace velkara::library

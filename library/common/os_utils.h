#ifndef VELKARA_LIBRARY_COMMON_OS_UTILS_H_
#define VELKARA_LIBRARY_COMMON_OS_UTILS_H_

// Environment access and lookup of data folders that ship next to the loaded library.
//
// Example:
//   absl::StatusOr<std::filesystem::path> icu = FindDataDirectory("icu_data", "third_party/icu");
//
// Thread-safety: `SetEnvVar` must not run while other threads read or write the environment; the
// other functions keep no state and may run on any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace velkara::library {

namespace env {
inline constexpr char kVelkaraEndpoint[] = "VELKARA_ENDPOINT";
inline constexpr char kVelkaraApiKey[] = "VELKARA_API_KEY";
inline constexpr char kTelemetryApiKey[] = "VELKARA_TELEMETRY_API_KEY";
inline constexpr char kTelemetryWorkspace[] = "VELKARA_TELEMETRY_WORKSPACE";
inline constexpr char kLegacyTelemetryWorkspace[] = "TELEMETRY_WORKSPACE";
inline constexpr char kVerbosity[] = "VERBOSITY";
}  // namespace env

// The value of the environment variable `name`, or no value when it is not set. A variable set to
// the empty string yields an empty string.
std::optional<std::string> GetEnvVar(const std::string& name);

// Sets the environment variable `name`, replacing any existing value.
void SetEnvVar(const std::string& name, const std::string& value);

// Returns the folder `shared_data_dir` next to the loaded library if it exists; else `test_data_dir`
// (relative to the working directory), or, when that folder holds symbolic links, the folder that its
// first link points into. NotFound when neither is a directory; Internal on a file-system error.
absl::StatusOr<std::filesystem::path> FindDataDirectory(std::string_view shared_data_dir,
                                                        std::string_view test_data_dir);

namespace os_utils_internal {

// `FindDataDirectory` with the installation directory given (no value when unknown).
absl::StatusOr<std::filesystem::path> FindDataDirectoryFrom(
    const std::optional<std::string>& installation_dir, std::string_view shared_data_dir,
    std::string_view test_data_dir);

}  // namespace os_utils_internal
}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_COMMON_OS_UTILS_H_

/*
 * Builds, prints and converts heap status boxes for the C interface. NewStatus makes a box from a
 * raw code. StatusText renders a status as host-readable text. FailureForBox turns any status into
 * one that a failed status-or-value box can hold.
 */
#include "bindings/runtime/status_ops.h"

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "library/common/logging.h"

namespace velkara::bindings {

absl::Status* NewStatus(std::int32_t code, const char* message) {
  // Code 0 drops the message, since an OK absl::Status carries none.
  if (code == 0) return new absl::Status();
  return new absl::Status(static_cast<absl::StatusCode>(code), message == nullptr ? "" : message);
}

std::string StatusText(const absl::Status& status) {
  if (status.ok()) return "OK";
  // `code()` folds a code outside the canonical range into Unknown; the raw code keeps it.
  const int raw = status.raw_code();
  // kUnauthenticated is 16, the last canonical code, so a status with raw code 42 prints as ":
  // message" with no name.
  const bool canonical = raw >= 0 && raw <= static_cast<int>(absl::StatusCode::kUnauthenticated);
  return absl::StrCat(canonical ? absl::StatusCodeToString(static_cast<absl::StatusCode>(raw)) : "",
                      ": ", status.message());
}

absl::Status FailureForBox(const absl::Status& status) {
  if (!status.ok()) return status;
  constexpr char kMessage[] = "An OK status is not a valid constructor argument to StatusOr<T>";
  LOG(ERROR) << kMessage;
  return absl::InternalError(kMessage);
}

}  // namespace velkara::bindings

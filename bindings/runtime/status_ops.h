#ifndef VELKARA_BINDINGS_RUNTIME_STATUS_OPS_H_
#define VELKARA_BINDINGS_RUNTIME_STATUS_OPS_H_

// The status box operations: a status box is a heap `absl::Status`.
//
// Thread-safety: a status is immutable; every function may run on one status from several threads.

#include <cstdint>
#include <string>

#include "absl/status/status.h"

namespace velkara::bindings {

// Code 0 gives OK whatever the message; any other code (also one outside the canonical range) a
// failure with that code and the message. NULL message is the empty message.
absl::Status* NewStatus(std::int32_t code, const char* message);

// "OK", or the canonical name of the code (empty outside 0..16), ": " and the message. Payloads
// are not shown.
std::string StatusText(const absl::Status& status);

// The status a failed status-or-value box holds when made from `status`: the status itself, or for
// OK (which cannot stand for a missing value) INTERNAL "An OK status is not a valid constructor
// argument to StatusOr<T>", logged once at ERROR. Made here rather than by Abseil's constructor,
// whose own handling of an OK status ends the process in a debug build of Abseil.
absl::Status FailureForBox(const absl::Status& status);

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_STATUS_OPS_H_

#ifndef VELKARA_PROTOS_GRPC_DEADLINE_H_
#define VELKARA_PROTOS_GRPC_DEADLINE_H_

// Conversion of call deadlines into gRPC's time format, shared by every remote client.
//
// Example:
//   grpc::ClientContext context;
//   context.set_deadline(TimeToGprTimespec(absl::Now() + absl::Seconds(5)));
//
// Thread safety: `TimeToGprTimespec` is a pure function and may be called from any thread.

#include <grpc/support/time.h>

#include "absl/time/time.h"

// Returns `deadline` as a `gpr_timespec` on the realtime clock. `absl::InfiniteFuture()` and
// `absl::InfinitePast()` become gRPC's infinite future and past; every finite instant keeps its
// whole seconds since the Unix epoch and its nanoseconds in [0, 999999999], rounded down to a whole
// nanosecond (so an instant before 1970 has negative seconds and non-negative nanoseconds).
gpr_timespec TimeToGprTimespec(absl::Time deadline);

#endif  // VELKARA_PROTOS_GRPC_DEADLINE_H_

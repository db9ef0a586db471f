/*
 * Converts an absl::Time deadline into a realtime gpr_timespec, mapping absl's infinite instants
 * to gRPC's infinities.
 */
#include "protos/grpc_deadline.h"

#include <cstdint>
#include <ctime>

gpr_timespec TimeToGprTimespec(absl::Time deadline) {
  if (deadline == absl::InfiniteFuture()) return gpr_inf_future(GPR_CLOCK_REALTIME);
  if (deadline == absl::InfinitePast()) return gpr_inf_past(GPR_CLOCK_REALTIME);
  const timespec ts = absl::ToTimespec(deadline);
  gpr_timespec out;
  out.tv_sec = static_cast<int64_t>(ts.tv_sec);
  out.tv_nsec = static_cast<int32_t>(ts.tv_nsec);
  out.clock_type = GPR_CLOCK_REALTIME;
  return out;
}

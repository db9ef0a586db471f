/*
 * Checks TimeToGprTimespec at both infinities and across finite instants, including rounding below
 * a nanosecond and instants before 1970.
 */
#include "protos/grpc_deadline.h"

#include <cstdint>
#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace {

// gRPC's infinities are the extreme int64 second counts with zero nanoseconds, on the realtime
// clock.
TEST(TimeToGprTimespecTest, InfiniteInstantsMapToGrpcInfinities) {
  const gpr_timespec future = TimeToGprTimespec(absl::InfiniteFuture());
  EXPECT_EQ(future.tv_sec, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(future.tv_nsec, 0);
  EXPECT_EQ(future.clock_type, GPR_CLOCK_REALTIME);
  EXPECT_EQ(gpr_time_cmp(future, gpr_inf_future(GPR_CLOCK_REALTIME)), 0);

  const gpr_timespec past = TimeToGprTimespec(absl::InfinitePast());
  EXPECT_EQ(past.tv_sec, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(past.tv_nsec, 0);
  EXPECT_EQ(past.clock_type, GPR_CLOCK_REALTIME);
}

TEST(TimeToGprTimespecTest, FiniteInstantsKeepSecondsAndFlooredNanoseconds) {
  struct Case {
    std::string name;
    absl::Time time;
    int64_t seconds;
    int32_t nanos;
  };
  const absl::Time epoch = absl::UnixEpoch();
  const Case kCases[] = {
      {"epoch", epoch, 0, 0},
      {"whole seconds and nanoseconds",
       epoch + absl::Seconds(1700000000) + absl::Nanoseconds(123456789), 1700000000, 123456789},
      {"quarter nanosecond is dropped",
       epoch + absl::Seconds(5) + absl::Nanoseconds(7) + absl::Nanoseconds(1) / 4, 5, 7},
      {"one nanosecond before the epoch", epoch - absl::Nanoseconds(1), -1, 999999999},
      {"quarter nanosecond before the epoch", epoch - absl::Nanoseconds(1) / 4, -1, 999999999},
      {"far past", epoch - absl::Seconds(86400) * 365 * 3000, -int64_t{86400} * 365 * 3000, 0},
      {"far future", epoch + absl::Seconds(int64_t{1} << 40) + absl::Nanoseconds(1),
       int64_t{1} << 40, 1},
      {"largest finite instant",
       epoch + absl::Seconds(std::numeric_limits<int64_t>::max()) + absl::Nanoseconds(999999999),
       std::numeric_limits<int64_t>::max(), 999999999},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const gpr_timespec got = TimeToGprTimespec(c.time);
    EXPECT_EQ(got.tv_sec, c.seconds);
    EXPECT_EQ(got.tv_nsec, c.nanos);
    EXPECT_EQ(got.clock_type, GPR_CLOCK_REALTIME);
  }
}

}  // namespace

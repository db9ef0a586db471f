/*
 * Helpers for the scripted handlers: a wait that notices cancellation, and a copy of the client's
 * metadata.
 */
#include "tests/fakes/scripted_method.h"

#include <algorithm>
#include <thread>

namespace velkara::testing::internal {

bool WaitUnlessCancelled(grpc::ServerContext* context, absl::Duration delay) {
  // The synchronous server API offers no wake-up on cancellation, so the wait polls for it.
  constexpr absl::Duration kPoll = absl::Milliseconds(2);
  const absl::Time until =
      delay == absl::InfiniteDuration() ? absl::InfiniteFuture() : absl::Now() + delay;
  while (!context->IsCancelled()) {
    const absl::Time now = absl::Now();
    if (now >= until) return true;
    // A 5 ms delay sleeps 2, 2, then 1 ms and never past its end, while an infinite delay ends
    // only on cancellation.
    std::this_thread::sleep_for(absl::ToChronoNanoseconds(std::min(kPoll, until - now)));
  }
  return false;
}

std::multimap<std::string, std::string> CopyClientMetadata(const grpc::ServerContext& context) {
  std::multimap<std::string, std::string> out;
  for (const auto& [key, value] : context.client_metadata()) {
    // The metadata entries are non-owning views into the call, so they are copied into strings
    // that let the record outlive it.
    out.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

}  // namespace velkara::testing::internal

#ifndef VELKARA_LIBRARY_COMMON_AWAIT_CALLBACK_H_
#define VELKARA_LIBRARY_COMMON_AWAIT_CALLBACK_H_

// Turns an operation that reports its outcome to a callback into a call that waits for it: the
// waiting forms of the asynchronous starts share this, so that both forms run one path.
//
// Example:
//   absl::StatusOr<int> value = AwaitCallback<absl::StatusOr<int>>(
//       [&](absl::AnyInvocable<void(absl::StatusOr<int>) &&> done) { StartAsync(std::move(done));
//       });
//
// `start` must hand the callback on so that it is called exactly once (on any thread, before or
// after `start` returns); the call returns once it has been.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "absl/functional/any_invocable.h"
#include "absl/functional/function_ref.h"

namespace velkara {

template <typename T>
T AwaitCallback(absl::FunctionRef<void(absl::AnyInvocable<void(T) &&>)> start) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<T> value;
  };
  // Shared, so that the callback may still be unwinding when the waiter has returned.
  auto outcome = std::make_shared<Outcome>();
  start([outcome](T value) mutable {
    std::lock_guard<std::mutex> lock(outcome->mutex);
    outcome->value.emplace(std::move(value));
    outcome->arrived.notify_all();
  });
  std::unique_lock<std::mutex> lock(outcome->mutex);
  outcome->arrived.wait(lock, [&outcome] { return outcome->value.has_value(); });
  return std::move(*outcome->value);
}

}  // namespace velkara

#endif  // VELKARA_LIBRARY_COMMON_AWAIT_CALLBACK_H_

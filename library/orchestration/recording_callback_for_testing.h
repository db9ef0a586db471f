#ifndef VELKARA_LIBRARY_ORCHESTRATION_RECORDING_CALLBACK_FOR_TESTING_H_
#define VELKARA_LIBRARY_ORCHESTRATION_RECORDING_CALLBACK_FOR_TESTING_H_

// A task callback for tests that records everything the server and its backend do to it, including
// writes that arrive after the task was closed (which must never happen). Its waits are bounded:
// what does not come within `kWaitLimit` fails the test with a message, and the wait returns so
// that the test ends instead of hanging.
//
// Thread-safety: every method is thread-safe.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "library/orchestration/server_task.h"
#include "nlohmann/json.hpp"

namespace velkara::library::testing {

// How long a test waits for what a server or its backend is to do: a guard against a hang only.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::minutes(1);

// Waits on `cv` (with `lock` held) until `done` holds, at most `limit`. When it does not hold in
// time, fails the test with a message naming `what` did not come, and returns false.
template <typename Done>
bool WaitOrFail(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::chrono::milliseconds limit, Done done, const char* what) {
  if (cv.wait_for(lock, limit, done)) return true;
  ADD_FAILURE() << what << " did not come within " << limit.count() << " ms.";
  return false;
}

template <typename T>
class RecordingCallback : public Callback<T> {
 public:
  bool Write(T&& item) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_.has_value()) {
      ++writes_after_close_;
      return false;
    }
    writes_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }
  void Close() override { Close(absl::OkStatus()); }
  void Close(absl::Status status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++closes_;
    if (!closed_.has_value()) closed_ = std::move(status);
    cv_.notify_all();
  }
  void SetMetadata(const nlohmann::json& metadata) override {
    std::lock_guard<std::mutex> lock(mutex_);
    metadata_.push_back(metadata);
  }

  std::optional<absl::Status> closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  int closes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }
  int writes_after_close() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_after_close_;
  }
  std::vector<T> writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  std::vector<nlohmann::json> metadata() {
    std::lock_guard<std::mutex> lock(mutex_);
    return metadata_;
  }
  // The status the task was closed with; a DEADLINE_EXCEEDED status (and a failure of the test)
  // when it was not closed within `limit`.
  absl::Status WaitClosed(std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!WaitOrFail(
            cv_, lock, limit, [this] { return closed_.has_value(); }, "The task's close")) {
      return absl::DeadlineExceededError("The task was not closed in time.");
    }
    return *closed_;
  }
  // Waits until `count` items were written or the task was closed; false (and a failure of the
  // test) when neither came within `limit`.
  bool WaitWrites(std::size_t count, std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return WaitOrFail(
        cv_, lock, limit, [&] { return writes_.size() >= count || closed_.has_value(); },
        "The task's writes");
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> writes_;
  std::vector<nlohmann::json> metadata_;
  std::optional<absl::Status> closed_;
  int closes_ = 0;
  int writes_after_close_ = 0;
};

}  // namespace velkara::library::testing

#endif  // VELKARA_LIBRARY_ORCHESTRATION_RECORDING_CALLBACK_FOR_TESTING_H_

#ifndef VELKARA_LIBRARY_ORCHESTRATION_RECORDING_CALLBACK_FOR_TESTING_H_
#define VELKARA_LIBRARY_ORCHESTRATION_RECORDING_CALLBACK_FOR_TESTING_H_

// A task callback for tests that records everything the server and its backend do to it, including
// writes that arrive after the task was closed (which must never happen).
//
// Thread-safety: every method is thread-safe.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "library/orchestration/server_task.h"
#include "nlohmann/json.hpp"

namespace velkara::library::testing {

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
  absl::Status WaitClosed() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return closed_.has_value(); });
    return *closed_;
  }
  // Waits until `count` items were written or the task was closed.
  void WaitWrites(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return writes_.size() >= count || closed_.has_value(); });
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

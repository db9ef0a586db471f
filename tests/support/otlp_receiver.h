#ifndef VELKARA_TESTS_SUPPORT_OTLP_RECEIVER_H_
#define VELKARA_TESTS_SUPPORT_OTLP_RECEIVER_H_

// Runs the real OTLP/gRPC receiver (a Node program) on 127.0.0.1 with a free port for the length of
// a test, and collects what it decoded: one JSON object per export request, with the signal
// ("trace", "metrics", "logs") and the normalised request (attributes as objects), plus one object
// per request with its "authorization" metadata.
//
// Example:
//   absl::StatusOr<std::unique_ptr<OtlpReceiver>> receiver = OtlpReceiver::Start();
//   ... export to (*receiver)->endpoint() ...
//   ASSERT_TRUE((*receiver)->WaitFor([](const auto& items) { return !items.empty(); }));
//
// Thread-safety: all methods may be called from any thread.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "nlohmann/json.hpp"

namespace velkara::testing {

class OtlpReceiver {
 public:
  // Starts the receiver and waits until it listens. `node` is the Node interpreter, `package_dir`
  // the receiver package, `script` the launcher script.
  static absl::StatusOr<std::unique_ptr<OtlpReceiver>> Start(const std::string& node,
                                                             const std::string& script,
                                                             const std::string& package_dir);
  // Stops the receiver and reaps it.
  ~OtlpReceiver();

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits until `done` holds for the items received so far; false on timeout.
  bool WaitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The items received so far whose "signal" is `signal`.
  std::vector<nlohmann::json> Received(const std::string& signal) const;

 private:
  OtlpReceiver(pid_t pid, int stdin_fd, int stdout_fd);
  void ReadLoop();

  const pid_t pid_;
  const int stdin_fd_;
  const int stdout_fd_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> items_;  // Guarded by mu_.
  bool eof_ = false;                   // Guarded by mu_.
  std::thread reader_;
};

}  // namespace velkara::testing

#endif  // VELKARA_TESTS_SUPPORT_OTLP_RECEIVER_H_

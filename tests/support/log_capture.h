#ifndef VELKARA_TESTS_SUPPORT_LOG_CAPTURE_H_
#define VELKARA_TESTS_SUPPORT_LOG_CAPTURE_H_

// Captures the log lines written while it lives.
//
// Example:
//   LogCapture logs;
//   DoWork();
//   EXPECT_THAT(logs.Messages(google::GLOG_WARNING), Contains("disk full."));

#include <mutex>
#include <string>
#include <vector>

#include "glog/logging.h"

namespace velkara::testing {

class LogCapture : public google::LogSink {
 public:
  LogCapture() { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity severity, const char* /*full_filename*/, const char* /*base_filename*/,
            int /*line*/, const google::LogMessageTime& /*time*/, const char* message,
            size_t message_len) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back({severity, std::string(message, message_len)});
  }

  // The messages of the given severity, in order.
  std::vector<std::string> Messages(google::LogSeverity severity) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& entry : entries_) {
      if (entry.severity == severity) out.push_back(entry.message);
    }
    return out;
  }

 private:
  struct Entry {
    google::LogSeverity severity;
    std::string message;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace velkara::testing

#endif  // VELKARA_TESTS_SUPPORT_LOG_CAPTURE_H_

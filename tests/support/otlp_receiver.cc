/*
 * Runs the receiver as a child process with its stdin and stdout on pipes. A reader thread turns
 * each stdout line that parses as JSON into an item under the mutex and wakes any waiters. Start
 * blocks until an item with signal "ready" arrives and takes the port from that item. The
 * destructor closes stdin, reaps the child and joins the reader, which ends at end of file on
 * stdout.
 */
#include "tests/support/otlp_receiver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/status/status.h"

extern char** environ;

namespace velkara::testing {

absl::StatusOr<std::unique_ptr<OtlpReceiver>> OtlpReceiver::Start(const std::string& node,
                                                                  const std::string& script,
                                                                  const std::string& package_dir) {
  int in_pipe[2];
  int out_pipe[2];
  // Both pipes are close-on-exec, so the child keeps only the two ends duplicated onto its stdin
  // and stdout; dup2 clears the flag on those copies.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return absl::InternalError("pipe failed.");
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return absl::InternalError("pipe failed.");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  std::vector<std::string> args = {node, script, package_dir};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, node.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends here; otherwise the reader would never see end of file on
  // stdout after the child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return absl::InternalError(std::string("Failed to start the OTLP receiver: ") + strerror(rc));
  }
  std::unique_ptr<OtlpReceiver> receiver(new OtlpReceiver(pid, in_pipe[1], out_pipe[0]));
  // If no ready item arrives, returning destroys the receiver, and its destructor stops and reaps
  // the child.
  const bool ready = receiver->WaitFor([](const std::vector<nlohmann::json>& items) {
    for (const auto& item : items) {
      if (item.value("signal", "") == "ready") return true;
    }
    return false;
  });
  if (!ready) return absl::DeadlineExceededError("The OTLP receiver did not start.");
  receiver->port_ = receiver->Received("ready").front().at("port").get<int>();
  return receiver;
}

OtlpReceiver::OtlpReceiver(pid_t pid, int stdin_fd, int stdout_fd)
    : pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd) {
  reader_ = std::thread([this] { ReadLoop(); });
}

OtlpReceiver::~OtlpReceiver() {
  close(stdin_fd_);  // The receiver exits when its input closes.
  int status = 0;
  bool exited = false;
  // Up to 100 polls, 20 ms apart, give the child about two seconds to exit on its own before it is
  // killed.
  for (int i = 0; i < 100 && !exited; ++i) {
    exited = waitpid(pid_, &status, WNOHANG) == pid_;
    if (!exited) usleep(20000);
  }
  if (!exited) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // The join comes after the reap because the reader's loop ends only when stdout reaches end of
  // file, and the child's exit brings that about.
  reader_.join();
  close(stdout_fd_);
}

void OtlpReceiver::ReadLoop() {
  std::string pending;
  char buffer[65536];
  while (true) {
    const ssize_t n = read(stdout_fd_, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A partial line stays in pending across reads until its newline arrives; a line that is not
    // JSON is dropped.
    pending.append(buffer, static_cast<size_t>(n));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      nlohmann::json item = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (item.is_discarded()) continue;
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(item));
      changed_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  eof_ = true;
  changed_.notify_all();
}

bool OtlpReceiver::WaitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                           std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The wait also ends at end of file, so a dead receiver fails fast. The final done check makes
  // that case, like a timeout, return false.
  return changed_.wait_for(lock, timeout, [&] { return done(items_) || eof_; }) && done(items_);
}

std::vector<nlohmann::json> OtlpReceiver::Received(const std::string& signal) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& item : items_) {
    if (item.value("signal", "") == signal) out.push_back(item);
  }
  return out;
}

}  // namespace velkara::testing

#include "library/llm/cloud/transfer_loop.h"

#include <curl/curl.h>

#include <system_error>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "library/common/logging.h"

namespace velkara::library {
namespace {

// How long the loop may wait when nothing happens; every command also wakes the wait, so this only
// bounds a missed wake-up.
constexpr int kPollIntervalMs = 1000;

}  // namespace

TransferLoop& TransferLoop::Default() {
  // Destroyed at exit, which joins the thread; readers made after its first use are gone by then.
  static TransferLoop loop;
  return loop;
}

TransferLoop::TransferLoop(ThreadStarter starter) : starter_(std::move(starter)) {}

TransferLoop::~TransferLoop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    if (multi_ != nullptr) WakeLocked();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  multi_ = nullptr;
}

absl::StatusOr<TransferLoop::TransferId> TransferLoop::Add(void* easy, EndCallback on_end) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return absl::InternalError("The transfer loop has stopped.");
  if (multi_ == nullptr) {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return absl::InternalError("Failed to initialize CURL.");
  }
  if (!thread_.joinable()) {
    // A refused thread leaves the loop as it was: the next transfer tries again.
    try {
      std::function<void()> body = [this] { Run(); };
      thread_ = starter_ ? starter_(std::move(body)) : std::thread(std::move(body));
    } catch (const std::system_error& error) {
      return absl::InternalError(
          absl::StrCat("Failed to start the transfer thread: ", error.what()));
    }
  }
  const TransferId id = next_id_++;
  commands_.push_back(Command{Command::Kind::kAdd, id, easy, std::move(on_end)});
  ++active_count_;
  WakeLocked();
  return id;
}

void TransferLoop::Cancel(TransferId id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (multi_ == nullptr) return;
  commands_.push_back(Command{Command::Kind::kCancel, id, nullptr, nullptr});
  WakeLocked();
}

std::size_t TransferLoop::active_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_count_;
}

void TransferLoop::WakeLocked() { curl_multi_wakeup(static_cast<CURLM*>(multi_)); }

void TransferLoop::End(TransferId id, int code, bool finished) {
  auto it = active_.find(id);
  if (it == active_.end()) return;  // Ended already; a late cancel.
  Active transfer = std::move(it->second);
  active_.erase(it);
  ids_.erase(transfer.easy);
  CURLM* multi;
  {
    std::lock_guard<std::mutex> lock(mu_);
    multi = static_cast<CURLM*>(multi_);
  }
  curl_multi_remove_handle(multi, static_cast<CURL*>(transfer.easy));
  // Counted down before the owner learns the end, so that an owner that saw its end never sees
  // itself counted.
  {
    std::lock_guard<std::mutex> lock(mu_);
    --active_count_;
  }
  transfer.on_end(code, finished);
}

void TransferLoop::Run() {
  CURLM* multi;
  {
    std::lock_guard<std::mutex> lock(mu_);
    multi = static_cast<CURLM*>(multi_);
  }
  while (true) {
    std::deque<Command> commands;
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(mu_);
      commands.swap(commands_);
      stopping = stopping_;
    }
    // In order, so that a cancel right after its add finds the transfer.
    for (Command& command : commands) {
      if (command.kind == Command::Kind::kCancel) {
        End(command.id, CURLE_OK, /*finished=*/false);
        continue;
      }
      active_.emplace(command.id, Active{command.easy, std::move(command.on_end)});
      ids_.emplace(command.easy, command.id);
      if (CURLMcode code = curl_multi_add_handle(multi, static_cast<CURL*>(command.easy));
          code != CURLM_OK) {
        LOG(ERROR) << "TransferLoop: Failed to add a transfer: " << curl_multi_strerror(code);
        End(command.id, CURLE_FAILED_INIT, /*finished=*/true);
      }
    }
    if (stopping) break;

    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto id = ids_.find(message->easy_handle);
      if (id != ids_.end()) End(id->second, message->data.result, /*finished=*/true);
    }
    if (performed != CURLM_OK) {
      // The multi handle itself failed (out of memory): no transfer on it can go on.
      LOG(ERROR) << "TransferLoop: " << curl_multi_strerror(performed);
      std::vector<TransferId> ids;
      for (const auto& [id, transfer] : active_) ids.push_back(id);
      for (TransferId id : ids) End(id, CURLE_OUT_OF_MEMORY, /*finished=*/true);
    }
    curl_multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr);
  }
  std::vector<TransferId> ids;
  for (const auto& [id, transfer] : active_) ids.push_back(id);
  for (TransferId id : ids) End(id, CURLE_OK, /*finished=*/false);
}

}  // namespace velkara::library

#ifndef VELKARA_LIBRARY_LLM_CLOUD_TRANSFER_LOOP_H_
#define VELKARA_LIBRARY_LLM_CLOUD_TRANSFER_LOOP_H_

// One thread driving one libcurl multi handle, on which every HTTP transfer of the process runs, so
// that a thousand replies in flight cost one thread rather than a thousand. The thread starts with
// the first transfer and is joined when the loop is destroyed (the process's loop at exit).
//
// The owner of a transfer prepares a libcurl easy handle (URL, body, callbacks, limits), adds it,
// and learns its end through `on_end`, which runs on the loop thread exactly once for every
// transfer that was added: when libcurl finishes it, when its owner cancels it, or when the loop is
// destroyed. libcurl's callbacks of the handle (the write function among them) also run on the
// loop thread, so they must never block: a reply whose reader is slow queues its pieces in its own
// stream instead.
//
// Example:
//   absl::StatusOr<TransferLoop::TransferId> id = TransferLoop::Default().Add(
//       easy, [](int code, bool finished) { ... });
//   ...
//   TransferLoop::Default().Cancel(*id);  // `on_end` follows with `finished` false, unless it ran.
//
// Thread-safety: every method is thread-safe. `on_end` and the handle's callbacks run on the loop
// thread; none of them may call `Add` or `Cancel` while holding a lock that the caller of those
// methods holds.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"

namespace velkara::library {

class TransferLoop {
 public:
  using TransferId = std::uint64_t;
  // Called once on the loop thread when the transfer has left the multi handle, after which the
  // loop never touches the easy handle again. `code` is the transfer's CURLcode when `finished`;
  // `finished` is false for a transfer that was cancelled (or still ran when the loop ended).
  using EndCallback = std::function<void(int code, bool finished)>;
  // Starts the loop thread. Tests replace it to see how a failure to start a thread is handled.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  // The loop of the process, created on first use and destroyed at exit.
  static TransferLoop& Default();

  // A null `starter` starts a plain `std::thread`.
  explicit TransferLoop(ThreadStarter starter = nullptr);
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;
  // Ends every transfer still running (each `on_end` runs with `finished` false) and joins the
  // thread.
  ~TransferLoop();

  // Hands `easy` (a CURL*) to the loop and starts the thread if it is not running. Internal "Failed
  // to start the transfer thread: ..." when the system refuses the thread, Internal "Failed to
  // initialize CURL." when libcurl cannot make the multi handle; `on_end` is then never called.
  absl::StatusOr<TransferId> Add(void* easy, EndCallback on_end);

  // Ends the transfer at the loop's next turn if it has not ended yet; returns at once.
  void Cancel(TransferId id);

  // Transfers added and not yet ended; for tests.
  std::size_t active_count() const;

 private:
  struct Command {
    enum class Kind { kAdd, kCancel };
    Kind kind;
    TransferId id;
    void* easy = nullptr;
    EndCallback on_end;
  };
  struct Active {
    void* easy;
    EndCallback on_end;
  };

  void Run();
  // Ends transfer `id` on the loop thread, if it is still running.
  void End(TransferId id, int code, bool finished);
  // Wakes the loop thread's wait; requires `mu_`, so that the multi handle outlives the call.
  void WakeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const ThreadStarter starter_;
  mutable std::mutex mu_;
  // Created with the thread; the loop thread is the only one to drive it (`curl_multi_wakeup` is
  // the exception, which libcurl allows from any thread).
  void* multi_ ABSL_GUARDED_BY(mu_) = nullptr;
  std::thread thread_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::deque<Command> commands_ ABSL_GUARDED_BY(mu_);
  TransferId next_id_ ABSL_GUARDED_BY(mu_) = 1;
  std::size_t active_count_ ABSL_GUARDED_BY(mu_) = 0;
  // Transfers in the multi handle, and the transfer of each easy handle there; loop thread only.
  absl::flat_hash_map<TransferId, Active> active_;
  absl::flat_hash_map<void*, TransferId> ids_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_LLM_CLOUD_TRANSFER_LOOP_H_

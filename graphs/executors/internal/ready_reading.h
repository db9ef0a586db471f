#ifndef VELKARA_GRAPHS_EXECUTORS_INTERNAL_READY_READING_H_
#define VELKARA_GRAPHS_EXECUTORS_INTERNAL_READY_READING_H_

// How the executor reads a stream without holding a thread while the stream is silent: a
// `ReadyReading` waits for the stream's wake-up (see `InputStream::NotifyWhenReady`), and
// `ReadWhileReady` reads on a thread that may wait, as long as the stream keeps having something.
//
// A step of a reading runs on a thread of a `StreamThreadPool`, never on an executor worker: even a
// stream that has told it has something may wait in `HasNext` afterwards (one that transforms
// another answers for its source, then waits for the rest of it), and the pool makes room for other
// work while one of its threads waits in a stream, and lets that thread go on `Stop`.
//
// Example:
//   class Reading final : public ReadyReading {
//     void Wake(std::shared_ptr<ReadyReading> self) override { SubmitStep(std::move(self)); }
//   };
//   // In a step, on a thread of the pool:
//   const bool handed_on = ReadWhileReady(reading, *stream, job, /*blocking=*/false, keep_going,
//                                         on_item, hand_on);
//
// Thread-safety: a reading is armed by one thread at a time (the one that runs its step); its
// wake-up may run on any thread.

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "graphs/executors/internal/stream_thread_pool.h"
#include "library/core/stream.h"

namespace velkara::graphs::executor_internal {

class ReadyReading {
 public:
  enum class Armed {
    // The stream has something already: the arming thread reads on, and `Wake` does not run.
    kNow,
    // `Wake` runs once the stream has something.
    kLater,
    // The stream cannot tell: the reader must wait in `HasNext` on a thread that may wait.
    kCannotTell,
  };

  ReadyReading() = default;
  ReadyReading(const ReadyReading&) = delete;
  ReadyReading& operator=(const ReadyReading&) = delete;
  virtual ~ReadyReading() = default;

  // Asks `stream` to wake `self` when it has something. The wake-up holds `self` only, so `self`
  // must hold no share of the stream or of its owner. Whether the wake-up comes while the stream is
  // still being asked (on this thread, or on a writer's) or after, exactly one of this thread and
  // `Wake` goes on with the reading.
  template <typename T>
  static Armed Arm(const std::shared_ptr<ReadyReading>& self, InputStream<T>& stream) {
    self->state_.store(kArming, std::memory_order_relaxed);
    const bool told = stream.NotifyWhenReady([self] {
      int expected = kArming;
      if (self->state_.compare_exchange_strong(expected, kWokenWhileArming,
                                               std::memory_order_acq_rel)) {
        return;  // The arming thread reads on.
      }
      self->Wake(self);
    });
    if (!told) return Armed::kCannotTell;
    int expected = kArming;
    if (self->state_.compare_exchange_strong(expected, kArmed, std::memory_order_acq_rel)) {
      return Armed::kLater;
    }
    return Armed::kNow;
  }

 protected:
  // Goes on with the reading once the stream has something, on the thread that made it so: it
  // should only hand the reading to a thread.
  virtual void Wake(std::shared_ptr<ReadyReading> self) = 0;

 private:
  static constexpr int kArming = 0;
  static constexpr int kWokenWhileArming = 1;
  static constexpr int kArmed = 2;

  std::atomic<int> state_{kArmed};
};

// Starts reading `stream` from a thread that must not read it (a host's, or one finishing an
// execution): arms it, and hands a first step to `submit(blocking)` when the stream has something
// already (`blocking` false) or cannot tell (`blocking` true); otherwise the wake-up will.
template <typename T, typename Submit>
void StartReading(const std::shared_ptr<ReadyReading>& reading, InputStream<T>& stream,
                  Submit&& submit) {
  switch (ReadyReading::Arm(reading, stream)) {
    case ReadyReading::Armed::kLater:
      return;
    case ReadyReading::Armed::kNow:
      submit(/*blocking=*/false);
      return;
    case ReadyReading::Armed::kCannotTell:
      submit(/*blocking=*/true);
      return;
  }
}

// Most items one step reads before it makes way for the steps of other readings: a burst on one
// stream then holds no thread of the pool for long.
inline constexpr int kItemsPerReadStep = 64;

// Reads `stream` on `job`'s thread while `keep_going()` holds and the stream keeps telling it has
// something, handing each item (or failed read, a thrown exception among them) to `on_item`, which
// returns false to end the reading. `blocking` is set on a thread that may wait in a stream that
// cannot tell (a host's): there the reading goes on in `HasNext` when the stream cannot tell.
// Otherwise `hand_on(true)` hands it to such a thread, and after `kItemsPerReadStep` items
// `hand_on(false)` queues its next step behind the other readings' steps. Returns true when the
// reading goes on elsewhere (`Wake`, or a step that `hand_on` queued); false when it ended here.
template <typename T, typename KeepGoing, typename OnItem, typename HandOn>
bool ReadWhileReady(const std::shared_ptr<ReadyReading>& reading, InputStream<T>& stream,
                    StreamThreadPool::Job& job, bool blocking, KeepGoing&& keep_going,
                    OnItem&& on_item, HandOn&& hand_on) {
  for (int read = 0; keep_going(); ++read) {
    if (!blocking && read == kItemsPerReadStep) {
      hand_on(false);
      return true;
    }
    bool ended = false;
    absl::StatusOr<T> item;
    job.SetBlocked(true);
    // A host stream that throws ends the reading like a failing read, rather than the process.
    try {
      ended = !stream.HasNext();
      if (!ended) item = stream.Read();
    } catch (const std::exception& e) {
      item = absl::InternalError(absl::StrCat("Error reading the input stream: ", e.what()));
    } catch (...) {
      item = absl::InternalError("Error reading the input stream: unknown exception");
    }
    job.SetBlocked(false);
    if (ended || !on_item(std::move(item))) return false;
    switch (ReadyReading::Arm(reading, stream)) {
      case ReadyReading::Armed::kNow:
        break;
      case ReadyReading::Armed::kLater:
        return true;
      case ReadyReading::Armed::kCannotTell:
        if (blocking) break;
        hand_on(true);
        return true;
    }
  }
  return false;
}

}  // namespace velkara::graphs::executor_internal

#endif  // VELKARA_GRAPHS_EXECUTORS_INTERNAL_READY_READING_H_

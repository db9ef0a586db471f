#include "graphs/executors/internal/ready_reading.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "gtest/gtest.h"
#include "library/common/sanitizers.h"

namespace velkara::graphs::executor_internal {
namespace {

// Counts its wake-ups.
class CountingReading final : public ReadyReading {
 public:
  std::atomic<int> wakes{0};

 private:
  void Wake(std::shared_ptr<ReadyReading>) override { wakes.fetch_add(1); }
};

// A stream whose wake-up runs, as the round says, on the asking thread before the answer, on a
// writer thread racing with the answer, or never (a stream that cannot tell).
class RacingStream : public InputStream<int> {
 public:
  enum class Mode { kAtOnce, kOnTheWriter, kCannotTell };

  RacingStream() : writer_([this] { Write(); }) {}
  ~RacingStream() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    writer_.join();
  }

  void set_mode(Mode mode) { mode_ = mode; }

  // Waits until the writer has run every wake-up it was handed.
  void WaitForWriter() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !pending_.has_value(); });
  }

  bool HasNext() override { return false; }
  absl::StatusOr<int> Read() override { return absl::InternalError("Stream is empty."); }
  bool NotifyWhenReady(std::function<void()> ready) override {
    switch (mode_) {
      case Mode::kAtOnce:
        ready();
        return true;
      case Mode::kOnTheWriter: {
        {
          std::lock_guard<std::mutex> lock(mu_);
          pending_ = std::move(ready);
        }
        cv_.notify_all();
        return true;
      }
      case Mode::kCannotTell:
        return false;
    }
    return false;
  }

 private:
  void Write() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return done_ || pending_.has_value(); });
      if (!pending_.has_value()) return;
      std::function<void()> ready = std::move(*pending_);
      lock.unlock();
      ready();
      ready = nullptr;
      lock.lock();
      pending_.reset();
      cv_.notify_all();
    }
  }

  Mode mode_ = Mode::kAtOnce;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::function<void()>> pending_;
  bool done_ = false;
  std::thread writer_;
};

// Whenever the wake-up comes, exactly one of the arming thread and `Wake` goes on with the reading:
// the arming thread when the wake-up came before its answer, `Wake` when it came after, neither
// when the stream cannot tell.
TEST(ReadyReadingTest, ExactlyOneGoesOnWhereverTheWakeUpRaces) {
  constexpr int kRounds = SanitizerScaledRounds(20000);
  auto reading = std::make_shared<CountingReading>();
  RacingStream stream;
  int now = 0, later = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto mode = round % 8 == 0   ? RacingStream::Mode::kAtOnce
                      : round % 8 == 1 ? RacingStream::Mode::kCannotTell
                                       : RacingStream::Mode::kOnTheWriter;
    stream.set_mode(mode);
    const int wakes_before = reading->wakes.load();
    const ReadyReading::Armed armed = ReadyReading::Arm<int>(reading, stream);
    stream.WaitForWriter();
    const int woken = reading->wakes.load() - wakes_before;
    switch (armed) {
      case ReadyReading::Armed::kNow:
        ++now;
        ASSERT_NE(mode, RacingStream::Mode::kCannotTell);
        ASSERT_EQ(woken, 0) << "round " << round << ": both went on";
        break;
      case ReadyReading::Armed::kLater:
        ++later;
        ASSERT_EQ(mode, RacingStream::Mode::kOnTheWriter);
        ASSERT_EQ(woken, 1) << "round " << round << ": neither went on";
        break;
      case ReadyReading::Armed::kCannotTell:
        ASSERT_EQ(mode, RacingStream::Mode::kCannotTell);
        ASSERT_EQ(woken, 0);
        break;
    }
  }
  EXPECT_GE(now, kRounds / 8);  // At least every round whose wake-up came at once.
  EXPECT_GT(now + later, 0);
}

}  // namespace
}  // namespace velkara::graphs::executor_internal

#include "library/core/reusable_stream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/core/blocking_stream.h"
#include "tests/support/vector_stream.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using velkara::testing::Drain;
using velkara::testing::VectorStream;

TEST(ReusableStreamTest, SiblingsReplayEveryResultAndReadTheSourceOnce) {
  auto source = std::make_shared<VectorStream<std::string>>(
      std::vector<absl::StatusOr<std::string>>{"a", absl::InternalError("boom"), "c"});
  ReusableStream<std::string> first(source);
  std::unique_ptr<ReusableStream<std::string>> early = first.NewSibling();

  EXPECT_THAT(Drain(first), ElementsAre("a", "error:boom", "c"));
  std::unique_ptr<ReusableStream<std::string>> late = first.NewSibling();
  EXPECT_THAT(Drain(*early), ElementsAre("a", "error:boom", "c"));
  EXPECT_THAT(Drain(*late), ElementsAre("a", "error:boom", "c"));
  EXPECT_EQ(source->reads(), 3);
}

// A reader that reads past the end must not add the source's end answer to the record: the other
// readers would receive it as one more result.
TEST(ReusableStreamTest, ReadPastTheEndIsNotRecorded) {
  auto source =
      std::make_shared<VectorStream<std::string>>(std::vector<absl::StatusOr<std::string>>{"a"});
  ReusableStream<std::string> first(source);
  std::unique_ptr<ReusableStream<std::string>> second = first.NewSibling();

  EXPECT_THAT(Drain(first), ElementsAre("a"));
  absl::StatusOr<std::string> past = first.Read();
  EXPECT_EQ(past.status().code(), absl::StatusCode::kOutOfRange);
  EXPECT_THAT(Drain(*second), ElementsAre("a"));
  EXPECT_FALSE(second->HasNext());
}

// A Read with nothing recorded ahead goes to the source without asking HasNext first.
TEST(ReusableStreamTest, ReadWithoutHasNextTakesFromTheSource) {
  auto source = std::make_shared<VectorStream<std::string>>(
      std::vector<absl::StatusOr<std::string>>{"a", "b"});
  ReusableStream<std::string> reader(source);
  EXPECT_EQ(*reader.Read(), "a");
  EXPECT_EQ(*reader.Read(), "b");
  EXPECT_EQ(reader.NewSibling()->Read().value(), "a");
}

// A source fed by a producer thread while two readers on other threads read it at their own pace.
class QueueStream : public InputStream<int> {
 public:
  void Write(int v) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(v);
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool HasNext() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    return !items_.empty();
  }
  absl::StatusOr<int> Read() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return absl::OutOfRangeError("closed");
    int v = items_.front();
    items_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> items_;
  bool closed_ = false;
};

TEST(ReusableStreamTest, ConcurrentReadersEachSeeEveryItemInOrder) {
  constexpr int kItems = 2000;
  auto source = std::make_shared<QueueStream>();
  ReusableStream<int> root(source);
  std::vector<std::unique_ptr<ReusableStream<int>>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(root.NewSibling());
  std::vector<std::vector<int>> seen(readers.size());
  std::vector<std::thread> threads;
  for (std::size_t r = 0; r < readers.size(); ++r) {
    threads.emplace_back([&, r] {
      while (readers[r]->HasNext()) seen[r].push_back(*readers[r]->Read());
    });
  }
  for (int i = 0; i < kItems; ++i) source->Write(i);
  source->Close();
  for (auto& t : threads) t.join();
  std::vector<int> expected(kItems);
  for (int i = 0; i < kItems; ++i) expected[i] = i;
  for (const auto& s : seen) EXPECT_EQ(s, expected);
}

// A reader that has caught up and waits for the producer must not hold back a slower reader from
// what is already recorded: the host would otherwise see every token one token late.
TEST(ReusableStreamTest, WaitingReaderDoesNotBlockReplay) {
  auto source = std::make_shared<QueueStream>();
  ReusableStream<int> fast(source);
  std::unique_ptr<ReusableStream<int>> slow = fast.NewSibling();
  source->Write(1);
  ASSERT_EQ(*fast.Read(), 1);
  std::thread waiter([&] {
    // Blocks in the source until the next write.
    EXPECT_TRUE(fast.HasNext());
    EXPECT_EQ(*fast.Read(), 2);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(slow->HasNext());
  EXPECT_EQ(*slow->Read(), 1);
  source->Write(2);
  waiter.join();
  source->Close();
  EXPECT_EQ(*slow->Read(), 2);
  EXPECT_FALSE(slow->HasNext());
  EXPECT_FALSE(fast.HasNext());
}

// A source that throws must not leave the family waiting for a pull that never ends: the exception
// reaches the reader that called into the source, and the next reader asks the source again.
TEST(ReusableStreamTest, ThrowingSourceReleasesTheFamily) {
  class ThrowsOnce : public InputStream<int> {
   public:
    bool HasNext() override {
      if (!thrown_.exchange(true)) throw std::runtime_error("source failed");
      return true;
    }
    absl::StatusOr<int> Read() override { return 7; }

   private:
    std::atomic<bool> thrown_{false};
  };
  ReusableStream<int> first(std::make_shared<ThrowsOnce>());
  std::unique_ptr<ReusableStream<int>> second = first.NewSibling();
  EXPECT_THROW(first.HasNext(), std::runtime_error);
  EXPECT_TRUE(second->HasNext());
  EXPECT_EQ(*second->Read(), 7);
  EXPECT_EQ(*first.Read(), 7);
}

// A stream of the host's kind: it cannot wake its reader.
class Blind : public InputStream<std::string> {
 public:
  explicit Blind(std::shared_ptr<BlockingStream<std::string>> source)
      : source_(std::move(source)) {}
  bool HasNext() override {
    entered_ = true;
    return source_->HasNext();
  }
  absl::StatusOr<std::string> Read() override { return source_->Read(); }
  bool entered() const { return entered_; }

 private:
  const std::shared_ptr<BlockingStream<std::string>> source_;
  std::atomic<bool> entered_{false};
};

// Every reader of a family that asks to be woken is woken once it has something: a result at its
// position (whoever pulled it), or the end; never before. A source that cannot tell says so.
TEST(ReusableStreamTest, WakesEachWaitingReaderWhenItHasSomething) {
  auto source = std::make_shared<BlockingStream<std::string>>();
  auto first = std::make_shared<ReusableStream<std::string>>(source);
  std::shared_ptr<ReusableStream<std::string>> second = first->NewSibling();
  int first_woken = 0, second_woken = 0;
  ASSERT_TRUE(first->NotifyWhenReady([&] { ++first_woken; }));
  ASSERT_TRUE(second->NotifyWhenReady([&] { ++second_woken; }));
  EXPECT_EQ(first_woken + second_woken, 0);
  source->Write("a");
  EXPECT_EQ(first_woken, 1);
  EXPECT_EQ(second_woken, 1);
  // The first reader pulls "a"; the second, asking again, has it recorded and is woken at once.
  ASSERT_TRUE(first->HasNext());
  EXPECT_EQ(*first->Read(), "a");
  ASSERT_TRUE(second->NotifyWhenReady([&] { ++second_woken; }));
  EXPECT_EQ(second_woken, 2);
  EXPECT_EQ(*second->Read(), "a");
  // Both wait again; the end wakes them.
  ASSERT_TRUE(first->NotifyWhenReady([&] { ++first_woken; }));
  ASSERT_TRUE(second->NotifyWhenReady([&] { ++second_woken; }));
  source->Close();
  EXPECT_EQ(first_woken, 2);
  EXPECT_EQ(second_woken, 3);
  EXPECT_FALSE(first->HasNext());
  EXPECT_FALSE(second->HasNext());

  auto blind = std::make_shared<ReusableStream<std::string>>(
      std::make_shared<Blind>(std::make_shared<BlockingStream<std::string>>()));
  EXPECT_FALSE(blind->NotifyWhenReady([] { FAIL() << "A blind source woke a reader."; }));
}

// A reader waiting without a thread while a sibling is inside a source that cannot tell is woken
// when that pull ends.
TEST(ReusableStreamTest, PullOfASiblingWakesTheWaitingReaders) {
  auto queue = std::make_shared<BlockingStream<std::string>>();
  auto blind = std::make_shared<Blind>(queue);
  auto first = std::make_shared<ReusableStream<std::string>>(blind);
  std::shared_ptr<ReusableStream<std::string>> second = first->NewSibling();
  std::thread puller([&] { EXPECT_TRUE(first->HasNext()); });
  while (!blind->entered()) std::this_thread::yield();
  std::atomic<int> woken{0};
  EXPECT_TRUE(second->NotifyWhenReady([&] { woken.fetch_add(1); }));
  EXPECT_EQ(woken.load(), 0);
  queue->Write("a");
  puller.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(*second->Read(), "a");
}

TEST(ReusableStreamDeathTest, NullSourceStops) {
  EXPECT_DEATH(ReusableStream<int>(std::shared_ptr<InputStream<int>>()), "source");
}

}  // namespace
}  // namespace velkara::library

#include "graphs/executors/internal/result_stream.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "graphs/executors/executor_for_testing.h"
#include "gtest/gtest.h"
#include "library/core/ready_callbacks.h"

namespace velkara::graphs::executor_internal {
namespace {

using ::testing::ElementsAreArray;
using Item = ResultStreamQueue::Item;

std::vector<Item> Texts(int first, int count) {
  std::vector<Item> items;
  for (int i = first; i < first + count; ++i) items.push_back(testing::MakeText(std::to_string(i)));
  return items;
}

std::vector<std::string> Names(int first, int count) {
  std::vector<std::string> names;
  for (int i = first; i < first + count; ++i) names.push_back(std::to_string(i));
  return names;
}

// Reads one item, which must be there.
std::string ReadText(ResultStreamQueue& stream) {
  EXPECT_TRUE(stream.HasNext());
  absl::StatusOr<Item> item = stream.Read();
  EXPECT_TRUE(item.ok()) << item.status();
  return item.ok() ? (*item)->ToString() : "";
}

void ExpectEnded(ResultStreamQueue& stream) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(stream.HasNext());
    absl::StatusOr<Item> end = stream.Read();
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.status(), absl::InternalError("Stream is empty."));
  }
}

TEST(ResultStreamQueueTest, ReadsInOrderAcrossBatchesThenEnds) {
  // Batches of three read two at a time: the reader stays behind, so read items are dropped from
  // the front while unread ones keep their order.
  ResultStreamQueue stream;
  std::vector<std::string> read;
  for (int batch = 0; batch < 40; ++batch) {
    std::vector<Item> items = Texts(3 * batch, 3);
    ASSERT_TRUE(stream.Append(absl::MakeSpan(items), /*close=*/false));
    read.push_back(ReadText(stream));
    read.push_back(ReadText(stream));
  }
  std::vector<Item> none;
  ASSERT_TRUE(stream.Append(absl::MakeSpan(none), /*close=*/true));
  while (stream.HasNext()) read.push_back(ReadText(stream));
  EXPECT_THAT(read, ElementsAreArray(Names(0, 120)));
  ExpectEnded(stream);
}

TEST(ResultStreamQueueTest, ClosingWithTheLastItemsDeliversThemAndRefusesLaterOnes) {
  ResultStreamQueue stream;
  std::vector<Item> last = Texts(0, 2);
  ASSERT_TRUE(stream.Append(absl::MakeSpan(last), /*close=*/true));
  std::vector<Item> late = Texts(2, 1);
  EXPECT_FALSE(stream.Append(absl::MakeSpan(late), /*close=*/false));
  EXPECT_NE(late[0], nullptr);  // Refused, so not taken.
  stream.Close();               // A second close does nothing.
  EXPECT_EQ(ReadText(stream), "0");
  EXPECT_EQ(ReadText(stream), "1");
  ExpectEnded(stream);
}

TEST(ResultStreamQueueTest, WaitingReaderIsWokenByItemsAndByTheEnd) {
  ResultStreamQueue stream;
  std::vector<std::string> read;  // The reader's until it is joined.
  std::atomic<int> taken{0};
  std::thread reader([&] {
    while (stream.HasNext()) {
      read.push_back(stream.Read().value()->ToString());
      taken.fetch_add(1);
    }
  });
  // The writer goes on only once the reader has taken the previous item, so the reader finds the
  // stream empty and waits before each append, and before the close.
  for (int i = 0; i < 20; ++i) {
    std::vector<Item> item = Texts(i, 1);
    ASSERT_TRUE(stream.Append(absl::MakeSpan(item), /*close=*/false));
    while (taken.load() != i + 1) std::this_thread::yield();
  }
  stream.Close();
  reader.join();
  EXPECT_THAT(read, ElementsAreArray(Names(0, 20)));
}

// Readers woken by an item that another reader takes wait again, and are still woken by what comes
// later: an append never leaves a waiting reader asleep, however the wake-ups before it went.
TEST(ResultStreamQueueTest, ReadersThatFindNothingAfterAWakeUpAreWokenAgain) {
  constexpr int kReaders = 3;
  constexpr int kItems = 30;
  ResultStreamQueue stream;
  std::atomic<int> taken{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (stream.HasNext()) {
        // Another reader may have taken the item since `HasNext`; the end answers then.
        if (stream.Read().ok()) taken.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < kItems; ++i) {
    std::vector<Item> item = Texts(i, 1);
    ASSERT_TRUE(stream.Append(absl::MakeSpan(item), /*close=*/false));
    while (taken.load() != i + 1) std::this_thread::yield();
  }
  stream.Close();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(taken.load(), kItems);
}

// A reader that asks to be woken is called once something is appended or the stream ends, outside
// the stream's lock (the callback reads the stream), and not for an empty append.
TEST(ResultStreamQueueTest, WakesAWaitingReaderWhenSomethingIsThere) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close);
    auto stream = std::make_shared<ResultStreamQueue>();
    int woken = 0;
    bool had_next = false;
    ASSERT_TRUE(stream->NotifyWhenReady([&] {
      ++woken;
      had_next = stream->HasNext();
    }));
    stream->Append({}, /*close=*/false);
    EXPECT_EQ(woken, 0);
    std::vector<std::shared_ptr<BaseData>> items = {std::make_shared<Text>("a")};
    if (close) {
      stream->Close();
    } else {
      stream->Append(absl::MakeSpan(items), /*close=*/false);
    }
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(had_next, !close);
  }
}

// A caller that holds a lock of its own gathers the wake-ups of several appends in one batch and
// runs them once it lets go: an append adds to the batch, never running what it holds already.
TEST(ResultStreamQueueTest, AppendsAddWakeUpsToTheCallersBatchWithoutRunningThem) {
  auto first = std::make_shared<ResultStreamQueue>();
  auto second = std::make_shared<ResultStreamQueue>();
  int woken = 0;
  ASSERT_TRUE(first->NotifyWhenReady([&] { ++woken; }));
  ASSERT_TRUE(second->NotifyWhenReady([&] { ++woken; }));
  {
    std::optional<library::ReadyCallbacks::Batch> ready;
    std::vector<Item> items = Texts(0, 1);
    ASSERT_TRUE(first->Append(absl::MakeSpan(items), /*close=*/false, ready));
    items = Texts(1, 1);
    ASSERT_TRUE(second->Append(absl::MakeSpan(items), /*close=*/false, ready));
    EXPECT_EQ(woken, 0) << "a wake-up ran inside a later append";
  }
  EXPECT_EQ(woken, 2);
}

TEST(ResultStreamQueueTest, MadeStreamsStartEmptyAndNeverShareLiveMemory) {
  // Streams are made while others are held and freed, every other one on a thread of its own: each
  // new stream starts empty and open, and the held ones keep their own items.
  std::vector<std::shared_ptr<ResultStreamQueue>> held;
  for (int round = 0; round < 8; ++round) {
    std::shared_ptr<ResultStreamQueue> made = MakeResultStream();
    for (const auto& other : held) ASSERT_NE(made.get(), other.get());
    std::vector<Item> items = Texts(round, 1);
    ASSERT_TRUE(made->Append(absl::MakeSpan(items), /*close=*/true));
    EXPECT_EQ(ReadText(*made), std::to_string(round));
    ExpectEnded(*made);
    items = Texts(round, 1);
    held.push_back(MakeResultStream());
    ASSERT_TRUE(held.back()->Append(absl::MakeSpan(items), /*close=*/true));
    if (round % 2 == 0) {
      std::thread([freed = std::move(made)]() mutable { freed.reset(); }).join();
    }
  }
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(ReadText(*held[i]), std::to_string(i));
    ExpectEnded(*held[i]);
  }
}

}  // namespace
}  // namespace velkara::graphs::executor_internal

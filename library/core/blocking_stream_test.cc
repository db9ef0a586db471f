/*
 * Tests of `BlockingStream`: what each way of closing leaves for readers, and what reads and
 * writes answer after the end. They also cover reads that wait for a writer or a close, move-only
 * items, writes racing a close, items shared among concurrent readers, and the ready callback.
 * Threaded tests hold the stream through a `shared_ptr` captured by every thread. Single-threaded
 * tests use a local stream.
 */
#include "library/core/blocking_stream.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/stream_drain.h"

namespace velkara::library {
namespace {

using velkara::testing::Drain;

// Each case writes its items, closes once or more, then drains. `expected` lists what the drain
// yields and `end` is the status every later `Read` gives.
TEST(BlockingStreamTest, EndsAsClosed) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<absl::Status> closes;
    std::vector<std::string> expected;
    absl::Status end;
  };
  const absl::Status internal = absl::InternalError("broken");
  const absl::Status empty = absl::InternalError("Stream is empty.");
  const Case kCases[] = {
      {"normal close keeps order", {"a", "b", "c"}, {absl::OkStatus()}, {"a", "b", "c"}, empty},
      {"error hides queued items", {"a", "b"}, {internal}, {"error:broken"}, internal},
      {"error on empty stream", {}, {internal}, {"error:broken"}, internal},
      {"second close is dropped", {"a"}, {absl::OkStatus(), internal}, {"a"}, empty},
      {"first error wins",
       {},
       {internal, absl::CancelledError("late")},
       {"error:broken"},
       internal},
      {"empty normal close", {}, {absl::OkStatus()}, {}, empty},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BlockingStream<std::string> stream;
    // The loop copies each item so it can be moved into `Write`, which takes only an rvalue.
    for (std::string item : c.writes) EXPECT_TRUE(stream.Write(std::move(item)));
    for (const absl::Status& status : c.closes) stream.Close(status);
    EXPECT_EQ(Drain(stream), c.expected);
    // After the end both sides answer at once, every time.
    EXPECT_FALSE(stream.HasNext());
    // Read twice: both go through the `finished_` path set by the drain's last read, so the answer
    // must not change.
    EXPECT_EQ(stream.Read().status(), c.end);
    EXPECT_EQ(stream.Read().status(), c.end);
    // `Write` checks `closed_` under the lock and refuses the item.
    EXPECT_FALSE(stream.Write("late"));
  }
}

TEST(BlockingStreamTest, CloseWithoutStatusIsNormalEnd) {
  BlockingStream<std::string> stream;
  stream.Close();
  // `closed_` is already set, so this status is dropped and the end stays the normal "Stream is
  // empty.".
  stream.Close(absl::InternalError("ignored"));
  EXPECT_FALSE(stream.HasNext());
  EXPECT_EQ(stream.Read().status(), absl::InternalError("Stream is empty."));
}

TEST(BlockingStreamTest, MetadataIsNull) {
  BlockingStream<int> stream;
  EXPECT_TRUE(stream.GetMetadata().is_null());
}

TEST(BlockingStreamTest, ReadWaitsForWriter) {
  auto stream = std::make_shared<BlockingStream<std::string>>();
  std::thread writer([stream] { stream->Write("late"); });
  // This may run before or after the writer; if before, it waits on the condition variable until
  // `Write` notifies it.
  absl::StatusOr<std::string> item = stream->Read();
  writer.join();
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(*item, "late");
}

TEST(BlockingStreamTest, HasNextWaitsForClose) {
  auto stream = std::make_shared<BlockingStream<std::string>>();
  std::thread closer([stream] { stream->Close(); });
  // Returns false only once the close lands: an open empty stream keeps `HasNext` waiting.
  EXPECT_FALSE(stream->HasNext());
  closer.join();
}

TEST(BlockingStreamTest, MovesItemsWithoutCopying) {
  BlockingStream<std::unique_ptr<int>> stream;
  // With `std::unique_ptr` this compiles only because `Write` and `Read` move the item.
  EXPECT_TRUE(stream.Write(std::make_unique<int>(7)));
  absl::StatusOr<std::unique_ptr<int>> item = stream.Read();
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(**item, 7);
}

// Every write that returns true is read exactly once, even when writes race with the close: an
// accepted item is never lost behind the end of the stream.
TEST(BlockingStreamTest, AcceptedWritesRacingCloseAreDelivered) {
  // Repeated so that the close lands at different points among the 400 writes.
  for (int round = 0; round < 50; ++round) {
    auto stream = std::make_shared<BlockingStream<int>>();
    std::atomic<int> accepted{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([stream, &accepted, w] {
        for (int i = 0; i < 100; ++i) {
          if (stream->Write(w * 1000 + i)) accepted.fetch_add(1);
        }
      });
    }
    std::thread closer([stream] { stream->Close(); });
    int read = 0;
    while (stream->HasNext()) {
      // The close is normal, so `Read` fails only at the end, which `HasNext` already rules out
      // here.
      if (stream->Read().ok()) ++read;
    }
    for (auto& writer : writers) writer.join();
    closer.join();
    // `Write` decides under the lock, so each accepted item is queued before the close and read
    // before the end.
    EXPECT_EQ(read, accepted.load());
  }
}

TEST(BlockingStreamTest, ConcurrentReadersShareItemsExactlyOnce) {
  auto stream = std::make_shared<BlockingStream<int>>();
  constexpr int kItems = 2000;
  std::vector<std::vector<int>> seen(3);
  std::vector<std::thread> readers;
  for (auto& out : seen) {
    readers.emplace_back([stream, &out] {
      while (true) {
        absl::StatusOr<int> item = stream->Read();
        // The first failing read sets `finished_`, and the other readers then fail at once, so all
        // three threads end.
        if (!item.ok()) return;
        out.push_back(*item);
      }
    });
  }
  for (int i = 0; i < kItems; ++i) stream->Write(int{i});
  stream->Close();
  for (auto& reader : readers) reader.join();
  std::vector<int> all;
  for (const auto& out : seen) {
    // Each reader sees its items in write order.
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    all.insert(all.end(), out.begin(), out.end());
  }
  // Sorted, the items must be exactly 0 to 1999, each seen once.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(all[i], i);
}

// A reader that asks to be woken is called once, when an item or the end is there (at once when it
// already is), outside the stream's lock: the callback itself reads the stream, which would
// deadlock under the lock.
TEST(BlockingStreamTest, WakesAWaitingReaderOnceWhenSomethingIsThere) {
  struct Case {
    const char* name;
    bool write_first;
    std::function<void(BlockingStream<std::string>&)> then;
    std::string expected;
  };
  const Case kCases[] = {
      {"item already there", true, [](BlockingStream<std::string>&) {}, "a"},
      {"item written later", false, [](auto& s) { s.Write("b"); }, "b"},
      {"closed later", false, [](auto& s) { s.Close(); }, "end"},
      {"failed later", false, [](auto& s) { s.Close(absl::InternalError("x")); }, "error:x"},
      {"later writes wake no more", false,
       [](auto& s) {
         s.Write("c");
         // The first `Write` moved the callback out of `waiting_`, so these run nothing and `seen`
         // stays at "c".
         s.Write("d");
         s.Close();
       },
       "c"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<BlockingStream<std::string>>();
    if (c.write_first) stream->Write("a");
    std::vector<std::string> seen;
    // The callback reads the stream, which takes the mutex; this works only because callbacks run
    // after the lock is released.
    ASSERT_TRUE(stream->NotifyWhenReady([&] {
      if (!stream->HasNext()) {
        seen.push_back("end");
        return;
      }
      absl::StatusOr<std::string> item = stream->Read();
      seen.push_back(item.ok() ? *item : "error:" + std::string(item.status().message()));
    }));
    // With an item queued, `NotifyWhenReady` runs the callback before returning. Otherwise the
    // callback waits in `waiting_`.
    EXPECT_EQ(seen.empty(), !c.write_first);
    c.then(*stream);
    EXPECT_THAT(seen, ::testing::ElementsAre(c.expected));
  }
}

}  // namespace
}  // namespace velkara::library

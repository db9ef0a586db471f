#include "graphs/schema/data_stream.h"

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/core/blocking_stream.h"
#include "tests/support/vector_stream.h"

namespace velkara::graphs {
namespace {

using ::testing::ElementsAre;
using velkara::testing::Drain;
using velkara::testing::VectorStream;

std::shared_ptr<VectorStream<std::string>> ThreeItems() {
  return std::make_shared<VectorStream<std::string>>(
      std::vector<absl::StatusOr<std::string>>{"a", "b", "c"}, nlohmann::json{{"tokens", 3}});
}

std::vector<std::string> DrainData(const std::shared_ptr<BaseData>& data) {
  auto* stream = dynamic_cast<DataStream<std::string>*>(data.get());
  EXPECT_NE(stream, nullptr);
  return Drain(*stream->stream());
}

TEST(DataStreamTest, ClonesBeforeAndAfterReadingYieldEveryItem) {
  auto source = ThreeItems();
  DataStream<std::string> data(source);
  std::shared_ptr<BaseData> early = data.Clone();
  EXPECT_THAT(Drain(*data.stream()), ElementsAre("a", "b", "c"));
  EXPECT_FALSE(data.stream()->HasNext());
  std::shared_ptr<BaseData> late = data.Clone();
  std::shared_ptr<BaseData> clone_of_clone = dynamic_cast<CloneableBaseData&>(*late).Clone();
  EXPECT_THAT(DrainData(early), ElementsAre("a", "b", "c"));
  EXPECT_THAT(DrainData(late), ElementsAre("a", "b", "c"));
  EXPECT_THAT(DrainData(clone_of_clone), ElementsAre("a", "b", "c"));
  EXPECT_EQ(source->reads(), 3);
}

// However many consumers read a stream, and however their clones were made, each item is kept once.
TEST(DataStreamTest, ClonesReadOneRecord) {
  auto value = std::make_shared<Text>("x");
  auto source = std::make_shared<VectorStream<std::shared_ptr<BaseData>>>(
      std::vector<absl::StatusOr<std::shared_ptr<BaseData>>>{value});
  DataStream<std::shared_ptr<BaseData>> data(source);
  auto clone = std::static_pointer_cast<DataStream<std::shared_ptr<BaseData>>>(data.Clone());
  auto clone_of_clone =
      std::static_pointer_cast<DataStream<std::shared_ptr<BaseData>>>(clone->Clone());
  for (auto* stream : {clone_of_clone.get(), clone.get(), &data}) {
    EXPECT_EQ(stream->stream()->Read()->get(), value.get());
  }
  // The test's reference, the source's and the one record's.
  EXPECT_EQ(value.use_count(), 3);
  EXPECT_EQ(source->reads(), 1);
}

TEST(DataStreamTest, ErrorIsReplayedAtItsPosition) {
  auto source = std::make_shared<VectorStream<std::string>>(
      std::vector<absl::StatusOr<std::string>>{"a", absl::InternalError("boom")});
  DataStream<std::string> data(source);
  std::shared_ptr<BaseData> clone = data.Clone();
  EXPECT_THAT(Drain(*data.stream()), ElementsAre("a", "error:boom"));
  EXPECT_THAT(DrainData(clone), ElementsAre("a", "error:boom"));
}

TEST(DataStreamTest, StreamReturnsOneSharedReader) {
  DataStream<std::string> data(ThreeItems());
  std::shared_ptr<InputStream<std::string>> first = data.stream();
  std::shared_ptr<InputStream<std::string>> second = data.stream();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(*first->Read(), "a");
  EXPECT_EQ(*first->Read(), "b");
  EXPECT_EQ(*second->Read(), "c");
}

TEST(DataStreamTest, TextAndMetadataAreEmpty) {
  DataStream<std::string> data(ThreeItems());
  EXPECT_EQ(data.ToString(), "");
  EXPECT_TRUE(data.stream()->GetMetadata().is_null());
}

TEST(DataStreamTest, DataValuesAndSpeechAreShared) {
  auto value = std::make_shared<Text>("x");
  DataStream<std::shared_ptr<BaseData>> values(
      std::make_shared<VectorStream<std::shared_ptr<BaseData>>>(
          std::vector<absl::StatusOr<std::shared_ptr<BaseData>>>{value}));
  auto clone = std::static_pointer_cast<DataStream<std::shared_ptr<BaseData>>>(values.Clone());
  EXPECT_EQ(values.stream()->Read()->get(), value.get());
  EXPECT_EQ(clone->stream()->Read()->get(), value.get());

  auto audio = std::make_shared<Audio>(std::vector<float>{0.1f}, 16000);
  DataStream<TTSOutput> speech(std::make_shared<VectorStream<TTSOutput>>(
      std::vector<absl::StatusOr<TTSOutput>>{TTSOutput{"hi", audio, {"h"}, {0.0f}}}));
  auto speech_clone = std::static_pointer_cast<DataStream<TTSOutput>>(speech.Clone());
  EXPECT_EQ(speech.stream()->Read()->audio.get(), audio.get());
  absl::StatusOr<TTSOutput> replayed = speech_clone->stream()->Read();
  EXPECT_EQ(replayed->text, "hi");
  EXPECT_EQ(replayed->audio.get(), audio.get());
}

// One round of the token hand-over between a producer and the readers of one token stream.
// A reader that has caught up must be handed each token as soon as it is recorded, whoever took it
// from the producer; a reader behind the record must get the recorded tokens while another reader
// waits in the producer for the next one. The producer therefore writes a token only when every
// reader holds the one before: a reader that could get a token only once the next is written
// stops the round.
class TokenRound {
 public:
  static constexpr int kTokens = 50;
  // Reader 0 reads as fast as it can; reader 1, behind the record, reads each token only once
  // another reader waits in the producer for the next one; reader 2 makes its clone while a reader
  // already waits for the first token.
  static constexpr int kReaders = 3;
  static constexpr int kBehind = 1;
  static constexpr int kLate = 2;

  TokenRound() : data_(std::make_shared<WatchedSource>(*this)) {}

  // Starts the producer and the readers on `threads`; the round's result is known once they are
  // joined.
  void Start(std::vector<std::thread>& threads) {
    threads.emplace_back([this] { Produce(); });
    for (int k = 0; k < kReaders; ++k) threads.emplace_back([this, k] { ReadAll(k); });
  }

  // The tokens each reader got, in order.
  const std::vector<std::string>& items(int reader) const { return items_[reader]; }

 private:
  // The producer's token queue, counting the readers that went into it to wait for a token. A
  // reader in there holds no lock of the family, so the others can go on meanwhile.
  class WatchedSource : public InputStream<std::string> {
   public:
    explicit WatchedSource(TokenRound& round) : round_(round) {}
    bool HasNext() override {
      round_.Note([this]()
                      ABSL_EXCLUSIVE_LOCKS_REQUIRED(round_.mu_) { ++round_.waits_in_source_; });
      return round_.tokens_.HasNext();
    }
    absl::StatusOr<std::string> Read() override { return round_.tokens_.Read(); }

   private:
    TokenRound& round_;
  };

  // Changes the round's state under its lock and wakes everyone who waits for it.
  template <typename Change>
  void Note(Change change) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      change();
    }
    cv_.notify_all();
  }

  // Waits until `condition` holds. Only a fault keeps it false: after a long while, the round gives
  // up so that every thread ends and the test fails instead of hanging.
  template <typename Condition>
  bool WaitFor(Condition condition) {
    static constexpr std::chrono::seconds kHangGuard(30);
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_for(lock, kHangGuard, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
          return given_up_ || condition();
        })) {
      return !given_up_;
    }
    given_up_ = true;
    cv_.notify_all();
    return false;
  }

  // Every reader holds the first `count` tokens; the late one counts once it has its clone.
  bool EveryReaderHas(int count) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    for (int got : received_) {
      if (got < count) return false;
    }
    return joined_;
  }

  void Produce() {
    for (int i = 0; i <= kTokens; ++i) {
      // Token `i` (or the end) is written once every reader holds the tokens before it and a
      // reader waits in the producer for it.
      if (!WaitFor([&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
            return EveryReaderHas(i) && waits_in_source_ > i;
          })) {
        std::lock_guard<std::mutex> lock(mu_);
        ADD_FAILURE() << "Token " << i - 1 << " was recorded, yet readers got only "
                      << ::testing::PrintToString(received_) << " tokens while the producer held "
                      << "the next one back.";
        break;
      }
      if (i < kTokens) tokens_.Write("t" + std::to_string(i));
    }
    tokens_.Close();
    Note([this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { closed_ = true; });
  }

  void ReadAll(int k) {
    std::shared_ptr<DataStream<std::string>> clone;
    if (k == kLate) {
      // Joins while a reader already waits for the first token.
      if (!WaitFor([this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return waits_in_source_ > 0; })) {
        return;
      }
      clone = std::static_pointer_cast<DataStream<std::string>>(data_.Clone());
      Note([this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { joined_ = true; });
    } else {
      clone = std::static_pointer_cast<DataStream<std::string>>(data_.Clone());
    }
    InputStream<std::string>& stream = *clone->stream();
    while (true) {
      const int next = static_cast<int>(items_[k].size());
      if (k == kBehind && !WaitFor([this, next]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
            // A reader waits in the producer for token `next + 1`: token `next` is recorded.
            return waits_in_source_ > next + 1 || closed_;
          })) {
        return;
      }
      if (!stream.HasNext()) return;
      absl::StatusOr<std::string> item = stream.Read();
      if (!item.ok()) return;
      items_[k].push_back(*std::move(item));
      Note([this, k]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { ++received_[k]; });
    }
  }

  library::BlockingStream<std::string> tokens_;
  DataStream<std::string> data_;
  std::vector<std::string> items_[kReaders];
  std::mutex mu_;
  std::condition_variable cv_;
  // Calls into the producer that wait for a token (or the end).
  int waits_in_source_ ABSL_GUARDED_BY(mu_) = 0;
  // The tokens each reader has got so far.
  std::vector<int> received_ ABSL_GUARDED_BY(mu_) = std::vector<int>(kReaders);
  bool joined_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool given_up_ ABSL_GUARDED_BY(mu_) = false;
};

// Several rounds at once, so that their threads contend for the processors.
void RunRounds(int rounds_in_parallel) {
  std::vector<std::unique_ptr<TokenRound>> rounds;
  std::vector<std::thread> threads;
  for (int r = 0; r < rounds_in_parallel; ++r) {
    rounds.push_back(std::make_unique<TokenRound>());
    rounds.back()->Start(threads);
  }
  for (std::thread& thread : threads) thread.join();
  // A round that gave up has said why; its readers stopped early.
  if (::testing::Test::HasFailure()) return;
  std::vector<std::string> expected;
  for (int i = 0; i < TokenRound::kTokens; ++i) expected.push_back("t" + std::to_string(i));
  for (const auto& round : rounds) {
    for (int k = 0; k < TokenRound::kReaders; ++k) EXPECT_EQ(round->items(k), expected) << k;
  }
}

TEST(DataStreamTest, NoReaderWaitsForTheProducerWhileTokensAreRecorded) {
  for (int repeat = 0; repeat < 2 && !HasFailure(); ++repeat) RunRounds(/*rounds_in_parallel=*/4);
}

// The same on one core, where a reader that kept a lock of the family while it waited for the
// producer would take it back before any waiting reader is scheduled.
TEST(DataStreamTest, NoReaderWaitsForTheProducerWhileTokensAreRecordedOnOneCore) {
  std::thread pinned([] {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // Threads started from here inherit the single core.
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    for (int repeat = 0; repeat < 2 && !::testing::Test::HasFailure(); ++repeat) {
      RunRounds(/*rounds_in_parallel=*/4);
    }
  });
  pinned.join();
}

TEST(DataStreamDeathTest, NullStreamStops) {
  EXPECT_DEATH(DataStream<std::string>(nullptr), "std::move\\(stream\\)");
}

}  // namespace
}  // namespace velkara::graphs

#include "graphs/schema/data_stream.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

using Clock = std::chrono::steady_clock;

// Reads a stream to the end, pausing after each item, noting when each item arrived.
struct TimedReader {
  std::vector<std::string> items;
  std::vector<Clock::time_point> arrivals;

  void Run(InputStream<std::string>& stream, std::chrono::milliseconds pause_per_item) {
    while (stream.HasNext()) {
      absl::StatusOr<std::string> item = stream.Read();
      if (!item.ok()) break;
      items.push_back(*std::move(item));
      arrivals.push_back(Clock::now());
      std::this_thread::sleep_for(pause_per_item);
    }
  }

  // How many items arrived only after the next one had been written, that is a whole gap late.
  int LateItems(const std::vector<Clock::time_point>& written) const {
    int late = 0;
    for (size_t i = 0; i + 1 < written.size() && i < arrivals.size(); ++i) {
      late += arrivals[i] > written[i + 1];
    }
    return late;
  }
};

// One token stream read the way an execution reads an LLM's answer: the host reads its copy as the
// tokens come, a slower consumer (speech) takes a while over each, and a third consumer joins 1 ms
// in, before the first token. A reader that has caught up must be handed each token as soon as it
// is recorded, whoever took it from the producer: none may regularly get a token only once the next
// one is written (a reader kept from the producer's lock gets its first token only after the
// producer has finished, or every token one token late).
// Beside each clone reader a control reader with the same pauses reads a plain queue that the
// producer fills at the same moments: what the scheduler of a loaded machine does to the control
// is allowed to the clone reader too.
void RunThreeReaders(int rounds_in_parallel) {
  static constexpr int kTokens = 50;
  static constexpr std::chrono::milliseconds kGap{8};
  using TokenQueue = library::BlockingStream<std::string>;
  struct Reader {
    std::chrono::milliseconds start_delay;
    std::chrono::milliseconds pause_per_item;
  };
  static constexpr Reader kReaders[] = {
      {std::chrono::milliseconds(0), std::chrono::milliseconds(0)},  // fast
      {std::chrono::milliseconds(0), std::chrono::milliseconds(3)},  // slow
      {std::chrono::milliseconds(1), std::chrono::milliseconds(0)},  // joins late
  };
  struct Round {
    std::shared_ptr<TokenQueue> tokens = std::make_shared<TokenQueue>();
    DataStream<std::string> data{tokens};
    std::vector<std::shared_ptr<TokenQueue>> plain;
    std::vector<TimedReader> clone_readers = std::vector<TimedReader>(std::size(kReaders));
    std::vector<TimedReader> control_readers = std::vector<TimedReader>(std::size(kReaders));
    std::vector<Clock::time_point> written = std::vector<Clock::time_point>(kTokens);
  };
  std::vector<std::unique_ptr<Round>> rounds;
  std::vector<std::thread> threads;
  for (int r = 0; r < rounds_in_parallel; ++r) {
    Round& round = *rounds.emplace_back(std::make_unique<Round>());
    for (size_t k = 0; k < std::size(kReaders); ++k) {
      round.plain.push_back(std::make_shared<TokenQueue>());
    }
    threads.emplace_back([&round] {
      for (int i = 0; i < kTokens; ++i) {
        std::this_thread::sleep_for(kGap);
        round.written[i] = Clock::now();
        const std::string token = "t" + std::to_string(i);
        round.tokens->Write(std::string(token));
        for (const auto& queue : round.plain) queue->Write(std::string(token));
      }
      round.tokens->Close();
      for (const auto& queue : round.plain) queue->Close();
    });
    for (size_t k = 0; k < std::size(kReaders); ++k) {
      threads.emplace_back([&round, k] {
        std::this_thread::sleep_for(kReaders[k].start_delay);
        auto clone = std::static_pointer_cast<DataStream<std::string>>(round.data.Clone());
        round.clone_readers[k].Run(*clone->stream(), kReaders[k].pause_per_item);
      });
      threads.emplace_back([&round, k] {
        std::this_thread::sleep_for(kReaders[k].start_delay);
        round.control_readers[k].Run(*round.plain[k], kReaders[k].pause_per_item);
      });
    }
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<std::string> expected;
  for (int i = 0; i < kTokens; ++i) expected.push_back("t" + std::to_string(i));
  for (size_t k = 0; k < std::size(kReaders); ++k) {
    SCOPED_TRACE("reader " + std::to_string(k));
    int late = 0, control_late = 0;
    for (const auto& round : rounds) {
      const TimedReader& reader = round->clone_readers[k];
      ASSERT_EQ(reader.items, expected);
      late += reader.LateItems(round->written);
      control_late += round->control_readers[k].LateItems(round->written);
    }
    // A reader held back until the next token misses nearly every token; the slack allows for the
    // second wake-up a clone reader may need (the reader that pulled the token must run first).
    EXPECT_LE(late, control_late + rounds_in_parallel * kTokens / 5);
  }
}

TEST(DataStreamTest, NoReaderWaitsForTheProducerWhileTokensAreRecorded) {
  for (int repeat = 0; repeat < 2; ++repeat) RunThreeReaders(/*rounds_in_parallel=*/4);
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
    for (int repeat = 0; repeat < 2; ++repeat) RunThreeReaders(/*rounds_in_parallel=*/4);
  });
  pinned.join();
}

TEST(DataStreamDeathTest, NullStreamStops) {
  EXPECT_DEATH(DataStream<std::string>(nullptr), "std::move\\(stream\\)");
}

}  // namespace
}  // namespace velkara::graphs

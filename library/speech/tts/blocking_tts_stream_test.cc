/*
 * Tests a queue-backed speech stream that one side fills with Write and Close and the other drains
 * through the InputStream interface with HasNext and Read. The tests check that chunks come out
 * whole and in write order, and that a Write after Close is refused and leaves its argument
 * untouched. They check that reading past the end gives the Internal "Stream is empty." status on
 * every try and that metadata is replaced whole, never merged. A reader on one thread must wait
 * for a producer on another until Close.
 */
#include "library/speech/tts/blocking_tts_stream.h"

#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/log_capture.h"

namespace velkara::library {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// Moves the three fields into a chunk; phonemes default to none, which leaves the timestamps
// empty.
SpeechChunk Chunk(std::vector<float> waveform, int sample_rate,
                  std::vector<PhonemeTimestamp> phonemes = {}) {
  return SpeechChunk{std::move(waveform), sample_rate, std::move(phonemes)};
}

// With nothing written, Close alone ends the stream, and repeated Reads keep giving the same
// empty-stream status rather than blocking or changing.
TEST(BlockingTTSStreamTest, ClosedWithoutChunksEndsAtOnce) {
  BlockingTTSStream stream;
  stream.Close();
  EXPECT_FALSE(stream.HasNext());
  for (int i = 0; i < 2; ++i) {
    absl::StatusOr<SpeechChunk> chunk = stream.Read();
    EXPECT_EQ(chunk.status(), absl::InternalError("Stream is empty."));
  }
}

TEST(BlockingTTSStreamTest, ChunksArriveWholeAndInOrder) {
  BlockingTTSStream stream;
  SpeechChunk first = Chunk({0.1f, -0.2f}, 24000, {{"h", 0.0f}, {"ə", 0.05f}});
  EXPECT_TRUE(stream.Write(std::move(first)));
  EXPECT_TRUE(first.waveform.empty());  // Moved into the queue.
  EXPECT_TRUE(stream.Write(Chunk({0.3f}, 16000)));
  stream.Close();
  // Closed: later chunks are refused and never reach the reader.
  SpeechChunk late = Chunk({9.0f}, 8000);
  // A refused Write must not consume its argument, so the caller still holds the samples
  // afterwards.
  EXPECT_FALSE(stream.Write(std::move(late)));
  EXPECT_THAT(late.waveform, ElementsAre(9.0f));

  // Reading through the base-class reference checks the behaviour that any consumer seeing only
  // InputStream<SpeechChunk> relies on.
  InputStream<SpeechChunk>& reader = stream;
  ASSERT_TRUE(reader.HasNext());
  absl::StatusOr<SpeechChunk> chunk = reader.Read();
  ASSERT_TRUE(chunk.ok()) << chunk.status();
  EXPECT_THAT(chunk->waveform, ElementsAre(0.1f, -0.2f));
  EXPECT_EQ(chunk->sample_rate, 24000);
  // The size check and then the second entry show that the phoneme list keeps both its order and
  // its values through the queue.
  ASSERT_EQ(chunk->phoneme_timestamps.size(), 2u);
  EXPECT_EQ(chunk->phoneme_timestamps[1].phoneme, "ə");
  EXPECT_EQ(chunk->phoneme_timestamps[1].start_time_sec, 0.05f);
  ASSERT_TRUE(reader.HasNext());
  EXPECT_EQ(reader.Read()->sample_rate, 16000);
  EXPECT_FALSE(reader.HasNext());
  EXPECT_EQ(reader.Read().status(), absl::InternalError("Stream is empty."));
}

// Before any SetMetadata the metadata is JSON null; the second call drops the "metrics" key set by
// the first instead of merging.
TEST(BlockingTTSStreamTest, MetadataIsNullUntilSetAndReplacedWhole) {
  BlockingTTSStream stream;
  EXPECT_TRUE(stream.GetMetadata().is_null());
  stream.SetMetadata({{"metrics", {{"num_prompt_characters", 12}, {"first_chunk_latency_ms", 3}}}});
  stream.SetMetadata({{"other", 1}});
  EXPECT_EQ(stream.GetMetadata(), (nlohmann::json{{"other", 1}}));
}

// For each case the expected object is built member by member; comparing the dumped text as well
// as the value pins the exact numbers, including the extremes UINT64_MAX, INT64_MIN and INT64_MAX.
TEST(BlockingTTSStreamTest, MetricsReadAsTheJsonBuiltMemberByMember) {
  const BlockingTTSStream::SynthesisMetrics cases[] = {
      {0, 0, 0}, {44, 17, 18}, {UINT64_MAX, INT64_MIN, INT64_MAX}};
  for (const BlockingTTSStream::SynthesisMetrics& given : cases) {
    nlohmann::json metrics = nlohmann::json::object();
    metrics["num_prompt_characters"] = given.num_prompt_characters;
    metrics["first_chunk_latency_ms"] = given.first_chunk_latency_ms;
    metrics["e2e_generation_latency_ms"] = given.e2e_generation_latency_ms;
    nlohmann::json expected = nlohmann::json::object();
    expected["metrics"] = std::move(metrics);

    BlockingTTSStream stream;
    // Metadata set earlier must be discarded by the SynthesisMetrics overload, which replaces the
    // whole object just as the JSON overload does.
    stream.SetMetadata({{"other", 1}});
    stream.SetMetadata(given);
    EXPECT_EQ(stream.GetMetadata().dump(), expected.dump());
    EXPECT_EQ(stream.GetMetadata(), expected);
    // A JSON value set after metrics replaces them in turn, so the two overloads can be mixed in
    // either order.
    stream.SetMetadata(nlohmann::json{{"other", 2}});
    EXPECT_EQ(stream.GetMetadata(), (nlohmann::json{{"other", 2}}));
  }
}

// Sets the verbose-logging flag to 1 while the capture runs and restores the saved value once the
// inner block has ended, so later tests keep their level.
TEST(BlockingTTSStreamTest, WriteLogsTheSampleCount) {
  const int saved_v = FLAGS_v;
  FLAGS_v = 1;
  {
    velkara::testing::LogCapture logs;
    BlockingTTSStream stream;
    // The logged size is the waveform's sample count, 24000 here, not a byte count.
    stream.Write(Chunk(std::vector<float>(24000), 24000));
    EXPECT_THAT(logs.Messages(google::GLOG_INFO),
                Contains("BlockingTTSStream::Write: Writing element with size 24000."));
  }
  FLAGS_v = saved_v;
}

// The producer writes chunks of sizes 1 to 50 and then closes. HasNext must wait while the queue
// is empty but still open, and the reader must see exactly 50 sizes in write order.
TEST(BlockingTTSStreamTest, ReaderWaitsForAProducerOnAnotherThread) {
  auto stream = std::make_unique<BlockingTTSStream>();
  BlockingTTSStream* writer = stream.get();
  std::thread producer([writer] {
    for (int i = 1; i <= 50; ++i) writer->Write(Chunk(std::vector<float>(i), 16000));
    writer->Close();
  });
  // The producer keeps a raw pointer while ownership moves to the interface pointer; joining
  // before the function returns keeps that pointer valid for the producer's whole run.
  std::unique_ptr<InputStream<SpeechChunk>> reader = std::move(stream);
  std::vector<std::size_t> sizes;
  while (reader->HasNext()) {
    absl::StatusOr<SpeechChunk> chunk = reader->Read();
    ASSERT_TRUE(chunk.ok()) << chunk.status();
    sizes.push_back(chunk->waveform.size());
  }
  producer.join();
  ASSERT_EQ(sizes.size(), 50u);
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], i + 1);
}

}  // namespace
}  // namespace velkara::library

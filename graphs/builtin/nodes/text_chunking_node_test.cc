/*
 * Tests the chunking node against `SentenceStream` run directly on the same input, so the expected
 * chunks come from the sentence rules rather than fixed splits. The cases cover a whole `Text`, a
 * stream of single characters read by two threads at once, a sentence released before its producer
 * closes, and input errors with a read failure partway through.
 */
#include "graphs/builtin/nodes/text_chunking_node.h"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/core/blocking_stream.h"
#include "library/core/text_processing/sentence_stream.h"
#include "tests/support/vector_stream.h"

namespace velkara::graphs {
namespace {

using ::velkara::testing::Drain;
using ::velkara::testing::VectorStream;

// Three sentences ending in three different marks.
constexpr char kText[] =
    "The weather is fine today. Shall we walk to the harbour? I would like that very much!";

// Goes through the generic `Process` with one input and casts the result to a string stream.
std::shared_ptr<DataStream<std::string>> Chunks(const Node& node, std::shared_ptr<BaseData> input) {
  return std::dynamic_pointer_cast<DataStream<std::string>>(
      node.Process({std::move(input)}).value());
}

// What the sentence stream itself makes of `pieces`.
std::vector<std::string> SentencesOf(std::vector<absl::StatusOr<std::string>> pieces) {
  auto sentences =
      SentenceStream::Create(std::make_shared<VectorStream<std::string>>(std::move(pieces)))
          .value();
  return Drain(*sentences);
}

TEST(TextChunkingNodeTest, ChunksATextAndEnds) {
  auto node = TextChunkingNode::Create("chunks", std::nullopt).value();
  auto chunks = Chunks(*node, std::make_shared<Text>(kText));
  std::vector<std::string> expected = SentencesOf({kText});
  // Makes sure the text really splits, so that equal results do not just mean a single chunk.
  ASSERT_GT(expected.size(), 1u);
  EXPECT_EQ(Drain(*chunks->stream()), expected);
  EXPECT_FALSE(chunks->stream()->HasNext());
}

TEST(TextChunkingNodeTest, TwoReadersOfTheOutputSeeTheSameChunks) {
  auto node = TextChunkingNode::Create("chunks", std::nullopt).value();
  std::vector<absl::StatusOr<std::string>> tokens;
  // One-character pieces, so every sentence boundary falls partway through the stream.
  for (char c : std::string(kText)) tokens.push_back(std::string(1, c));
  auto input = std::make_shared<DataStream<std::string>>(
      std::make_shared<VectorStream<std::string>>(tokens));
  auto chunks = Chunks(*node, input);
  // Two clones of one output are drained at the same time on separate threads, and both must give
  // the sentence stream's own result.
  auto first = std::static_pointer_cast<DataStream<std::string>>(chunks->Clone());
  auto second = std::static_pointer_cast<DataStream<std::string>>(chunks->Clone());
  std::vector<std::string> a, b;
  std::thread reader([&] { a = Drain(*first->stream()); });
  b = Drain(*second->stream());
  reader.join();
  EXPECT_EQ(a, SentencesOf(tokens));
  EXPECT_EQ(b, a);
}

TEST(TextChunkingNodeTest, ReleasesSentencesWhileTheProducerIsStillWriting) {
  auto node = TextChunkingNode::Create("chunks", std::nullopt).value();
  // The producer stays open until the closer thread closes it, so the reader cannot rely on the
  // end of input.
  auto producer = std::make_shared<library::BlockingStream<std::string>>();
  auto chunks = Chunks(*node, std::make_shared<DataStream<std::string>>(producer));
  for (const char* piece :
       {"The first sentence is long enough to stand on its own.", " The", " second"}) {
    producer->Write(piece);
  }
  std::promise<void> first_read;
  std::atomic<bool> closed{false};
  // Waits for the first read, or 20 seconds at most, then finishes the second sentence and closes.
  // `closed` is set before `Close`, so the reader can tell whether its first chunk arrived while
  // the stream was still open.
  std::thread closer([&producer, &closed, done = first_read.get_future()] {
    // Closes anyway after a long wait, so that a failure shows as a wrong order, not a hang.
    done.wait_for(std::chrono::seconds(20));
    producer->Write(" one.");
    closed = true;
    producer->Close();
  });
  auto reader = chunks->stream();
  ASSERT_TRUE(reader->HasNext());
  absl::StatusOr<std::string> first = reader->Read();
  // Taken right after `Read` returns. A node that waited for the end would only get its chunk
  // after the closer's 20-second wait, with `closed` already true.
  const bool before_close = !closed;
  first_read.set_value();
  closer.join();
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_TRUE(before_close);
  EXPECT_EQ(*first, "The first sentence is long enough to stand on its own.");
  // The second sentence is put together from " The", " second" and " one.", which arrive around
  // the close.
  EXPECT_THAT(Drain(*reader), ::testing::ElementsAre(" The second one."));
}

TEST(TextChunkingNodeTest, InputErrorsAndReadFailures) {
  auto node = TextChunkingNode::Create("chunks", std::nullopt).value();
  EXPECT_EQ(node->Process(std::shared_ptr<std::variant<Text, DataStream<std::string>>>()).status(),
            absl::InvalidArgumentError("Null input for node: chunks"));
  EXPECT_EQ(
      node->Process(
              {std::make_shared<ChatMessages>(std::vector<std::map<std::string, std::string>>{})})
          .status(),
      absl::InvalidArgumentError("Input type mismatch or missing required input for node: chunks"));
  // A piece with no sentence end, followed by a failed read.
  auto failing =
      std::make_shared<DataStream<std::string>>(std::make_shared<VectorStream<std::string>>(
          std::vector<absl::StatusOr<std::string>>{"Some text", absl::UnavailableError("Gone.")}));
  std::vector<std::string> out = Drain(*Chunks(*node, failing)->stream());
  ASSERT_FALSE(out.empty());
  // The read failure reaches the reader as the last item, after the text that came before it.
  EXPECT_EQ(out.back(), "error:Gone.");
}

}  // namespace
}  // namespace velkara::graphs

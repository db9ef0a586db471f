// The sentence chunker on Debian's ICU, with the empty "icu_data" folder beside the test program.
#include "library/primitives/knowledge/chunker.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Records a test failure and returns null when Create fails.
std::unique_ptr<DocumentChunker> NewChunker() {
  absl::StatusOr<std::unique_ptr<DocumentChunker>> chunker = DocumentChunker::Create();
  EXPECT_TRUE(chunker.ok()) << chunker.status();
  return chunker.ok() ? *std::move(chunker) : nullptr;
}

// Returns only the chunks, and also checks that Parse hands back the document's text unchanged.
absl::StatusOr<std::vector<std::string>> Chunks(const std::string& text, int32_t max_chars,
                                                int32_t max_chunks) {
  std::unique_ptr<DocumentChunker> chunker = NewChunker();
  if (chunker == nullptr) return absl::InternalError("no chunker");
  absl::StatusOr<Document> parsed =
      chunker->Parse({.max_chars_per_chunk = max_chars, .max_chunks_per_document = max_chunks},
                     Document{.text = text});
  if (!parsed.ok()) return parsed.status();
  EXPECT_EQ(parsed->text, text);
  return parsed->chunks;
}

// One table row: a label for the trace, the text, the two limits given to Parse and the chunks
// expected, in order.
struct ChunkCase {
  const char* name;
  std::string text;
  int32_t max_chars;
  int32_t max_chunks;
  std::vector<std::string> chunks;
};

TEST(DocumentChunkerTest, JoinsWholeSentencesWithinTheLimits) {
  // "Hello world. " is 13 bytes with its trailing space, "How are you?" 12.
  const std::string two = "Hello world. How are you?";
  // Trace for the limit of 20: "Hello world. " (13 bytes) opens the first chunk. Then 13 + 12 = 25
  // > 20 closes it before "How are you?" is added. Trimming afterwards drops the trailing space.
  const std::vector<ChunkCase> cases = {
      {"13 + 12 fit in 25", two, 25, 10, {"Hello world. How are you?"}},
      {"13 + 12 exceed 20", two, 20, 10, {"Hello world.", "How are you?"}},
      {"0 chars: one sentence per chunk", "One. Two. Three.", 0, 10, {"One.", "Two.", "Three."}},
      {"a long sentence stays whole",
       "This sentence is far longer than the limit. Hi.",
       10,
       10,
       {"This sentence is far longer than the limit.", "Hi."}},
      {"negative limits bound nothing", "One. Two. Three.", -1, -1, {"One. Two. Three."}},
      {"max 1 with a one-chunk text", "One. Two.", 100, 1, {"One. Two."}},
      {"multibyte text", "Ça va? Très bien.", 0, 10, {"Ça va?", "Très bien."}},
      {"ill-formed bytes become U+FFFD",
       "Bad \xff byte. Next.",
       0,
       10,
       {"Bad \xEF\xBF\xBD byte.", "Next."}},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<std::string>> chunks = Chunks(c.text, c.max_chars, c.max_chunks);
    ASSERT_TRUE(chunks.ok()) << chunks.status();
    EXPECT_THAT(*chunks, ElementsAreArray(c.chunks));
  }
}

TEST(DocumentChunkerTest, TooManyChunksFailsWithoutChunks) {
  struct Case {
    std::string text;
    ParsingConfig config;
    std::string message;
  };
  // Trace for "One. Two." with {0, 1}: "One. " fills the first chunk. When "Two." arrives, 0
  // chunks are complete, so the first chunk is closed. After the loop "Two." is pushed, making 2 >
  // 1.
  const std::vector<Case> cases = {
      // The default configuration allows no chunk at all.
      {"Hello.", ParsingConfig{}, "Max chunks per document exceeded"},
      // Two chunks: the second is only completed at the end.
      {"One. Two.", {0, 1}, "Remaining chunk made max chunks per document exceeded"},
      // Three chunks: the third sentence arrives while one chunk is complete.
      {"One. Two. Three.", {0, 1}, "Max chunks per document exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case uses a fresh chunker, and only the status is compared.
    absl::StatusOr<Document> parsed = NewChunker()->Parse(c.config, Document{.text = c.text});
    EXPECT_EQ(parsed.status(), absl::ResourceExhaustedError(c.message));
  }
}

TEST(DocumentChunkerTest, CleansWhitespaceInsideAndAroundChunks) {
  // Leading, trailing and inner runs of whitespace; a limit of 1000 keeps both sentences in one
  // chunk.
  absl::StatusOr<std::vector<std::string>> chunks =
      Chunks("  First line\nand more.   Second\t\tone.  \n\n", 1000, 10);
  ASSERT_TRUE(chunks.ok()) << chunks.status();
  ASSERT_EQ(chunks->size(), 1u);
  // Runs of whitespace shrink to one character; a lone line break inside a chunk stays.
  EXPECT_EQ(chunks->front(), "First line\nand more. Second\tone.");
}

TEST(DocumentChunkerTest, EmptyTextGivesNoChunks) {
  // With no sentence in the text the loop adds nothing, and the size and count checks pass.
  absl::StatusOr<std::vector<std::string>> chunks = Chunks("", 10, 10);
  ASSERT_TRUE(chunks.ok()) << chunks.status();
  EXPECT_THAT(*chunks, IsEmpty());
}

TEST(DocumentChunkerTest, RefusesTextsBeyondIcuLengths) {
  // The exact boundary: 2^31 - 1, the largest int32_t, passes, and one byte more fails with the
  // size in the message. Only the check is called, so no 2 GB text is built.
  EXPECT_TRUE(chunker_internal::CheckTextSize(2147483647u).ok());
  const absl::Status too_long = chunker_internal::CheckTextSize(2147483648u);
  EXPECT_EQ(too_long.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(too_long.message()), ::testing::HasSubstr("2147483648"));
}

TEST(DocumentChunkerTest, ParsesOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> results(4);
  for (int i = 0; i < 4; ++i) {
    // Each thread runs Create and Parse concurrently with the others. A failed Create or Parse
    // leaves that thread's result empty, which the check after the joins rejects.
    threads.emplace_back([&results, i] {
      absl::StatusOr<std::unique_ptr<DocumentChunker>> chunker = DocumentChunker::Create();
      if (!chunker.ok()) return;
      absl::StatusOr<Document> parsed =
          (*chunker)->Parse({0, 100}, Document{.text = "One. Two. Three."});
      if (parsed.ok()) results[i] = parsed->chunks;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::vector<std::string>& chunks : results) {
    EXPECT_THAT(chunks, ElementsAre("One.", "Two.", "Three."));
  }
}

}  // namespace
}  // namespace velkara::library

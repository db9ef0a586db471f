/*
 * Tests `EmotionExtractor` over `VectorStream` sources. Table cases check the label
 * `ExtractEmotion` returns, how many source reads it takes, what `Read` yields afterwards and the
 * final `emotion()`. Single tests cover the end-of-stream messages, released and overlong tags,
 * source failures and repeated `ExtractEmotion` calls. A plain reference model of the rules, used
 * without `ExtractEmotion`, is then compared with the extractor on random chunk streams.
 */
#include "library/core/text_processing/emotion_extractor.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/core/text_processing/internal/random_chunks_for_testing.h"
#include "tests/support/vector_stream.h"

namespace velkara {
namespace {

using testing::Drain;
using ::testing::ElementsAreArray;
using testing::VectorStream;

// Keeps the underlying stream next to the extractor so a test can count how often the extractor
// read it.
struct Source {
  std::shared_ptr<VectorStream<std::string>> stream;
  std::shared_ptr<EmotionExtractor> extractor;
};

// The metadata handed to the `VectorStream` is not passed through: the extractor's `GetMetadata()`
// stays `{}`, as checked in `EndOfStreamMessages`.
Source ExtractorOver(std::vector<absl::StatusOr<std::string>> chunks) {
  auto stream = std::make_shared<VectorStream<std::string>>(std::move(chunks),
                                                            nlohmann::json{{"ignored", true}});
  return {stream, EmotionExtractor::Create(stream).value()};
}

TEST(EmotionExtractorTest, ExtractEmotionThenRead) {
  struct Case {
    std::vector<absl::StatusOr<std::string>> chunks;
    std::string extracted;
    std::vector<std::string> reads;
    std::string emotion_after;
    int source_reads_by_extract;
  };
  // In `{"", "|x| y"}` the empty first chunk is not kept as look-ahead, so `look_ahead_` stays
  // empty and the second chunk can still open a tag, giving "y" and label "x". In `"| calm |\t x"`
  // the label keeps its spaces, and the tab and space after the closing bar are trimmed because
  // they sit in the same chunk.
  const Case kCases[] = {
      {{"|happy| Hello", " world"}, "happy", {"Hello", " world"}, "happy", 1},
      {{"|hap", "py| Hello"}, "happy", {" Hello"}, "happy", 2},
      // The tag is still open after three reads; reading goes on gathering it.
      {{"|a", "b", "c", "d|x"}, "", {"x"}, "abcd", 3},
      // No tag: a later bar is text.
      {{"Hello", "|x| y"}, "", {"Hello", "|x| y"}, "", 1},
      {{"", "|x| y"}, "", {"y"}, "x", 1},
      {{"|happy|"}, "happy", {}, "happy", 1},
      {{"||Hello"}, "", {"Hello"}, "", 1},
      {{"| calm |\t x"}, " calm ", {"x"}, " calm ", 1},
  };
  for (const Case& c : kCases) {
    Source source = ExtractorOver(c.chunks);
    EXPECT_EQ(source.extractor->ExtractEmotion(), c.extracted);
    EXPECT_EQ(source.stream->reads(), c.source_reads_by_extract);
    std::vector<std::string> reads;
    while (source.extractor->HasNext()) {
      std::string text = source.extractor->Read().value();
      // `Read` returns the empty string while a tag is open, so empties are dropped before
      // comparing.
      if (!text.empty()) reads.push_back(text);
    }
    EXPECT_THAT(reads, ElementsAreArray(c.reads));
    EXPECT_EQ(source.extractor->emotion(), c.emotion_after);
  }
}

// Without `ExtractEmotion` nothing is read ahead, so `OpensTag` holds for each bar-led chunk; the
// last closed tag, "glad", is the label.
TEST(EmotionExtractorTest, WithoutExtractEveryChunkStartingWithABarIsATag) {
  Source source = ExtractorOver({"Hi ", "|sad| there", " and ", "|glad|so"});
  EXPECT_THAT(Drain(*source.extractor), ElementsAreArray({"Hi ", "there", " and ", "so"}));
  EXPECT_EQ(source.extractor->emotion(), "glad");
}

TEST(EmotionExtractorTest, EndOfStreamMessages) {
  Source source = ExtractorOver({"a"});
  EXPECT_EQ(source.extractor->Read().value(), "a");
  EXPECT_FALSE(source.extractor->HasNext());
  EXPECT_EQ(source.extractor->Read().status(),
            absl::InvalidArgumentError("No more text chunks to process."));
  EXPECT_EQ(source.extractor->Read().status(), absl::InvalidArgumentError("Stream is finished."));
  EXPECT_EQ(source.extractor->GetMetadata(), nlohmann::json::object());
}

// A bar with no closing bar before the end must not swallow the rest of the answer.
TEST(EmotionExtractorTest, OpenTagAtEndOfStreamIsReleased) {
  Source source = ExtractorOver({"|not", " a tag"});
  // "|not" and " a tag" each read as "" while the tag is open; the third `Read` hits the end with
  // `has_next` false, so the gathered "|not a tag" is released and no failure is stored.
  EXPECT_THAT(Drain(*source.extractor), ElementsAreArray({"", "", "|not a tag"}));
  EXPECT_EQ(source.extractor->emotion(), "");
  // Only this next `Read` sets `finished_`, so the first past-the-end message appears here.
  EXPECT_EQ(source.extractor->Read().status(),
            absl::InvalidArgumentError("No more text chunks to process."));
}

TEST(EmotionExtractorTest, OverlongTagIsText) {
  // A label of exactly `kMaxEmotionLength` bytes is accepted; one byte more makes `label_length`
  // 33 > 32 and the gathered text is released unchanged.
  const std::string label(EmotionExtractor::kMaxEmotionLength, 'x');
  struct Case {
    std::vector<absl::StatusOr<std::string>> chunks;
    std::vector<std::string> reads;
    std::string emotion;
  };
  const Case kCases[] = {
      {{"|" + label + "| hi"}, {"hi"}, label},
      {{"|" + label + "y| hi"}, {"|" + label + "y| hi"}, ""},
      {{"|" + label, "y", " more | text"}, {"", "|" + label + "y", " more | text"}, ""},
      {{"|a | b |", "c"}, {"b |", "c"}, "a "},
  };
  for (const Case& c : kCases) {
    Source source = ExtractorOver(c.chunks);
    EXPECT_THAT(Drain(*source.extractor), ElementsAreArray(c.reads));
    EXPECT_EQ(source.extractor->emotion(), c.emotion);
  }
}

TEST(EmotionExtractorTest, SourceFailureInReadIsReturnedOnceThenFinished) {
  // The failure ends the stream, so "b" is never read.
  Source source = ExtractorOver({"a", absl::UnavailableError("gone."), "b"});
  EXPECT_EQ(source.extractor->Read().value(), "a");
  EXPECT_EQ(source.extractor->Read().status(), absl::UnavailableError("gone."));
  EXPECT_FALSE(source.extractor->HasNext());
  EXPECT_EQ(source.extractor->Read().status(), absl::InvalidArgumentError("Stream is finished."));
}

TEST(EmotionExtractorTest, SourceFailureInExtractEmotionIsReportedByRead) {
  Source source = ExtractorOver({"|ha", absl::UnavailableError("gone.")});
  EXPECT_EQ(source.extractor->ExtractEmotion(), "");
  // `ExtractEmotion` reads "|ha" (open tag, nothing kept), then meets the failure with `has_next`
  // true: `failure_` is stored and "|ha" is released into the look-ahead, which `Read` returns
  // before the failure.
  EXPECT_THAT(Drain(*source.extractor), ElementsAreArray({"|ha", "error:gone."}));
  EXPECT_EQ(source.extractor->Read().status(), absl::InvalidArgumentError("Stream is finished."));
}

TEST(EmotionExtractorTest, SecondExtractEmotionKeepsUnreadText) {
  Source source = ExtractorOver({"|joy| One", " two", " three"});
  EXPECT_EQ(source.extractor->ExtractEmotion(), "joy");
  EXPECT_EQ(source.extractor->ExtractEmotion(), "joy");
  // Unread look-ahead with no open tag ends the second call before any source read.
  EXPECT_EQ(source.stream->reads(), 1);
  EXPECT_THAT(Drain(*source.extractor), ElementsAreArray({"One", " two", " three"}));
}

TEST(EmotionExtractorTest, SecondExtractEmotionAfterReadingLooksAtTheNextChunk) {
  // The first call reads "|a", "b" and "c" and stops with the tag open; the second keeps reading
  // because the tag is open, gets " x" untrimmed from a later chunk, and "|late| y" stays text
  // since `look_ahead_` is no longer empty.
  Source source = ExtractorOver({"|a", "b", "c", "d| x", "|late| y"});
  EXPECT_EQ(source.extractor->ExtractEmotion(), "");
  EXPECT_EQ(source.extractor->ExtractEmotion(), "abcd");
  EXPECT_THAT(Drain(*source.extractor), ElementsAreArray({" x", "|late| y"}));
}

}  // namespace
}  // namespace velkara

namespace velkara {
namespace {

// The extractor written out plainly for a reader that never calls `ExtractEmotion`: every chunk
// that starts with a bar while no tag is open opens one. Returns the texts read and the last label.
std::pair<std::vector<std::string>, std::string> ReferenceWithoutTags(
    const std::vector<absl::StatusOr<std::string>>& chunks) {
  std::vector<std::string> out;
  std::string emotion;
  std::string tag;
  bool tag_open = false;
  // The text after the closing bar, or "" while the tag is open, or the whole tag when too long.
  const auto continue_tag = [&](bool opened_in_chunk) -> std::string {
    const std::size_t bar = tag.find('|', 1);
    const std::size_t label = bar == std::string::npos ? tag.size() - 1 : bar - 1;
    if (label > EmotionExtractor::kMaxEmotionLength) {
      tag_open = false;
      return std::exchange(tag, "");
    }
    if (bar == std::string::npos) return "";
    tag_open = false;
    emotion = tag.substr(1, bar - 1);
    std::string rest = tag.substr(bar + 1);
    // Whitespace is trimmed only when the tag closed in the chunk that opened it, mirroring
    // `ContinueTag`.
    while (opened_in_chunk && !rest.empty() &&
           std::string(" \t\n\v\f\r").find(rest[0]) != std::string::npos) {
      rest.erase(0, 1);
    }
    return rest;
  };
  for (const absl::StatusOr<std::string>& chunk : chunks) {
    if (!chunk.ok()) {
      // Text gathered for an open tag comes out before the failure, as the extractor returns its
      // look-ahead ahead of `failure_`.
      if (tag_open) out.push_back(std::exchange(tag, ""));
      out.push_back("error:" + std::string(chunk.status().message()));
      return {out, emotion};
    }
    if (tag_open) {
      tag += *chunk;
      out.push_back(continue_tag(false));
    } else if (!chunk->empty() && chunk->front() == '|') {
      tag_open = true;
      tag = *chunk;
      out.push_back(continue_tag(true));
    } else {
      out.push_back(*chunk);
    }
  }
  // A tag still open at the end is passed on whole.
  if (tag_open) out.push_back(tag);
  return {out, emotion};
}

TEST(EmotionExtractorTest, ReadsLikeThePlainRules) {
  internal::ForRandomStreams(/*seed=*/404, /*failures_every=*/2, [](const auto& chunks) {
    const auto [texts, emotion] = ReferenceWithoutTags(chunks);
    Source source = ExtractorOver(chunks);
    EXPECT_EQ(Drain(*source.extractor), texts) << internal::Describe(chunks);
    EXPECT_EQ(source.extractor->emotion(), emotion) << internal::Describe(chunks);
    return !HasFailure();
  });
}

}  // namespace
}  // namespace velkara

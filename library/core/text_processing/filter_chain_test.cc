// Filters stacked on filters hand chunks to each other through a shorter path than the public
// `HasNext` and `Read`; a chain must read exactly as the same chain whose stages only see each
// other through those two calls.
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/sanitizers.h"
#include "library/core/blocking_stream.h"
#include "library/core/text_processing/emoji_remover.h"
#include "library/core/text_processing/emotion_extractor.h"
#include "library/core/text_processing/internal/random_chunks_for_testing.h"
#include "library/core/text_processing/sentence_stream.h"
#include "library/core/text_processing/substring_remover.h"
#include "library/core/text_processing/text_in_brackets_remover.h"
#include "tests/support/vector_stream.h"

namespace velkara {
namespace {

using testing::Drain;
using testing::VectorStream;

// Passes another stream through, hiding what kind of stream it is.
class Opaque : public InputStream<std::string> {
 public:
  explicit Opaque(std::shared_ptr<InputStream<std::string>> source) : source_(std::move(source)) {}
  bool HasNext() override { return source_->HasNext(); }
  absl::StatusOr<std::string> Read() override { return source_->Read(); }

 private:
  const std::shared_ptr<InputStream<std::string>> source_;
};

// The stages of a chain in the order given: 0 emoji, 1 emotion, 2 brackets, 3 substrings,
// 4 sentences.
std::shared_ptr<InputStream<std::string>> Chain(
    const std::vector<absl::StatusOr<std::string>>& chunks, const std::vector<int>& order,
    bool opaque, bool extract_emotion) {
  std::shared_ptr<InputStream<std::string>> stream =
      std::make_shared<VectorStream<std::string>>(chunks);
  const auto link = [&](std::shared_ptr<InputStream<std::string>> next) {
    return opaque ? std::make_shared<Opaque>(std::move(next)) : next;
  };
  for (const int stage : order) {
    switch (stage) {
      case 0:
        stream = link(EmojiRemover::Create(stream).value());
        break;
      case 1: {
        auto extractor = EmotionExtractor::Create(stream).value();
        if (extract_emotion) extractor->ExtractEmotion();
        stream = link(extractor);
        break;
      }
      case 2:
        stream = link(TextInBracketsRemover::Create(stream).value());
        break;
      case 3:
        stream = link(SubstringRemover::Create(stream, {"<|im_end|>", "User:", "U"}).value());
        break;
      case 4:
        stream = link(SentenceStream::Create(stream).value());
        break;
    }
  }
  return stream;
}

// The stages whose bits are set in `stages`, bit i for stage i, in their usual order.
std::vector<int> UsualOrder(int stages) {
  std::vector<int> order;
  for (int stage = 0; stage < 5; ++stage) {
    if (stages & (1 << stage)) order.push_back(stage);
  }
  return order;
}

TEST(FilterChainTest, StagesReadEachOtherLikeAnyStream) {
  std::mt19937 random(505);
  for (int i = 0; i < SanitizerScaledRounds(3000); ++i) {
    const std::vector<absl::StatusOr<std::string>> chunks =
        internal::RandomChunks(random, /*with_failures=*/i % 2 == 0);
    const int stages = static_cast<int>(random() % 32);
    const bool extract_emotion = i % 3 == 0;
    auto direct = Chain(chunks, UsualOrder(stages), /*opaque=*/false, extract_emotion);
    auto opaque = Chain(chunks, UsualOrder(stages), /*opaque=*/true, extract_emotion);
    ASSERT_EQ(Drain(*direct), Drain(*opaque))
        << "stages " << stages << ": " << internal::Describe(chunks);
    // Past the end both answer alike too.
    const absl::StatusOr<std::string> after_direct = direct->Read();
    const absl::StatusOr<std::string> after_opaque = opaque->Read();
    ASSERT_EQ(after_direct.status(), after_opaque.status()) << internal::Describe(chunks);
  }
}

// Any stage may stand below any other, the sentence stream too, and stages may repeat.
TEST(FilterChainTest, StagesInAnyOrderReadEachOtherLikeAnyStream) {
  std::mt19937 random(707);
  for (int i = 0; i < SanitizerScaledRounds(2000); ++i) {
    const std::vector<absl::StatusOr<std::string>> chunks =
        internal::RandomChunks(random, /*with_failures=*/i % 2 == 0);
    std::vector<int> order(1 + random() % 6);
    for (int& stage : order) stage = static_cast<int>(random() % 5);
    auto direct = Chain(chunks, order, /*opaque=*/false, /*extract_emotion=*/i % 3 == 0);
    auto opaque = Chain(chunks, order, /*opaque=*/true, /*extract_emotion=*/i % 3 == 0);
    ASSERT_EQ(Drain(*direct), Drain(*opaque)) << internal::Describe(chunks);
  }
}

// Whatever its length and wherever in it, a byte that some stage has to see reaches that stage.
TEST(FilterChainTest, EveryByteOfInterestReachesItsStageWhereverItIs) {
  const std::vector<std::string> kMarkers = {
      "  ", "*", "|", "(", ")", "<", "U", "\xC3\xA9", "\xF0\x9F\x98\x80", ".", ",", "\n"};
  for (const std::string& marker : kMarkers) {
    for (std::size_t length = marker.size(); length <= 20; ++length) {
      for (std::size_t at = 0; at + marker.size() <= length; ++at) {
        std::string chunk(length, 'x');
        chunk.replace(at, marker.size(), marker);
        const std::vector<absl::StatusOr<std::string>> chunks = {"Hello there", " ok", chunk,
                                                                 " and more (x) |y| U. ", "end"};
        for (const int stages : {0b11111, 0b00101, 0b01001}) {
          auto direct = Chain(chunks, UsualOrder(stages), /*opaque=*/false,
                              /*extract_emotion=*/false);
          auto opaque = Chain(chunks, UsualOrder(stages), /*opaque=*/true,
                              /*extract_emotion=*/false);
          ASSERT_EQ(Drain(*direct), Drain(*opaque))
              << "stages " << stages << ": " << internal::Describe(chunks);
        }
      }
    }
  }
}

// A zero byte is of interest to no usual stage, so short chunks are classified as if padded with
// zero bytes; a stage that has to see one still sees it wherever it is, and only where it is.
TEST(FilterChainTest, AZeroByteOfInterestReachesItsStage) {
  const std::string kZeroMark("\0z", 2);
  for (std::size_t length = 1; length <= 9; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      std::string chunk(length, 'z');
      if (at < length) chunk[at] = '\0';
      const std::vector<absl::StatusOr<std::string>> chunks = {"Hello there", chunk, "z ok.",
                                                               std::string("\0", 1), "z end"};
      const auto chain = [&](bool opaque) {
        const auto link = [&](std::shared_ptr<InputStream<std::string>> next)
            -> std::shared_ptr<InputStream<std::string>> {
          return opaque ? std::make_shared<Opaque>(std::move(next)) : next;
        };
        std::shared_ptr<InputStream<std::string>> stream =
            std::make_shared<VectorStream<std::string>>(chunks);
        stream = link(EmojiRemover::Create(stream).value());
        stream = link(SubstringRemover::Create(stream, {kZeroMark}).value());
        return SentenceStream::Create(stream).value();
      };
      ASSERT_EQ(Drain(*chain(false)), Drain(*chain(true))) << internal::Describe(chunks);
    }
  }
}

// Counts the results read from another stream.
class CountingStream : public InputStream<std::string> {
 public:
  explicit CountingStream(std::shared_ptr<InputStream<std::string>> source)
      : source_(std::move(source)) {}
  bool HasNext() override { return source_->HasNext(); }
  absl::StatusOr<std::string> Read() override {
    ++reads_;
    return source_->Read();
  }
  int reads() const { return reads_; }

 private:
  const std::shared_ptr<InputStream<std::string>> source_;
  int reads_ = 0;
};

// However the stages hand chunks to each other, the whole chain reads its source only as far as
// each result needs, and the emotion label is the same at every result.
TEST(FilterChainTest, ChainReadsItsSourceAndTakesTheEmotionAtTheSamePoints) {
  internal::ForRandomStreams(/*seed=*/808, /*failures_every=*/2, [](const auto& chunks) {
    std::vector<std::string> seen[2];
    for (const bool opaque : {false, true}) {
      auto source =
          std::make_shared<CountingStream>(std::make_shared<VectorStream<std::string>>(chunks));
      const auto link = [&](std::shared_ptr<InputStream<std::string>> next) {
        return opaque ? std::make_shared<Opaque>(std::move(next)) : next;
      };
      auto extractor = EmotionExtractor::Create(link(EmojiRemover::Create(source).value())).value();
      std::shared_ptr<InputStream<std::string>> top =
          SentenceStream::Create(
              link(SubstringRemover::Create(
                       link(TextInBracketsRemover::Create(link(extractor)).value()), {"<|im_end|>"})
                       .value()))
              .value();
      if (chunks.size() % 2 == 0) extractor->ExtractEmotion();
      // Held here, the extractor would be read on its own path: only its label is kept.
      const EmotionExtractor* label = extractor.get();
      extractor.reset();
      while (top->HasNext()) {
        const absl::StatusOr<std::string> result = top->Read();
        seen[opaque].push_back(absl::StrCat(result.ok() ? *result : result.status().ToString(),
                                            " | read ", source->reads(), " | ", label->emotion()));
      }
    }
    EXPECT_EQ(seen[0], seen[1]) << internal::Describe(chunks);
    return !HasFailure();
  });
}

// A stage read by two readers, one of them a filter: neither may see what the other has read
// vanish or change under it.
TEST(FilterChainTest, StageWithTwoReadersServesBoth) {
  internal::ForRandomStreams(/*seed=*/606, /*failures_every=*/3, [](const auto& chunks) {
    std::vector<std::string> reads[2];
    for (const bool opaque : {false, true}) {
      std::shared_ptr<InputStream<std::string>> shared =
          TextInBracketsRemover::Create(
              EmojiRemover::Create(std::make_shared<VectorStream<std::string>>(chunks)).value())
              .value();
      std::shared_ptr<InputStream<std::string>> reader =
          opaque ? std::make_shared<Opaque>(shared) : shared;
      auto sentences =
          SentenceStream::Create(SubstringRemover::Create(reader, {"<|im_end|>"}).value()).value();
      std::vector<std::string>& out = reads[opaque];
      // The filter and the test take turns.
      while (sentences->HasNext()) {
        const absl::StatusOr<std::string> sentence = sentences->Read();
        out.push_back(sentence.ok() ? *sentence : sentence.status().ToString());
        if (shared->HasNext()) {
          const absl::StatusOr<std::string> direct = shared->Read();
          out.push_back("direct:" + (direct.ok() ? *direct : direct.status().ToString()));
        }
      }
    }
    EXPECT_EQ(reads[0], reads[1]) << internal::Describe(chunks);
    return !HasFailure();
  });
}

// Each stage wakes a reader waiting on it when its source has something, and at once when it keeps
// text of its own to decide on, which its source will not announce again.
TEST(FilterChainTest, EveryStageWakesItsReaderWhenThereIsSomethingToRead) {
  struct Case {
    int stage;
    // Wake-ups once the first result is read and the reader waits again: 2 when the stage keeps
    // text, 1 when it waits for its source.
    int woken_after_first;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{3, 1}, Case{4, 2}}) {
    SCOPED_TRACE(c.stage);
    auto source = std::make_shared<library::BlockingStream<std::string>>();
    std::shared_ptr<InputStream<std::string>> stage = source;
    switch (c.stage) {
      case 0:
        stage = EmojiRemover::Create(source).value();
        break;
      case 1:
        stage = EmotionExtractor::Create(source).value();
        break;
      case 2:
        stage = TextInBracketsRemover::Create(source).value();
        break;
      case 3:
        stage = SubstringRemover::Create(source, {"<|im_end|>"}).value();
        break;
      case 4:
        stage = SentenceStream::Create(source).value();
        break;
    }
    int woken = 0;
    ASSERT_TRUE(stage->NotifyWhenReady([&] { ++woken; }));
    EXPECT_EQ(woken, 0);
    source->Write("Hello there, how are you today? I am fine, thanks for asking. And");
    EXPECT_EQ(woken, 1);
    ASSERT_TRUE(stage->HasNext());
    ASSERT_TRUE(stage->Read().ok());
    ASSERT_TRUE(stage->NotifyWhenReady([&] { ++woken; }));
    EXPECT_EQ(woken, c.woken_after_first);
    source->Close();
    EXPECT_EQ(woken, 2);
    while (stage->HasNext()) ASSERT_TRUE(stage->Read().ok());
  }
}

}  // namespace
}  // namespace velkara

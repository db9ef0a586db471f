// The greedy decoding rules of the local transcript stream, driven by a decoder with scripted
// scores.
#include "library/speech/stt/local/asr_local_text_stream_reader.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/stream_drain.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A small vocabulary laid out like whisper's: text tokens, then end-of-transcript and the special
// tokens after it.
constexpr int kVocabularySize = 32;
// Text tokens take ids 0 to 9, end-of-transcript is 10, and every special token lies above it, so
// any id at or above 10 is never text.
constexpr WhisperSpecialTokens kTokens = {.sot = 11,
                                          .no_timestamps = 17,
                                          .solm = 14,
                                          .prev = 15,
                                          .no_speech = 16,
                                          .beg = 18,
                                          .transcribe = 13,
                                          .translate = 12,
                                          .eot = 10};
// `LanguageToken` maps language id n to 19 + n, so language 2 gives token 21.
constexpr int kFirstLanguageToken = 19;
// A timestamp above end-of-transcript that is not in the suppressed set, so only its position
// keeps it from being text.
constexpr int kLaterTimestamp = 29;

struct Fail {};      // The decoder pass fails.
struct NoScores {};  // The pass succeeds but gives no scores.
using Step = std::variant<int, std::vector<float>, Fail, NoScores>;

// What one decoder pass was fed: the new tokens and the count of positions already in context.
struct DecodeCall {
  std::vector<std::int32_t> tokens;
  int n_past;
  bool operator==(const DecodeCall&) const = default;
};

// Answers each decoder pass with the next step of its script: a token (the only score of 1, all
// others 0), explicit scores, or a failure. An exhausted script answers end-of-transcript.
class ScriptedDecoder : public WhisperDecoder {
 public:
  struct Log {
    std::vector<DecodeCall> decodes;
    std::vector<int> encoded_windows;
    int language_detections = 0;
  };

  // `log` is shared, so the test can still read it after the reader has let the decoder go at the
  // end of decoding.
  ScriptedDecoder(std::vector<Step> script, std::shared_ptr<Log> log)
      : script_(script.begin(), script.end()), log_(std::move(log)) {
    // Each token's text is " t" followed by its id, so a read item names the id that was chosen.
    for (int id = 0; id < kVocabularySize; ++id) vocabulary_.push_back(" t" + std::to_string(id));
  }

  ScriptedDecoder& Multilingual(int detected_language) {
    multilingual_ = true;
    detected_language_ = detected_language;
    return *this;
  }
  ScriptedDecoder& TextContext(int size) {
    text_context_ = size;
    return *this;
  }
  ScriptedDecoder& Windows(int count) {
    windows_ = count;
    return *this;
  }
  ScriptedDecoder& FailEncodingWindow(int window) {
    failing_window_ = window;
    return *this;
  }
  ScriptedDecoder& Word(int id, std::string text) {
    vocabulary_[id] = std::move(text);
    return *this;
  }

  const WhisperSpecialTokens& special_tokens() const override { return tokens_; }
  int vocabulary_size() const override { return kVocabularySize; }
  int text_context_size() const override { return text_context_; }
  bool is_multilingual() const override { return multilingual_; }
  bool ComputeMel(const std::vector<float>& /*samples*/) override { return true; }
  int window_count() const override { return windows_; }
  bool EncodeWindow(int window) override {
    log_->encoded_windows.push_back(window);
    return window != failing_window_;
  }
  int DetectLanguage() override {
    ++log_->language_detections;
    return detected_language_;
  }
  std::int32_t LanguageToken(int language_id) const override {
    return kFirstLanguageToken + language_id;
  }
  const char* LanguageCode(int /*language_id*/) const override { return "xx"; }

  bool Decode(absl::Span<const std::int32_t> tokens, int n_past) override {
    log_->decodes.push_back({{tokens.begin(), tokens.end()}, n_past});
    // Once the script is used up, every pass answers end-of-transcript, so each script ends the
    // current window after its last step.
    step_ = kTokens.eot;
    if (!script_.empty()) {
      step_ = std::move(script_.front());
      script_.pop_front();
    }
    // Only a `Fail` step makes the pass report failure; `NoScores` passes here and fails in
    // `Logits`.
    return !std::holds_alternative<Fail>(step_);
  }

  const float* Logits() override {
    if (std::holds_alternative<NoScores>(step_)) return nullptr;
    if (const auto* scores = std::get_if<std::vector<float>>(&step_)) {
      scores_ = *scores;
    } else {
      // A bare token id becomes a score of 1 at that id and 0 elsewhere, making it the unique
      // maximum.
      scores_.assign(kVocabularySize, 0.0f);
      scores_[std::get<int>(step_)] = 1.0f;
    }
    return scores_.data();
  }

  std::string_view TokenText(std::int32_t token) const override { return vocabulary_[token]; }

 private:
  const WhisperSpecialTokens tokens_ = kTokens;
  std::deque<Step> script_;
  std::shared_ptr<Log> log_;
  std::vector<std::string> vocabulary_;
  bool multilingual_ = false;
  int detected_language_ = -1;
  int text_context_ = 64;
  int windows_ = 1;
  int failing_window_ = -1;
  Step step_;
  std::vector<float> scores_;
};

using Drained = velkara::testing::Drained<std::string>;

Drained Drain(InputStream<std::string>& stream) {
  Drained out = velkara::testing::DrainResults(stream);
  // The reader must give at most one error, since any failure ends the stream.
  EXPECT_LE(out.errors, 1) << "a second error: " << out.error;
  return out;
}

class AsrLocalTextStreamReaderTest : public ::testing::Test {
 protected:
  // A reader over `decoder`, whose log the test keeps in `log_`.
  std::unique_ptr<AsrLocalTextStreamReader> Reader(
      const std::function<void(ScriptedDecoder&)>& configure, std::vector<Step> script) {
    auto decoder = std::make_unique<ScriptedDecoder>(std::move(script), log_);
    configure(*decoder);
    absl::StatusOr<std::unique_ptr<AsrLocalTextStreamReader>> reader =
        AsrLocalTextStreamReader::Create(std::move(decoder));
    EXPECT_TRUE(reader.ok()) << reader.status();
    // A failed creation is recorded as a test failure and gives null, which the tests' `ASSERT_NE`
    // then stops on.
    return reader.ok() ? *std::move(reader) : nullptr;
  }
  std::unique_ptr<AsrLocalTextStreamReader> Reader(std::vector<Step> script) {
    return Reader([](ScriptedDecoder&) {}, std::move(script));
  }

  std::shared_ptr<ScriptedDecoder::Log> log_ = std::make_shared<ScriptedDecoder::Log>();
};

TEST_F(AsrLocalTextStreamReaderTest, FeedsThePromptOnceThenEachChosenToken) {
  auto reader = Reader({3, 5});
  ASSERT_NE(reader, nullptr);
  // Decoding is lazy: nothing runs before the consumer asks.
  EXPECT_THAT(log_->decodes, IsEmpty());
  EXPECT_THAT(Drain(*reader).items, ElementsAre(" t3", " t5"));
  // The prompt is fed once at position 0, then each chosen token alone. The third pass answers
  // end-of-transcript and ends the single window.
  EXPECT_THAT(log_->decodes,
              ElementsAre(DecodeCall{{kTokens.sot}, 0}, DecodeCall{{3}, 1}, DecodeCall{{5}, 2}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(reader->Read().status(), absl::InvalidArgumentError("No more tokens to read"));
  }
  // Reads after the end run no further passes.
  EXPECT_EQ(log_->decodes.size(), 3u);
}

TEST_F(AsrLocalTextStreamReaderTest, TiesGoToTheLowestId) {
  std::vector<float> scores(kVocabularySize, -1.0f);
  scores[2] = 0.5f;
  scores[7] = 2.0f;
  scores[4] = 2.0f;
  // Ids 4, 7 and 30 tie at 2.0, and 4 wins as the lowest. Token 30 lies above end-of-transcript
  // and would give no text in any case.
  scores[30] = 2.0f;
  auto reader = Reader({scores});
  ASSERT_NE(reader, nullptr);
  EXPECT_THAT(Drain(*reader).items, ElementsAre(" t4"));
}

TEST_F(AsrLocalTextStreamReaderTest, SuppressedAndSpecialTokensAreCountedButNeverText) {
  // The first timestamp and no-timestamps are suppressed; a later timestamp and start-of-transcript
  // lie above end-of-transcript, where no token is text.
  auto reader = Reader({kTokens.beg, 3, kTokens.no_timestamps, kLaterTimestamp, kTokens.sot, 4});
  ASSERT_NE(reader, nullptr);
  EXPECT_THAT(Drain(*reader).items, ElementsAre(" t3", " t4"));
  // Every chosen token stays in the decoder's context.
  ASSERT_EQ(log_->decodes.size(), 7u);
  EXPECT_EQ(log_->decodes[1], (DecodeCall{{kTokens.beg}, 1}));
  // After the prompt and `beg`, 3 and `no_timestamps`, four positions are in context when 29 is
  // fed.
  EXPECT_EQ(log_->decodes[4], (DecodeCall{{kLaterTimestamp}, 4}));
  const nlohmann::json metrics = reader->GetMetadata()["metrics"];
  EXPECT_EQ(metrics["num_chunks_recognized"], 6);
  EXPECT_LE(metrics["first_chunk_latency_ms"].get<std::int64_t>(),
            metrics["e2e_generation_latency_ms"].get<std::int64_t>());
}

TEST_F(AsrLocalTextStreamReaderTest, EndOfTranscriptFirstGivesNothing) {
  auto reader = Reader({});
  ASSERT_NE(reader, nullptr);
  // The first pass answers end-of-transcript in the only window, so the stream is empty and every
  // metric stays 0.
  EXPECT_FALSE(reader->HasNext());
  EXPECT_EQ(reader->GetMetadata(), nlohmann::json::parse(R"({"metrics": {"num_chunks_recognized": 0,
                                    "first_chunk_latency_ms": 0,
                                    "e2e_generation_latency_ms": 0}})"));
}

TEST_F(AsrLocalTextStreamReaderTest, ReadWithoutHasNextDecodesTheNextToken) {
  auto reader = Reader({kTokens.beg, 6});
  ASSERT_NE(reader, nullptr);
  // `Read` runs the passes itself, skipping the suppressed `beg` to reach token 6.
  absl::StatusOr<std::string> item = reader->Read();
  ASSERT_TRUE(item.ok()) << item.status();
  EXPECT_EQ(*item, " t6");
}

TEST_F(AsrLocalTextStreamReaderTest, PromptFollowsTheModelKind) {
  struct Case {
    const char* name;
    bool multilingual;
    std::vector<std::int32_t> prompt;
    int detections;
  };
  const int language = 2;
  const Case kCases[] = {
      {"English-only", false, {kTokens.sot}, 0},
      {"multilingual", true, {kTokens.sot, kFirstLanguageToken + language, kTokens.transcribe}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<ScriptedDecoder::Log>();
    auto reader = Reader(
        [&](ScriptedDecoder& decoder) {
          if (c.multilingual) decoder.Multilingual(language);
        },
        {kTokens.transcribe, kTokens.translate, kFirstLanguageToken + language, 1});
    ASSERT_NE(reader, nullptr);
    // Language detection runs inside `Create`, before any item is asked for.
    EXPECT_EQ(log_->language_detections, c.detections);
    EXPECT_THAT(Drain(*reader).items, ElementsAre(" t1"));
    EXPECT_EQ(log_->decodes.front(), (DecodeCall{c.prompt, 0}));
  }
}

TEST_F(AsrLocalTextStreamReaderTest, FailedLanguageDetectionFailsCreation) {
  auto decoder = std::make_unique<ScriptedDecoder>(std::vector<Step>{1}, log_);
  // A negative detection result is the failure case.
  decoder->Multilingual(-1);
  EXPECT_EQ(AsrLocalTextStreamReader::Create(std::move(decoder)).status(),
            absl::InvalidArgumentError("Failed to auto-detect language"));
}

TEST_F(AsrLocalTextStreamReaderTest, FailedPassYieldsOneErrorAfterTheTextSoFar) {
  for (const Step& failure : {Step(Fail{}), Step(NoScores{})}) {
    SCOPED_TRACE(failure.index());
    // Token 4 is never reached: the failing pass ends the stream.
    auto reader = Reader({3, failure, 4});
    ASSERT_NE(reader, nullptr);
    const Drained drained = Drain(*reader);
    EXPECT_THAT(drained.items, ElementsAre(" t3"));
    EXPECT_EQ(drained.error, absl::InternalError("Failed to decode."));
    EXPECT_FALSE(reader->HasNext());
    EXPECT_EQ(reader->Read().status(), absl::InvalidArgumentError("No more tokens to read"));
  }
}

TEST_F(AsrLocalTextStreamReaderTest, StopsWhenThePromptAndTokensFillTheTextContext) {
  struct Case {
    bool multilingual;
    // The English prompt is one token and the multilingual one three, leaving 5 and 3 positions to
    // fill.
    std::size_t tokens;  // text context 6 minus the prompt
  };
  for (const Case& c : {Case{false, 5}, Case{true, 3}}) {
    SCOPED_TRACE(c.multilingual);
    log_ = std::make_shared<ScriptedDecoder::Log>();
    auto reader = Reader(
        [&](ScriptedDecoder& decoder) {
          decoder.TextContext(6);
          if (c.multilingual) decoder.Multilingual(0);
        },
        std::vector<Step>(20, 3));
    ASSERT_NE(reader, nullptr);
    const Drained drained = Drain(*reader);
    EXPECT_EQ(drained.items.size(), c.tokens);
    // A full context in the only window ends the stream normally, without an error.
    EXPECT_TRUE(drained.error.ok()) << drained.error;
    // No position at or past the context is ever fed.
    for (const DecodeCall& call : log_->decodes) {
      EXPECT_LE(call.n_past + static_cast<int>(call.tokens.size()), 6);
    }
  }
}

TEST_F(AsrLocalTextStreamReaderTest, DecodesLongAudioWindowByWindowInOrder) {
  auto reader = Reader([](ScriptedDecoder& decoder) { decoder.Windows(3); },
                       {1, kTokens.eot, 2, 5, kTokens.eot, 3});
  ASSERT_NE(reader, nullptr);
  EXPECT_THAT(Drain(*reader).items, ElementsAre(" t1", " t2", " t5", " t3"));
  // The caller encodes the first window; each later one is encoded as decoding reaches it and
  // starts again from the prompt.
  EXPECT_THAT(log_->encoded_windows, ElementsAre(1, 2));
  std::vector<DecodeCall> window_starts;
  for (const DecodeCall& call : log_->decodes) {
    if (call.n_past == 0) window_starts.push_back(call);
  }
  EXPECT_THAT(window_starts, ElementsAre(DecodeCall{{kTokens.sot}, 0}, DecodeCall{{kTokens.sot}, 0},
                                         DecodeCall{{kTokens.sot}, 0}));
  EXPECT_EQ(reader->GetMetadata()["metrics"]["num_chunks_recognized"], 4);
}

TEST_F(AsrLocalTextStreamReaderTest, AFullTextContextMovesOnToTheNextWindow) {
  auto reader = Reader(
      [](ScriptedDecoder& decoder) {
        decoder.Windows(2);
        decoder.TextContext(4);
      },
      std::vector<Step>(20, 7));
  ASSERT_NE(reader, nullptr);
  // Context 4 minus the one-token prompt leaves three tokens per window, over two windows.
  EXPECT_EQ(Drain(*reader).items.size(), 6u);
  // Only window 1 is encoded here, because the caller encodes window 0 before the reader exists.
  EXPECT_THAT(log_->encoded_windows, ElementsAre(1));
}

TEST_F(AsrLocalTextStreamReaderTest, AWindowThatCannotBeEncodedEndsWithAnError) {
  auto reader = Reader(
      [](ScriptedDecoder& decoder) {
        decoder.Windows(3);
        decoder.FailEncodingWindow(1);
      },
      {1, kTokens.eot, 2});
  ASSERT_NE(reader, nullptr);
  const Drained drained = Drain(*reader);
  EXPECT_THAT(drained.items, ElementsAre(" t1"));
  EXPECT_EQ(drained.error, absl::InternalError("Failed to encode."));
}

TEST_F(AsrLocalTextStreamReaderTest, PassesVocabularyBytesThroughUnchanged) {
  // The euro sign split over two tokens: the reader neither joins nor checks them.
  auto reader = Reader(
      [](ScriptedDecoder& decoder) {
        decoder.Word(1, "\xE2\x82");
        decoder.Word(2, "\xAC");
      },
      {1, 2});
  ASSERT_NE(reader, nullptr);
  // Each item holds exactly the bytes of its vocabulary entry.
  EXPECT_THAT(Drain(*reader).items, ElementsAre("\xE2\x82", "\xAC"));
}

}  // namespace
}  // namespace velkara::library

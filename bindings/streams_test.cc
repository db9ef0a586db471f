// Streams and text filters as a host reads them. No text stream can be made through the C
// interface yet: the tests make one in C++ and hand its holder over, as a host receives one.
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "bindings/host_for_testing.h"
#include "bindings/kinds.h"
#include "bindings/runtime/ledger.h"
#include "bindings/velkara.h"
#include "gmock/gmock.h"
#include "graphs/schema/data_schema.h"
#include "gtest/gtest.h"
#include "library/core/blocking_stream.h"
#include "library/core/text_processing/emoji_remover.h"
#include "library/core/text_processing/emotion_extractor.h"
#include "library/core/text_processing/sentence_stream.h"
#include "library/speech/speech_types.h"
#include "tests/support/vector_stream.h"

namespace velkara::bindings {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using testing::VectorStream;

// One Read through the C interface, as the text of the item or "CODE: message" of the failure.
std::string ReadOne(void* stream) {
  // Each Read returns a new StatusOr box, whether it succeeds or fails. The branch takes either
  // the item's text or the status rendered as "CODE: message". The box is deleted only after
  // TakeText has turned the chosen part into a std::string.
  void* box = velkara_InputStream_string_Read(stream);
  std::string result = velkara_StatusOr_string_ok(box)
                           ? TakeText(velkara_StatusOr_string_value(box))
                           : TakeText(velkara_Status_ToString(velkara_StatusOr_string_status(box)));
  velkara_StatusOr_string_delete(box);
  return result;
}

// Reads through the C interface until HasNext turns false. A failed Read is kept as its status
// text, so the vector holds items and errors mixed, in the order they arrived.
std::vector<std::string> Drain(void* stream) {
  std::vector<std::string> items;
  while (velkara_InputStream_string_HasNext(stream)) items.push_back(ReadOne(stream));
  return items;
}

// Does the same drain on the C++ stream directly, rendering failures the same way as ReadOne. That
// lets its result be compared with Drain element for element.
std::vector<std::string> DrainCxx(InputStream<std::string>& stream) {
  std::vector<std::string> items;
  while (stream.HasNext()) {
    absl::StatusOr<std::string> item = stream.Read();
    items.push_back(item.ok() ? *item : item.status().ToString());
  }
  return items;
}

// A filter family's Create, and its box's ok, value and delete.
struct Filter {
  // The family word that FILTER pastes into every velkara_StatusOr_<word>_* and velkara_<word>_*
  // symbol. SCOPED_TRACE also uses it as the label.
  const char* word;
  // Every family gets the same two-argument signature. Only SubstringRemover uses substrings; the
  // other lambdas discard it.
  void* (*create)(void* source, void* substrings);
  bool (*ok)(void*);
  void* (*value)(void*);
  void* (*status)(void*);
  // destroy frees the StatusOr box returned by create. release (velkara_<word>_delete) frees the
  // filter taken out of that box.
  void (*destroy)(void*);
  bool (*has_next)(void*);
  void (*release)(void*);
  std::vector<std::string> after_end;  // what Read gives once HasNext is false, in order
};

// The create expression becomes a lambda with no captures, which converts to the plain function
// pointer. The trailing brace list fills after_end.
#define FILTER(w, create_expr, ...)                                                            \
  Filter {                                                                                     \
#w, [](void* source,                                                                       \
           void* substrings) -> void* { return create_expr; }, &velkara_StatusOr_##w##_ok,     \
                                                            &velkara_StatusOr_##w##_value,     \
                                                            &velkara_StatusOr_##w##_status,    \
                                                            &velkara_StatusOr_##w##_delete,    \
                                                            &velkara_##w##_HasNext,            \
                                                            &velkara_##w##_delete, __VA_ARGS__ \
  }

// Built once on first use and never freed, so the references it returns stay valid for the whole
// run. Past the end, each family answers with its own code and wording. EmotionExtractor gives a
// different first status before repeating its second one.
const std::vector<Filter>& Filters() {
  static const auto* filters = new std::vector<Filter>{
      FILTER(EmojiRemover, ((void)substrings, velkara_EmojiRemover_Create(source)),
             {"OUT_OF_RANGE: End of stream.", "OUT_OF_RANGE: End of stream."}),
      FILTER(EmotionExtractor, ((void)substrings, velkara_EmotionExtractor_Create(source)),
             {"INVALID_ARGUMENT: No more text chunks to process.",
              "INVALID_ARGUMENT: Stream is finished.", "INVALID_ARGUMENT: Stream is finished."}),
      FILTER(SentenceStream, ((void)substrings, velkara_SentenceStream_Create(source)),
             {"INTERNAL: Stream is empty.", "INTERNAL: Stream is empty."}),
      FILTER(SubstringRemover, velkara_SubstringRemover_Create(source, substrings),
             {"INVALID_ARGUMENT: Stream is empty.", "INVALID_ARGUMENT: Stream is empty."}),
      FILTER(
          TextInBracketsRemover, ((void)substrings, velkara_TextInBracketsRemover_Create(source)),
          {"INVALID_ARGUMENT: No more data available", "INVALID_ARGUMENT: No more data available"}),
  };
  return *filters;
}

// Every filter is made over the same two chunks, read to the end, then read further to check its
// end-of-stream statuses. One empty substring list serves all the families.
TEST(StreamsTest, EachFilterReadsThroughItsSourceAndEndsWithItsOwnStatus) {
  void* substrings = velkara_vector_string_new();
  for (const Filter& f : Filters()) {
    SCOPED_TRACE(f.word);
    // TextStream returns a new holder that the test owns. The filter must hold its own share of
    // the stream, because the holder is deleted before any read.
    TextHolder* source = TextStream({"Hello there. ", "Bye."});
    void* box = f.create(source, substrings);
    delete source;  // the filter keeps its own share
    ASSERT_TRUE(f.ok(box));
    // The filter handle is taken out before its box is destroyed. The reads below then rely on it
    // outliving the box.
    void* filter = f.value(box);
    f.destroy(box);
    std::string text;
    while (f.has_next(filter)) text += ReadOne(filter);
    EXPECT_EQ(text, "Hello there. Bye.");
    // Reading past the end keeps returning failures. Each expected entry is one more Read, checked
    // in order.
    for (const std::string& expected : f.after_end) EXPECT_EQ(ReadOne(filter), expected);
    f.release(filter);
  }
  velkara_vector_string_delete(substrings);
}

// A null source and a holder with no stream are both refused at Create with the same status. The
// failed box still has to be destroyed.
TEST(StreamsTest, AFilterIsNotMadeOverNoStream) {
  void* substrings = velkara_vector_string_new();
  TextHolder empty;
  for (const Filter& f : Filters()) {
    SCOPED_TRACE(f.word);
    for (void* source : {static_cast<void*>(nullptr), static_cast<void*>(&empty)}) {
      void* box = f.create(source, substrings);
      EXPECT_FALSE(f.ok(box));
      EXPECT_EQ(TakeText(velkara_Status_ToString(f.status(box))),
                "INVALID_ARGUMENT: Input stream is invalid");
      f.destroy(box);
    }
  }
  velkara_vector_string_delete(substrings);
  // The empty holder read directly gives the same refusal. HasNext is false, and Read returns a
  // failure box rather than an item.
  EXPECT_FALSE(velkara_InputStream_string_HasNext(&empty));
  EXPECT_EQ(ReadOne(&empty), "INVALID_ARGUMENT: Input stream is invalid");
}

// The error that closes a BlockingStream counts as one more item. HasNext stays true until it is
// read, and asking twice does not consume it.
TEST(StreamsTest, ABlockingStreamClosedWithAnErrorDeliversItOnce) {
  auto blocking = std::make_shared<library::BlockingStream<std::string>>();
  blocking->Close(absl::InternalError("boom"));
  // The holder's address is what the C stream functions take as the stream.
  TextHolder source = blocking;
  EXPECT_TRUE(velkara_InputStream_string_HasNext(&source));
  EXPECT_TRUE(velkara_InputStream_string_HasNext(&source));
  EXPECT_EQ(ReadOne(&source), "INTERNAL: boom");
  EXPECT_FALSE(velkara_InputStream_string_HasNext(&source));
}

// The C chain of EmojiRemover feeding SentenceStream must yield exactly what the same chain built
// in C++ yields over the same chunks.
TEST(StreamsTest, TwoChainedFiltersReadAsTheLibraryChainsThem) {
  const std::vector<absl::StatusOr<std::string>> chunks = {"Hi \xF0\x9F\x98\x80 there", ". How",
                                                           " are you? Fine"};
  TextHolder* source = TextStream(chunks);
  void* emoji_box = velkara_EmojiRemover_Create(source);
  delete source;
  void* emoji = velkara_StatusOr_EmojiRemover_value(emoji_box);
  velkara_StatusOr_EmojiRemover_delete(emoji_box);
  void* sentence_box = velkara_SentenceStream_Create(emoji);
  // Deleting the emoji remover's handle here leaves the chain working only if the sentence stream
  // keeps its own share of its source.
  velkara_EmojiRemover_delete(emoji);
  void* sentences = velkara_StatusOr_SentenceStream_value(sentence_box);
  velkara_StatusOr_SentenceStream_delete(sentence_box);

  // VectorStream replays the same chunk list. The .value() calls assume both Creates succeed.
  auto cxx = SentenceStream::Create(
                 EmojiRemover::Create(std::make_shared<VectorStream<std::string>>(chunks)).value())
                 .value();
  const std::vector<std::string> expected = DrainCxx(*cxx);
  EXPECT_THAT(Drain(sentences), ElementsAreArray(expected));
  // Without this check, two empty or single-item results would also match. With more than one
  // item, the order is compared too.
  EXPECT_GT(expected.size(), 1u);
  velkara_SentenceStream_delete(sentences);
}

// Clearing and deleting the list right after Create must not stop "XX" from being removed. This
// shows Create took a copy.
TEST(StreamsTest, TheSubstringListIsCopied) {
  void* substrings = velkara_vector_string_new();
  velkara_vector_string_push_back(substrings, "XX");
  TextHolder* source = TextStream({"a XXb", " XXc"});
  void* box = velkara_SubstringRemover_Create(source, substrings);
  delete source;
  velkara_vector_string_clear(substrings);
  velkara_vector_string_delete(substrings);
  void* remover = velkara_StatusOr_SubstringRemover_value(box);
  velkara_StatusOr_SubstringRemover_delete(box);
  std::string text;
  for (const std::string& item : Drain(remover)) text += item;
  // Each "XX" is removed with nothing put in its place, so "a XXb" and " XXc" join to "a b c".
  EXPECT_EQ(text, "a b c");
  velkara_SubstringRemover_delete(remover);
}

// The C extractor and a C++ one over the same chunks must report the same emotion before and after
// ExtractEmotion. They must then yield the same remaining items.
TEST(StreamsTest, TheEmotionExtractorAnswersAsTheLibraryDoes) {
  const std::vector<absl::StatusOr<std::string>> chunks = {"|hap", "py| Hello", " there"};
  TextHolder* source = TextStream(chunks);
  void* box = velkara_EmotionExtractor_Create(source);
  delete source;
  void* extractor = velkara_StatusOr_EmotionExtractor_value(box);
  velkara_StatusOr_EmotionExtractor_delete(box);
  auto cxx = EmotionExtractor::Create(std::make_shared<VectorStream<std::string>>(chunks)).value();
  EXPECT_EQ(TakeText(velkara_EmotionExtractor_emotion(extractor)), cxx->emotion());
  EXPECT_EQ(TakeText(velkara_EmotionExtractor_ExtractEmotion(extractor)), cxx->ExtractEmotion());
  EXPECT_EQ(TakeText(velkara_EmotionExtractor_emotion(extractor)), cxx->emotion());
  // Without this check, the equalities above would also pass if both sides returned empty text.
  EXPECT_FALSE(cxx->emotion().empty());
  EXPECT_THAT(Drain(extractor), ElementsAreArray(DrainCxx(*cxx)));
  velkara_EmotionExtractor_delete(extractor);
}

// Covers Read for the element types other than string: shared BaseData pointers, SpeechChunk and
// TTSOutput.
TEST(StreamsTest, ItemsOfEveryElementType) {
  auto text = std::make_shared<graphs::Text>("shared");
  std::shared_ptr<InputStream<std::shared_ptr<graphs::BaseData>>> values =
      std::make_shared<VectorStream<std::shared_ptr<graphs::BaseData>>>(
          std::vector<absl::StatusOr<std::shared_ptr<graphs::BaseData>>>{text});
  // These functions take the address of a shared_ptr to the stream, the way the string functions
  // take a TextHolder.
  ASSERT_TRUE(velkara_InputStream_SharedPtr_BaseData_HasNext(&values));
  void* value_box = velkara_InputStream_SharedPtr_BaseData_Read(&values);
  // value_ref lends the shared_ptr held inside the box. It must be used before the box is deleted.
  auto* held = static_cast<std::shared_ptr<graphs::BaseData>*>(
      velkara_StatusOr_SharedPtr_BaseData_value_ref(value_box));
  EXPECT_EQ(held->get(), text.get());  // shared, not copied
  velkara_StatusOr_SharedPtr_BaseData_delete(value_box);
  EXPECT_FALSE(velkara_InputStream_SharedPtr_BaseData_HasNext(&values));

  SpeechChunk chunk;
  chunk.sample_rate = 22050;
  std::shared_ptr<InputStream<SpeechChunk>> speech =
      std::make_shared<VectorStream<SpeechChunk>>(std::vector<absl::StatusOr<SpeechChunk>>{chunk});
  void* speech_box = velkara_InputStream_SpeechChunk_Read(&speech);
  // Unlike value_ref, value returns a separate SpeechChunk that is still read after the box is
  // deleted.
  void* copy = velkara_StatusOr_SpeechChunk_value(speech_box);
  EXPECT_EQ(static_cast<SpeechChunk*>(copy)->sample_rate, 22050);
  velkara_StatusOr_SpeechChunk_delete(speech_box);

  graphs::TTSOutput output;
  output.text = "said";
  std::shared_ptr<InputStream<graphs::TTSOutput>> outputs =
      std::make_shared<VectorStream<graphs::TTSOutput>>(
          std::vector<absl::StatusOr<graphs::TTSOutput>>{output});
  void* output_box = velkara_InputStream_TTSOutput_Read(&outputs);
  EXPECT_EQ(TakeText(velkara_TTSOutput_text_get(velkara_StatusOr_TTSOutput_value_ref(output_box))),
            "said");
  velkara_StatusOr_TTSOutput_delete(output_box);
  // The stream holds one item, so this second Read is the end-of-stream failure.
  void* end = velkara_InputStream_TTSOutput_Read(&outputs);
  EXPECT_EQ(TakeText(velkara_Status_ToString(velkara_StatusOr_TTSOutput_status(end))),
            "OUT_OF_RANGE: End of stream.");
  velkara_StatusOr_TTSOutput_delete(end);
  // Its _delete comes with the speech exports.
  ASSERT_TRUE(Ledger::Release(copy, kind::SpeechChunk));
  delete static_cast<SpeechChunk*>(copy);
}

}  // namespace
}  // namespace velkara::bindings

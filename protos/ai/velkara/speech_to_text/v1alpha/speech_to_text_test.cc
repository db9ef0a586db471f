/*
 * Pins the byte encoding and oneof behaviour of the streaming speech-to-text request and response.
 * A request's payload is a oneof of config (field 1), audio (field 2) and end-of-stream (field 3):
 * setting or merging a second member replaces the first, and an empty member still occupies the
 * slot. The silence threshold keeps presence, so an explicit zero is still written. The response
 * keeps a deprecated single result alongside the repeated list, and both survive a round trip.
 */
#include <string>

#include "ai/velkara/speech_to_text/v1alpha/speech_to_text.pb.h"
#include "gtest/gtest.h"
#include "protos/wire_test_util.h"

namespace ai::velkara::speech_to_text::v1alpha {
namespace {

using ::velkara::testing::Bytes;
using ::velkara::testing::Parse;
using ::velkara::testing::Serialize;

TEST(SpeechToTextSchemaTest, RequestsWriteOnlyTheirPayloadMember) {
  // Each case pairs a request built in code with the exact bytes it must encode to; the same bytes
  // are then parsed to check that the same oneof member comes back.
  struct Case {
    std::string name;
    StreamTranscribeRequest request;
    std::string bytes;
  };
  // EN_US is written as language_code field 1 with value 1, inside config field 1.
  Case config{"config", {}, Bytes({0x0A, 0x02, 0x08, 0x01})};
  config.request.mutable_config()->set_language_code(language_codes::EN_US);
  // Because the threshold has presence, the explicit 0 is written as 0x10 0x00 and the config
  // grows to 4 bytes.
  Case zero_threshold{"explicit zero threshold", {}, Bytes({0x0A, 0x04, 0x08, 0x01, 0x10, 0x00})};
  zero_threshold.request.mutable_config()->set_language_code(language_codes::EN_US);
  zero_threshold.request.mutable_config()->set_silence_duration_threshold_ms(0);
  // Setting an empty content still selects the audio member, so an empty field 2 (0x12 0x00) is
  // written.
  Case audio{"empty audio", {}, Bytes({0x12, 0x00})};
  audio.request.mutable_audio()->set_content("");
  // The audio content is bytes, not a string, so 0xFF and an embedded NUL pass through unchanged.
  Case binary_audio{"binary audio", {}, Bytes({0x12, 0x04, 0x0A, 0x02, 0xFF, 0x00})};
  binary_audio.request.mutable_audio()->set_content(std::string("\xFF\x00", 2));
  Case end{"end of stream", {}, Bytes({0x1A, 0x00})};
  end.request.mutable_end_of_stream();
  // With no member set the request encodes to nothing, and parsing the empty input gives
  // PAYLOAD_NOT_SET.
  Case none{"no payload", {}, ""};

  for (const Case& c : {config, zero_threshold, audio, binary_audio, end, none}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Serialize(c.request), c.bytes);
    EXPECT_EQ(Parse<StreamTranscribeRequest>(c.bytes).payload_case(), c.request.payload_case());
  }
}

TEST(SpeechToTextSchemaTest, ClearingTheThresholdRemovesIt) {
  StreamTranscribeRequest::StreamTranscribeConfig config;
  config.set_silence_duration_threshold_ms(0);
  EXPECT_TRUE(config.has_silence_duration_threshold_ms());
  // Clearing removes presence, unlike setting the value to 0.
  config.clear_silence_duration_threshold_ms();
  EXPECT_FALSE(config.has_silence_duration_threshold_ms());
  EXPECT_EQ(Serialize(config), "");
}

TEST(SpeechToTextSchemaTest, SettingOrMergingAnotherMemberReplacesThePayload) {
  StreamTranscribeRequest request;
  request.mutable_config()->set_language_code(language_codes::EN_US);
  // Selecting audio drops the config built on the previous line.
  request.mutable_audio()->set_content("pcm");
  EXPECT_FALSE(request.has_config());
  EXPECT_EQ(request.payload_case(), StreamTranscribeRequest::kAudio);

  StreamTranscribeRequest config;
  config.mutable_config()->set_language_code(language_codes::JA_JP);
  // Merging a message whose payload is a different member replaces the payload rather than
  // combining the two.
  request.MergeFrom(config);
  EXPECT_EQ(request.payload_case(), StreamTranscribeRequest::kConfig);
  EXPECT_EQ(request.config().language_code(), language_codes::JA_JP);
  EXPECT_EQ(Serialize(request), Serialize(config));

  request.clear_payload();
  EXPECT_EQ(request.payload_case(), StreamTranscribeRequest::PAYLOAD_NOT_SET);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The deprecated transcription_result belongs to the response_payload oneof, while
// transcription_results is a separate repeated field, so both are set at once and both are
// preserved.
TEST(SpeechToTextSchemaTest, ResponseKeepsTheDeprecatedResultBesideTheList) {
  StreamTranscribeResponse response;
  response.mutable_transcription_result()->add_alternatives()->set_transcript("old");
  for (const char* text : {"one", "two"}) {
    TranscriptionResult* result = response.add_transcription_results();
    result->add_alternatives()->set_transcript(text);
    result->set_is_final(true);
  }
  const StreamTranscribeResponse parsed = Parse<StreamTranscribeResponse>(Serialize(response));
  EXPECT_EQ(parsed.response_payload_case(), StreamTranscribeResponse::kTranscriptionResult);
  EXPECT_EQ(parsed.transcription_result().alternatives(0).transcript(), "old");
  ASSERT_EQ(parsed.transcription_results_size(), 2);
  EXPECT_EQ(parsed.transcription_results(1).alternatives(0).transcript(), "two");
  EXPECT_EQ(Serialize(parsed), Serialize(response));
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace ai::velkara::speech_to_text::v1alpha

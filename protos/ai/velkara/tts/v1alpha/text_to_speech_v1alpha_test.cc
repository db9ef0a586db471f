/*
 * Pins the encoding and in-memory behaviour of the text-to-speech v1alpha messages. Audio configs
 * write only non-default scalars, a request with ElevenLabs metadata sets just three top-level
 * fields, and phoneme timestamps nest under field 3. With no timing set, the response reports an
 * unset oneof. The last two tests use FullRequest to check that Swap exchanges everything, unknown
 * fields included, between messages on the same arena, and that assigning a heap message into an
 * arena message leaves all data on the arena.
 */
#include <string>

#include "ai/velkara/tts/v1alpha/text_to_speech_v1alpha.pb.h"
#include "google/protobuf/arena.h"
#include "gtest/gtest.h"
#include "protos/wire_test_util.h"

namespace ai::velkara::tts::v1alpha {
namespace {

using ::velkara::testing::Bytes;
using ::velkara::testing::Parse;
using ::velkara::testing::Serialize;

TEST(TextToSpeechSchemaTest, AudioConfigWritesOnlyNonDefaultFields) {
  AudioConfig config;
  config.set_audio_encoding(LINEAR16);
  // A sample rate of 0 is skipped, leaving only audio_encoding field 1 with LINEAR16 = 1.
  config.set_sample_rate_hertz(0);
  EXPECT_EQ(Serialize(config), Bytes({0x08, 0x01}));
  config.set_sample_rate_hertz(16000);
  // 16000 is 0x3E80; its low 7 bits (0) go out with the continuation bit as 0x80, and the
  // remaining 16000 >> 7 = 125 goes out as 0x7D, under field 3 (tag 0x18).
  EXPECT_EQ(Serialize(config), Bytes({0x08, 0x01, 0x18, 0x80, 0x7D}));
  // -0.0 has its sign bit set, so it is not all-zero and is written: pitch field 5 as a fixed
  // 64-bit value (tag 0x29), little-endian, ending in 0x80.
  config.set_pitch(-0.0);
  EXPECT_EQ(Serialize(config),
            Bytes({0x08, 0x01, 0x18, 0x80, 0x7D, 0x29, 0, 0, 0, 0, 0, 0, 0, 0x80}));
}

TEST(TextToSpeechSchemaTest, ElevenLabsRequestCarriesNoAudioConfigOrModel) {
  SynthesizeSpeechRequest request;
  request.mutable_input()->set_text("hi");
  request.mutable_voice()->set_name("speaker");
  auto* eleven_labs = request.mutable_provider_metadata()->mutable_eleven_labs_metadata();
  eleven_labs->set_voice_id("speaker");
  (*eleven_labs->mutable_query_params()->mutable_fields())["enable_logging"].set_bool_value(false);
  (*eleven_labs->mutable_request_params()->mutable_fields())["model_id"].set_string_value("m");

  const SynthesizeSpeechRequest parsed = Parse<SynthesizeSpeechRequest>(Serialize(request));
  const auto* reflection = parsed.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(parsed, &fields);
  std::vector<int> numbers;
  for (const auto* field : fields) numbers.push_back(field->number());
  // ListFields reports only the fields that are set, in number order: input, voice and
  // provider_metadata. Neither an audio config nor a model_id appears.
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(parsed.provider_metadata().provider_metadata_case(),
            ProviderMetadata::kElevenLabsMetadata);
  EXPECT_EQ(parsed.provider_metadata()
                .eleven_labs_metadata()
                .request_params()
                .fields()
                .at("model_id")
                .string_value(),
            "m");
}

TEST(TextToSpeechSchemaTest, PhonemeTimestampsAreWrittenUnderFieldThree) {
  PhonemeTimingInfo info;
  PhonemeTimestamp* first = info.add_phoneme_timestamps();
  first->set_phoneme("a");
  PhonemeTimestamp* second = info.add_phoneme_timestamps();
  second->set_phoneme("b");
  second->mutable_start_time()->set_nanos(5);
  // The first timestamp holds only phoneme field 1. The second also has start_time field 2,
  // containing only nanos (field 2, value 5), because its zero seconds are not written.
  EXPECT_EQ(Serialize(info), Bytes({0x1A, 0x03, 0x0A, 0x01, 'a', 0x1A, 0x07, 0x0A, 0x01, 'b', 0x12,
                                    0x02, 0x10, 0x05}));
}

TEST(TextToSpeechSchemaTest, ResponseWithoutTimingReportsTheOneofUnset) {
  SynthesizeSpeechResponse response;
  response.set_audio_content(std::string("\x00\xFF", 2));
  const SynthesizeSpeechResponse parsed = Parse<SynthesizeSpeechResponse>(Serialize(response));
  EXPECT_EQ(parsed.timing_info_case(), SynthesizeSpeechResponse::TIMING_INFO_NOT_SET);
  EXPECT_FALSE(parsed.has_phoneme_timing_info());
  EXPECT_EQ(parsed.phoneme_timing_info().phoneme_timestamps_size(), 0);
  // Reading an unset message member of a oneof returns the shared default instance, not a fresh
  // object.
  EXPECT_EQ(&parsed.phoneme_timing_info(), &PhonemeTimingInfo::default_instance());
  EXPECT_EQ(parsed.audio_content(), std::string("\x00\xFF", 2));
}

// Builds a request with text, voice, audio config, ElevenLabs voice id and model id all set, so
// each test can compare a fully populated message.
SynthesizeSpeechRequest FullRequest(const std::string& text) {
  SynthesizeSpeechRequest request;
  request.mutable_input()->set_text(text);
  request.mutable_voice()->set_name("v");
  request.mutable_audio_config()->set_audio_encoding(LINEAR16);
  request.mutable_provider_metadata()->mutable_eleven_labs_metadata()->set_voice_id("e");
  request.set_model_id("m");
  return request;
}

TEST(TextToSpeechSchemaTest, SwapOnOneArenaExchangesEverythingIncludingUnknownFields) {
  google::protobuf::Arena arena;
  auto* a = google::protobuf::Arena::CreateMessage<SynthesizeSpeechRequest>(&arena);
  auto* b = google::protobuf::Arena::CreateMessage<SynthesizeSpeechRequest>(&arena);
  a->CopyFrom(FullRequest("a"));
  // 0x30 0x09 is field 6 as a varint with value 9, which the schema doesn't declare; it is kept as
  // unknown data and is part of a_bytes.
  ASSERT_TRUE(a->MergeFromString(Bytes({0x30, 0x09})));  // Unknown field 6.
  const std::string a_bytes = Serialize(*a);
  b->mutable_input()->set_text("b");
  const std::string b_bytes = Serialize(*b);

  // Both messages live on the same arena, and the serialized bytes show that every field, the
  // unknown field included, moves to the other message.
  a->Swap(b);
  EXPECT_EQ(Serialize(*a), b_bytes);
  EXPECT_EQ(Serialize(*b), a_bytes);
}

TEST(TextToSpeechSchemaTest, MovingIntoAnArenaMessageCopies) {
  google::protobuf::Arena arena;
  SynthesizeSpeechRequest heap = FullRequest("x");
  const std::string bytes = Serialize(heap);
  auto* on_arena = google::protobuf::Arena::CreateMessage<SynthesizeSpeechRequest>(&arena);
  *on_arena = std::move(heap);
  EXPECT_EQ(Serialize(*on_arena), bytes);
  EXPECT_EQ(on_arena->GetArena(), &arena);
  EXPECT_EQ(on_arena->input().GetArena(), &arena);
}

}  // namespace
}  // namespace ai::velkara::tts::v1alpha

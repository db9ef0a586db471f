/*
 * Checks the language-code enum options and the wire behaviour of Voice. Each language value
 * carries its tag and display name as enum-value options. Voice keeps an undeclared language
 * number, handles its tts_metadata oneof by replacing or merging, writes doubles unless every bit
 * is zero, and orders map entries by key. A final descriptor check fixes the order of Voice's
 * nested types.
 */
#include <string>

#include "ai/velkara/language_codes/language_codes.pb.h"
#include "ai/velkara/voices/voices.pb.h"
#include "gtest/gtest.h"
#include "protos/wire_test_util.h"

namespace ai::velkara::voices {
namespace {

using ::velkara::testing::Bytes;
using ::velkara::testing::Parse;
using ::velkara::testing::Serialize;

TEST(LanguageCodesSchemaTest, ValuesCarryTheirTagAndNameAsOptions) {
  // A null tag or name means the value must not carry that option at all.
  struct Case {
    language_codes::LanguageCode code;
    const char* tag;
    const char* name;
  };
  const Case kCases[] = {
      {language_codes::LANGUAGE_CODE_UNSPECIFIED, nullptr, nullptr},
      {language_codes::EN_US, "en-US", "English"},
      {language_codes::ZH_CN, "zh-CN", "Chinese"},
      {language_codes::KO_KR, "ko-KR", "Korean"},
      {language_codes::JA_JP, "ja-JP", "Japanese"},
      {language_codes::RU_RU, "ru-RU", "Russian"},
      {language_codes::AUTO, "AUTO", "Auto Detect"},
  };
  const auto* descriptor = language_codes::LanguageCode_descriptor();
  // Seven values, the same as the table rows, so the loop covers every declared value.
  ASSERT_EQ(descriptor->value_count(), 7);
  for (const Case& c : kCases) {
    const auto& options = descriptor->FindValueByNumber(c.code)->options();
    SCOPED_TRACE(language_codes::LanguageCode_Name(c.code));
    EXPECT_EQ(options.HasExtension(language_codes::language_code_string), c.tag != nullptr);
    EXPECT_EQ(options.HasExtension(language_codes::language_name), c.name != nullptr);
    // Reading an absent string extension returns an empty string, which the ternary mirrors.
    EXPECT_EQ(options.GetExtension(language_codes::language_code_string), c.tag ? c.tag : "");
    EXPECT_EQ(options.GetExtension(language_codes::language_name), c.name ? c.name : "");
  }
}

TEST(VoicesSchemaTest, UndeclaredLanguageNumberSurvivesARoundTrip) {
  // 0x50 is field 10 as a varint; the value 9 is not declared in the enum, yet it is kept in the
  // field itself and written back unchanged.
  const Voice voice = Parse<Voice>(Bytes({0x50, 0x09}));
  EXPECT_EQ(static_cast<int>(voice.language()), 9);
  EXPECT_EQ(Serialize(voice), Bytes({0x50, 0x09}));
}

TEST(VoicesSchemaTest, SettingAnotherMetadataMemberReplacesTheFirst) {
  Voice voice;
  voice.mutable_elevenlabs_metadata()->set_voice_id("e");
  voice.mutable_velkara_v3_metadata()->set_voice_id("v");
  EXPECT_FALSE(voice.has_elevenlabs_metadata());
  EXPECT_EQ(voice.tts_metadata_case(), Voice::kVelkaraV3Metadata);
  // Field 102 is the two-byte tag 0xB2 0x06.
  EXPECT_EQ(Serialize(voice), Bytes({0xB2, 0x06, 0x03, 0x0A, 0x01, 'v'}));
  voice.clear_tts_metadata();
  EXPECT_EQ(voice.tts_metadata_case(), Voice::TTS_METADATA_NOT_SET);
}

TEST(VoicesSchemaTest, MergeReplacesADifferentMemberAndMergesTheSameOne) {
  Voice target;
  target.mutable_elevenlabs_metadata()->set_voice_id("e");
  target.mutable_elevenlabs_metadata()->add_high_quality_base_model_ids("m1");

  Voice same;
  same.mutable_elevenlabs_metadata()->add_high_quality_base_model_ids("m2");
  // When both sides hold the same member, the merge works field by field: the target keeps its
  // voice_id and the repeated model ids are appended, giving m1 and m2.
  target.MergeFrom(same);
  EXPECT_EQ(target.elevenlabs_metadata().voice_id(), "e");
  EXPECT_EQ(target.elevenlabs_metadata().high_quality_base_model_ids_size(), 2);

  Voice other;
  other.mutable_velkara_v2_metadata()->set_custom(true);
  // A different member in the source discards the target's ElevenLabs data entirely, so the result
  // encodes the same as `other`.
  target.MergeFrom(other);
  EXPECT_EQ(target.tts_metadata_case(), Voice::kVelkaraV2Metadata);
  EXPECT_TRUE(target.velkara_v2_metadata().custom());
  EXPECT_EQ(Serialize(target), Serialize(other));
}

TEST(VoicesSchemaTest, DoublesAreWrittenUnlessAllBitsAreZero) {
  Voice voice;
  voice.set_pitch(0.0);
  EXPECT_EQ(Serialize(voice), "");
  // Positive zero is all zero bits and is skipped; -0.0 sets the sign bit and is written as pitch
  // field 4 (tag 0x21).
  voice.set_pitch(-0.0);
  EXPECT_EQ(Serialize(voice), Bytes({0x21, 0, 0, 0, 0, 0, 0, 0, 0x80}));
}

TEST(VoicesSchemaTest, DeterministicMapOrderDoesNotDependOnInsertion) {
  Voice forward;
  (*forward.mutable_phonemes_overrides())["a"] = "1";
  (*forward.mutable_phonemes_overrides())["b"] = "2";
  Voice backward;
  (*backward.mutable_phonemes_overrides())["b"] = "2";
  (*backward.mutable_phonemes_overrides())["a"] = "1";
  // Serialize is deterministic, so entries are sorted by key; each is written under field 7 (0x3A)
  // as a 6-byte key/value entry.
  EXPECT_EQ(Serialize(forward), Serialize(backward));
  EXPECT_EQ(Serialize(forward), Bytes({0x3A, 0x06, 0x0A, 0x01, 'a', 0x12, 0x01, '1', 0x3A, 0x06,
                                       0x0A, 0x01, 'b', 0x12, 0x01, '2'}));
}

TEST(VoicesSchemaTest, NestedTypesAreDeclaredMapEntryFirst) {
  const auto* voice = Voice::descriptor();
  // The generated map entry type counts as a nested type and must sit at index 0, before
  // ElevenLabsMetadata.
  ASSERT_EQ(voice->nested_type_count(), 2);
  EXPECT_EQ(voice->nested_type(0)->name(), "PhonemesOverridesEntry");
  EXPECT_EQ(voice->nested_type(1)->name(), "ElevenLabsMetadata");
}

}  // namespace
}  // namespace ai::velkara::voices

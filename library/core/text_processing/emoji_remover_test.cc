#include "library/core/text_processing/emoji_remover.h"

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/core/text_processing/internal/random_chunks_for_testing.h"
#include "tests/support/vector_stream.h"
#include "unicode/uchar.h"
#include "unicode/ucnv.h"
#include "unicode/utf16.h"
#include "unicode/utf8.h"

namespace velkara {
namespace {

using testing::Drain;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::VectorStream;

std::shared_ptr<EmojiRemover> Over(std::vector<absl::StatusOr<std::string>> chunks,
                                   nlohmann::json metadata = nullptr) {
  return EmojiRemover::Create(
             std::make_shared<VectorStream<std::string>>(std::move(chunks), std::move(metadata)))
      .value();
}

TEST(EmojiRemoverTest, FiltersEachChunk) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case kCases[] = {
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81", ""},  // Only emoji: an empty result, not skipped.
      {"\xF0\x9F\x98\x80 hi", " hi"},            // Nothing was put out before the space.
      {"a \xF0\x9F\x98\x80 b", "a b"},
      {"a  b", "a b"},
      {"a\t\tb", "a\t\tb"},
      {"a\n\nb", "a\n\nb"},
      {"#1 * 2", "1 2"},
      {"0123456789", "0123456789"},
      {"\xF0\x9D\x90\x80", "\xF0\x9D\x90\x80"},    // U+1D400 is no emoji and stays once.
      {"1\xEF\xB8\x8F\xE2\x83\xA3", "1"},          // Keycap one.
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7!", "!"},  // A flag.
      // Family: man, ZWJ, woman, ZWJ, girl.
      {"x\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7y", "xy"},
      {"\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD", ""},  // Waving hand with a skin tone.
      {"\xC2\xA9 \xC2\xAE \xE2\x84\xA2 \xE2\x80\xBC.", " ."},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // An ill-formed byte becomes U+FFFD.
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const Case& c : kCases) {
    auto remover = Over({c.input});
    EXPECT_THAT(Drain(*remover), ElementsAre(c.expected)) << c.input;
  }
}

TEST(EmojiRemoverTest, SpacesAreCollapsedOnlyWithinAChunk) {
  EXPECT_THAT(Drain(*Over({"a ", " b"})), ElementsAre("a ", " b"));
}

TEST(EmojiRemoverTest, CharacterSplitAcrossChunksArrivesWhole) {
  struct Case {
    std::vector<absl::StatusOr<std::string>> chunks;
    std::vector<std::string> expected;
  };
  const Case kCases[] = {
      // U+65E5 split after one and after two of its three bytes.
      {{"a\xE6",
        "\x97\xA5"
        "b"},
       {"a",
        "\xE6\x97\xA5"
        "b"}},
      {{"a\xE6\x97",
        "\xA5"
        "b"},
       {"a",
        "\xE6\x97\xA5"
        "b"}},
      // An emoji split in three is still removed.
      {{"x\xF0\x9F", "\x98", "\x80y"}, {"x", "", "y"}},
      // A dangling tail at the end of the stream is one U+FFFD.
      {{"ok\xF0\x9F\x98"}, {"ok", "\xEF\xBF\xBD"}},
      // A byte that cannot continue the held sequence makes it ill-formed.
      {{"\xE6", "z"},
       {"",
        "\xEF\xBF\xBD"
        "z"}},
      // E0 80 can never become well-formed, so it is not held back.
      {{"\xE0\x80", "\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD"}},
  };
  for (const Case& c : kCases) {
    auto remover = Over(c.chunks);
    EXPECT_THAT(Drain(*remover), ElementsAreArray(c.expected));
  }
}

TEST(EmojiRemoverTest, SourceFailureIsReturnedUnchangedAndReadingGoesOn) {
  auto remover = Over({absl::DataLossError("lost."), "b"});
  absl::StatusOr<std::string> first = remover->Read();
  EXPECT_EQ(first.status(), absl::DataLossError("lost."));
  EXPECT_EQ(remover->Read().value(), "b");
}

TEST(EmojiRemoverTest, HeldTailSurvivesASourceFailure) {
  auto remover = Over({"\xE6\x97", absl::UnavailableError("x."), "\xA5"});
  EXPECT_EQ(remover->Read().value(), "");
  EXPECT_EQ(remover->Read().status(), absl::UnavailableError("x."));
  EXPECT_EQ(remover->Read().value(), "\xE6\x97\xA5");
  EXPECT_FALSE(remover->HasNext());
}

TEST(EmojiRemoverTest, MetadataIsAlwaysEmptyObject) {
  auto remover = Over({"a"}, nlohmann::json{{"tokens", 3}});
  EXPECT_EQ(remover->GetMetadata(), nlohmann::json::object());
}

// The filter written out plainly: ICU's streaming UTF-8 converter, which keeps an incomplete
// character until its remaining bytes arrive, then the emoji and space rules code point by code
// point, with the emoji properties asked one by one.
std::vector<std::string> ReferenceFiltered(const std::vector<absl::StatusOr<std::string>>& chunks) {
  UErrorCode error = U_ZERO_ERROR;
  UConverter* converter = ucnv_open("UTF-8", &error);
  const auto is_emoji = [](UChar32 c) {
    bool has_property = false;
    for (const UProperty property : {UCHAR_EMOJI, UCHAR_EMOJI_COMPONENT, UCHAR_EMOJI_MODIFIER,
                                     UCHAR_EMOJI_MODIFIER_BASE, UCHAR_EMOJI_PRESENTATION}) {
      has_property = has_property || u_hasBinaryProperty(c, property);
    }
    return has_property && !u_isdigit(c);
  };
  const auto filter = [&](std::string_view bytes, bool flush) {
    std::u16string units(bytes.size() + 8, u'\0');
    UChar* target = units.data();
    const char* source = bytes.data();
    ucnv_toUnicode(converter, &target, units.data() + units.size(), &source,
                   bytes.data() + bytes.size(), nullptr, flush, &error);
    const auto length = static_cast<int32_t>(target - units.data());
    std::string result;
    bool last_was_space = false;
    for (int32_t i = 0; i < length;) {
      UChar32 c;
      U16_NEXT(units.data(), i, length, c);
      if (is_emoji(c) || (c == ' ' && last_was_space)) continue;
      last_was_space = c == ' ';
      char utf8[4];
      int32_t n = 0;
      U8_APPEND_UNSAFE(utf8, n, c);
      result.append(utf8, n);
    }
    return result;
  };
  std::vector<std::string> out;
  for (const absl::StatusOr<std::string>& chunk : chunks) {
    out.push_back(chunk.ok() ? filter(*chunk, /*flush=*/false)
                             : "error:" + std::string(chunk.status().message()));
  }
  if (ucnv_toUCountPending(converter, &error) > 0) out.push_back(filter("", /*flush=*/true));
  EXPECT_TRUE(U_SUCCESS(error)) << u_errorName(error);
  ucnv_close(converter);
  return out;
}

TEST(EmojiRemoverTest, FiltersLikeThePlainRules) {
  internal::ForRandomStreams(/*seed=*/101, /*failures_every=*/2, [](const auto& chunks) {
    EXPECT_EQ(Drain(*Over(chunks)), ReferenceFiltered(chunks)) << internal::Describe(chunks);
    return !HasFailure();
  });
}

TEST(IsEmojiTest, Properties) {
  struct Case {
    int code_point;
    bool expected;
  };
  const Case kCases[] = {
      {'0', false},     {'9', false},    {'#', true},     {'*', true},     {'a', false},
      {0x200D, true},   {0xFE0F, true},  {0x20E3, true},  {0x1F1E6, true}, {0x1F3FB, true},
      {0xE0020, true},  {0xE007F, true}, {0x00A9, true},  {0x2122, true},  {0x1F600, true},
      {0x1D400, false}, {0x0660, false}, {0x65E5, false},
  };
  for (const Case& c : kCases) EXPECT_EQ(isEmoji(c.code_point), c.expected) << c.code_point;
}

}  // namespace
}  // namespace velkara

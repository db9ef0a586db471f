/*
 * Tests ConvertRawToPCM16 on single samples for scaling, clamping, truncation toward zero,
 * infinities and NaN. It also tests a sequence for byte order and the empty input.
 */
#include "library/speech/stt/cloud/pcm_converter.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ConvertRawToPCM16Test, ScalesClampsAndTruncatesLittleEndian) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float sample;
    std::uint8_t low;
    std::uint8_t high;
  };
  // Example: 0.5 scales to 16383.5, truncates to 16383 = 0x3FFF and is written FF then 3F. For
  // -1.0 the value is -32767, whose bits 0x8001 come out as 01 80.
  const Case kCases[] = {
      {1.0f, 0xFF, 0x7F},   // 32767
      {-1.0f, 0x01, 0x80},  // -32767, not -32768
      {2.0f, 0xFF, 0x7F},   // clamped high
      {-2.0f, 0x00, 0x80},  // clamped low: -32768
      {0.5f, 0xFF, 0x3F},   // 16383.5 truncated
      {-0.5f, 0x01, 0xC0},  // -16383.5 truncated toward zero
      {0.0f, 0x00, 0x00},
      {kInf, 0xFF, 0x7F},
      {-kInf, 0x00, 0x80},
      {std::numeric_limits<float>::quiet_NaN(), 0x00, 0x00},  // silence, never a cast of NaN
      {-std::numeric_limits<float>::quiet_NaN(), 0x00, 0x00},
  };
  for (const Case& c : kCases) {
    // Labels any failure with the input sample.
    SCOPED_TRACE(c.sample);
    EXPECT_THAT(ConvertRawToPCM16({c.sample}), ElementsAre(c.low, c.high));
  }
}

TEST(ConvertRawToPCM16Test, KeepsSampleOrderTwoBytesEach) {
  EXPECT_THAT(ConvertRawToPCM16({1.0f, -1.0f, 0.5f}),
              ElementsAre(0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x3F));
  EXPECT_THAT(ConvertRawToPCM16({}), IsEmpty());
}

}  // namespace
}  // namespace velkara::library

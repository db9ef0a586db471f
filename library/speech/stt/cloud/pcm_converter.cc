#include "library/speech/stt/cloud/pcm_converter.h"

#include <algorithm>
#include <cmath>

namespace velkara::library {

std::vector<std::uint8_t> ConvertRawToPCM16(const std::vector<float>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  std::uint8_t* out = bytes.data();
  for (const float sample : samples) {
    // NaN has no integer value; casting it would be undefined, so it is silence.
    const float scaled = std::isnan(sample) ? 0.0f : sample * 32767.0f;
    const auto value = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
    const auto bits = static_cast<std::uint16_t>(value);
    *out++ = static_cast<std::uint8_t>(bits & 0xFF);
    *out++ = static_cast<std::uint8_t>(bits >> 8);
  }
  return bytes;
}

}  // namespace velkara::library

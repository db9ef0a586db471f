#ifndef VELKARA_LIBRARY_SPEECH_STT_CLOUD_PCM_CONVERTER_H_
#define VELKARA_LIBRARY_SPEECH_STT_CLOUD_PCM_CONVERTER_H_

// Conversion of float samples into the signed 16-bit little-endian PCM bytes that the remote
// speech-recognition service takes.
//
// Example:
//   std::vector<std::uint8_t> bytes = ConvertRawToPCM16({0.5f, -1.0f});  // FF 3F 01 80
//
// Thread-safety: a pure function; may be called from any thread.

#include <cstdint>
#include <vector>

namespace velkara::library {

// Two bytes per sample, low byte first, no header. Each sample is scaled by 32767 in single
// precision, clamped to [-32768, 32767] and truncated toward zero, so 1.0 gives 32767 and -1.0
// gives -32767. A NaN sample gives 0.
std::vector<std::uint8_t> ConvertRawToPCM16(const std::vector<float>& samples);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_STT_CLOUD_PCM_CONVERTER_H_

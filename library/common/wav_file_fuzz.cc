// Any file through `ReadWavFile`, and what it reads through `Resample` to the rates the speech code
// converts to.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "library/common/audio_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "wav_file_fuzz_" + std::to_string(getpid()) + ".wav";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto wav = velkara::ReadWavFile(path);
  if (!wav.ok()) return 0;
  const auto& [samples, rate] = *wav;
  for (int target : {16000, 24000}) {
    std::vector<float> waveform = samples;
    (void)velkara::Resample(rate, target, &waveform);
  }
  return 0;
}

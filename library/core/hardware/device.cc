/*
 * Renders a Device as text; the stream operator builds it and AbslStringify reuses that text for
 * Abseil formatting.
 */
#include "library/core/hardware/device.h"

#include <sstream>

namespace velkara {

std::ostream& operator<<(std::ostream& os, const Device& device) {
  // A type value outside the enum prints no name, so type 7 with index 2 prints only ":2".
  switch (device.type) {
    case DeviceType::kCPU:
      os << "CPU";
      break;
    case DeviceType::kCUDA:
      os << "CUDA";
      break;
    case DeviceType::kMetal:
      os << "Metal";
      break;
  }
  // The cast makes an int8_t index print as a number rather than as a character.
  if (device.index >= 0) os << ":" << static_cast<int>(device.index);
  if (!device.info.name.empty()) os << " (" << device.info.name << ")";
  return os;
}

void AbslStringify(absl::FormatSink& sink, const Device& device) {
  std::ostringstream out;
  out << device;
  const std::string text = out.str();
  if (!text.empty()) sink.Append(text);
}

}  // namespace velkara

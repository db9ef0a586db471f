#ifndef VELKARA_LIBRARY_CORE_HARDWARE_DEVICE_H_
#define VELKARA_LIBRARY_CORE_HARDWARE_DEVICE_H_

// Where a local model runs: the CPU, a CUDA GPU or an Apple Metal GPU.
//
// Example:
//   Device device = DeviceType::kCPU;  // Index -1, default info.
//   LOG(INFO) << device;               // "CPU"

#include <cstdint>
#include <ostream>
#include <string>

#include "absl/strings/str_format.h"
#include "absl/time/time.h"

namespace velkara {

enum class DeviceType : std::int32_t {
  kCPU = 0,
  kCUDA = 1,
  kMetal = 2,
};

struct DeviceInfo {
  // The device's model name; empty when the probe found none.
  std::string name;
  // When the probe began to read the figures below.
  absl::Time update_time = absl::UnixEpoch();
  std::uint64_t free_memory_bytes = 0;
  std::uint64_t total_memory_bytes = 0;
};

struct Device {
  // Not explicit: a bare DeviceType converts to a Device wherever one is expected.
  Device(DeviceType device_type) : type(device_type) {}  // NOLINT(google-explicit-constructor)
  Device(DeviceType device_type, std::int8_t device_index, DeviceInfo device_info)
      : type(device_type), index(device_index), info(std::move(device_info)) {}

  DeviceType type;
  // The number of the device among the devices of its type; -1 when it has none, as for the CPU.
  std::int8_t index = -1;
  DeviceInfo info;
};

// Prints the type's name, ":index" when the index is not negative, and " (name)" when the info has a
// name: "CPU (AMD EPYC)", "CUDA:1 (A100)", "Metal".
std::ostream& operator<<(std::ostream& os, const Device& device);

// The same text as operator<<, for Abseil formatting.
void AbslStringify(absl::FormatSink& sink, const Device& device);

}  // namespace velkara

#endif  // VELKARA_LIBRARY_CORE_HARDWARE_DEVICE_H_

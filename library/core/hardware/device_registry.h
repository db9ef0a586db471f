#ifndef VELKARA_LIBRARY_CORE_HARDWARE_DEVICE_REGISTRY_H_
#define VELKARA_LIBRARY_CORE_HARDWARE_DEVICE_REGISTRY_H_

// The process-wide list of devices that local models can run on.
//
// Example:
//   absl::StatusOr<std::vector<Device>> devices = DeviceRegistry::GetInstance().GetAvailableDevices();
//
// Thread-safety: all methods are thread-safe; the registry keeps no state and probes on every call.

#include <vector>

#include "absl/status/statusor.h"
#include "library/core/hardware/device.h"

namespace velkara {

class DeviceRegistry {
 public:
  virtual ~DeviceRegistry() = default;

  // The one registry of the process, created on first use and never destroyed.
  static DeviceRegistry& GetInstance();

  // The CPU, then every GPU whose probe succeeds. In this build: the CPU alone.
  virtual absl::StatusOr<std::vector<Device>> GetAvailableDevices() const = 0;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_CORE_HARDWARE_DEVICE_REGISTRY_H_

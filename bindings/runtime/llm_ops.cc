/*
 * Turns the registry's device list into a new vector the caller owns; a failure becomes an empty
 * vector.
 */
#include "bindings/runtime/llm_ops.h"

#include <utility>

#include "absl/status/statusor.h"
#include "library/common/logging.h"

namespace velkara::bindings {

std::vector<Device>* AvailableDevices(const DeviceRegistry& registry) {
  absl::StatusOr<std::vector<Device>> devices = registry.GetAvailableDevices();
  if (!devices.ok()) {
    LOG(ERROR) << "velkara_DeviceRegistry_GetAvailableDevices: " << devices.status();
    // The failure reaches only the log, and the caller still receives a vector to free.
    return new std::vector<Device>();
  }
  return new std::vector<Device>(*std::move(devices));
}

}  // namespace velkara::bindings

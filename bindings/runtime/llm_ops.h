#ifndef VELKARA_BINDINGS_RUNTIME_LLM_OPS_H_
#define VELKARA_BINDINGS_RUNTIME_LLM_OPS_H_

// The behaviour behind the device exports that is more than a call: the registry's answer as the
// vector the host receives.

#include <vector>

#include "library/core/hardware/device.h"
#include "library/core/hardware/device_registry.h"

namespace velkara::bindings {

// A new vector of the devices `registry` reports. The export has no way to report a failure, so a
// failure gives an empty vector and an ERROR line with the status, never a silent empty success.
std::vector<Device>* AvailableDevices(const DeviceRegistry& registry);

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_LLM_OPS_H_

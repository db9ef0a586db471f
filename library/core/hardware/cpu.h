#ifndef VELKARA_LIBRARY_CORE_HARDWARE_CPU_H_
#define VELKARA_LIBRARY_CORE_HARDWARE_CPU_H_

// Device probes. This build knows the CPU only: the CUDA and Metal probes always report Unavailable.
//
// Thread-safety: the probes keep no state and may run on several threads at once.

#include <string>

#include "absl/status/statusor.h"
#include "library/core/hardware/device.h"

namespace velkara::library {

// Probes the CPU: model name from /proc/cpuinfo, memory from sysinfo. Never fails; a missing figure
// is logged at WARNING and left empty or 0.
absl::StatusOr<Device> CreateCpuDevice();

// Always Unavailable in this build.
absl::StatusOr<Device> CreateCudaDevice(int device_number);

// Always Unavailable on Linux.
absl::StatusOr<Device> CreateMetalDevice();

// The processors this process may run on (its CPU affinity), at least 1.
int UsableProcessorCount();

namespace cpu_internal {

// `CreateCpuDevice` reading the model name from `cpuinfo_path`.
absl::StatusOr<Device> CreateCpuDeviceFrom(const std::string& cpuinfo_path);

}  // namespace cpu_internal
}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_CORE_HARDWARE_CPU_H_

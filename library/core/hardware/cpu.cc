/*
 * Builds the CPU Device from sysinfo memory figures and the first "model name" line of a cpuinfo
 * file that has a colon. A missing figure is logged as a warning and left empty or zero, and an
 * error is never returned. The CUDA and Metal probes return Unavailable unconditionally.
 * UsableProcessorCount reads the process's affinity mask and falls back to the hardware thread
 * count.
 */
#include "library/core/hardware/cpu.h"

#include <sched.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <thread>

#include "absl/status/status.h"
#include "absl/time/clock.h"
#include "glog/logging.h"

namespace velkara::library {
namespace cpu_internal {

absl::StatusOr<Device> CreateCpuDeviceFrom(const std::string& cpuinfo_path) {
  DeviceInfo info;
  info.update_time = absl::Now();

  struct sysinfo mem {};
  if (sysinfo(&mem) == 0) {
    // sysinfo counts memory in units of mem_unit bytes, so both fields are scaled. The cast to 64
    // bits comes before the multiply so that the product cannot wrap in a narrower type.
    info.free_memory_bytes = static_cast<std::uint64_t>(mem.mem_unit) * mem.freeram;
    info.total_memory_bytes = static_cast<std::uint64_t>(mem.mem_unit) * mem.totalram;
  }
  // When sysinfo fails, both fields keep their default of 0, so this warning covers a failed call
  // as well as a zero reading.
  if (info.free_memory_bytes == 0 || info.total_memory_bytes == 0) {
    LOG(WARNING) << "Failed to fetch available memory on Linux.";
  }

  std::ifstream cpuinfo(cpuinfo_path);
  std::string line;
  while (std::getline(cpuinfo, line)) {
    // Lines shorter than ten characters compare unequal and are skipped.
    if (line.compare(0, 10, "model name") != 0) continue;
    const std::size_t colon = line.find(':');
    // A "model name" line without a colon is skipped, and the search goes on to later lines.
    if (colon == std::string::npos) continue;
    // The character right after the colon (normally a space) is dropped.
    info.name = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    break;
  }
  if (info.name.empty()) LOG(WARNING) << "Failed to fetch CPU info on Linux.";

  // Shifting the exponent by -30 divides by 2^30, so 17179869184 bytes logs as 16.
  const float total_gib = static_cast<float>(std::ldexp(static_cast<double>(info.total_memory_bytes), -30));
  const float free_gib = static_cast<float>(std::ldexp(static_cast<double>(info.free_memory_bytes), -30));
  LOG(INFO) << "Found CPU: [" << info.name << "] with [" << total_gib << "/" << free_gib
            << "] of total/free GB RAM.";
  return Device(DeviceType::kCPU, -1, std::move(info));
}

}  // namespace cpu_internal

absl::StatusOr<Device> CreateCpuDevice() { return cpu_internal::CreateCpuDeviceFrom("/proc/cpuinfo"); }

absl::StatusOr<Device> CreateCudaDevice(int /*device_number*/) {
  return absl::UnavailableError("CUDA is not supported. Did you compile your code with CUDA support?");
}

absl::StatusOr<Device> CreateMetalDevice() {
  return absl::UnavailableError("Metal is only supported on Apple platforms.");
}

// The affinity mask of the calling thread (pid 0) counts only processors this process may use,
// which can be fewer than the machine has.
int UsableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  // hardware_concurrency may return 0 when unknown, so the result is raised to at least 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace velkara::library

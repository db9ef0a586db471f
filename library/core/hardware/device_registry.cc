/*
 * Keeps one process-wide registry whose implementation probes afresh on each call. It lists the
 * CPU first, and a CPU failure fails the whole call. CUDA device 0 and Metal follow, each added
 * only when its probe succeeds.
 */
#include "library/core/hardware/device_registry.h"

#include "library/core/hardware/cpu.h"

namespace velkara {
namespace {

class DeviceRegistryImpl : public DeviceRegistry {
 public:
  absl::StatusOr<std::vector<Device>> GetAvailableDevices() const override {
    absl::StatusOr<Device> cpu = library::CreateCpuDevice();
    if (!cpu.ok()) return cpu.status();
    std::vector<Device> devices = {*std::move(cpu)};
    if (absl::StatusOr<Device> cuda = library::CreateCudaDevice(0); cuda.ok()) {
      devices.push_back(*std::move(cuda));
    }
    if (absl::StatusOr<Device> metal = library::CreateMetalDevice(); metal.ok()) {
      devices.push_back(*std::move(metal));
    }
    return devices;
  }
};

}  // namespace

DeviceRegistry& DeviceRegistry::GetInstance() {
  // The static pointer is created once, thread-safely, on first call, and is deliberately never
  // deleted, so it stays valid during static destruction.
  static DeviceRegistry* const registry = new DeviceRegistryImpl();
  return *registry;
}

}  // namespace velkara

/*
 * Tests the printed form of devices and the GPU probes' fixed Unavailable statuses. It checks that
 * the registry lists just the CPU with real sysinfo memory. It parses model names from temporary
 * cpuinfo files and checks the warnings and info line logged when no name is found.
 */
#include <sys/sysinfo.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/core/hardware/cpu.h"
#include "library/core/hardware/device.h"
#include "library/core/hardware/device_registry.h"
#include "tests/support/log_capture.h"

namespace velkara {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Print(const Device& device) {
  std::ostringstream out;
  out << device;
  return out.str();
}

TEST(DeviceTest, PrintedForm) {
  DeviceInfo a100;
  a100.name = "A100";
  const struct {
    Device device;
    std::string expected;
  } kCases[] = {
      {DeviceType::kCPU, "CPU"},
      {Device(DeviceType::kCUDA, 0, {}), "CUDA:0"},
      {Device(DeviceType::kCUDA, 1, a100), "CUDA:1 (A100)"},
      {Device(DeviceType::kMetal, -1, {}), "Metal"},
      {Device(static_cast<DeviceType>(7), 2, {}), ":2"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Print(c.device), c.expected);
  }
}

TEST(DeviceTest, GpuProbesAreUnavailable) {
  absl::StatusOr<Device> cuda = library::CreateCudaDevice(3);
  EXPECT_EQ(cuda.status(), absl::UnavailableError(
                               "CUDA is not supported. Did you compile your code with CUDA support?"));
  EXPECT_EQ(library::CreateMetalDevice().status(),
            absl::UnavailableError("Metal is only supported on Apple platforms."));
}

TEST(DeviceTest, RegistryListsExactlyTheCpu) {
  struct sysinfo mem {};
  // The expected total memory is computed the same way the probe computes it, so sysinfo must
  // succeed here first.
  ASSERT_EQ(sysinfo(&mem), 0);
  absl::StatusOr<std::vector<Device>> devices = DeviceRegistry::GetInstance().GetAvailableDevices();
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices->size(), 1u);
  const Device& cpu = devices->front();
  EXPECT_EQ(cpu.type, DeviceType::kCPU);
  EXPECT_EQ(cpu.index, -1);
  EXPECT_EQ(cpu.info.total_memory_bytes, static_cast<std::uint64_t>(mem.mem_unit) * mem.totalram);
  EXPECT_GT(cpu.info.free_memory_bytes, 0u);
  // Both calls must return the same object, showing that the registry is created only once.
  EXPECT_EQ(&DeviceRegistry::GetInstance(), &DeviceRegistry::GetInstance());
}

class CpuInfoTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    // The process id and a growing counter give each Write call in a test its own file name.
    path_ = std::filesystem::path(::testing::TempDir()) /
            ("cpuinfo_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::ofstream(path_) << text;
    return path_.string();
  }
  void TearDown() override { std::filesystem::remove(path_); }

  std::filesystem::path path_;
  int counter_ = 0;
};

TEST_F(CpuInfoTest, ModelName) {
  const struct {
    std::string cpuinfo;
    std::string name;
  } kCases[] = {
      {"processor\t: 0\nmodel name\t: Fancy CPU @ 3GHz\nmodel name\t: Second\n", "Fancy CPU @ 3GHz"},
      {"model name without colon\nmodel name\t: After\n", "After"},
      {"processor\t: 0\nflags\t: fpu\n", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    absl::StatusOr<Device> cpu = library::cpu_internal::CreateCpuDeviceFrom(Write(c.cpuinfo));
    ASSERT_TRUE(cpu.ok());
    EXPECT_EQ(cpu->info.name, c.name);
  }
}

TEST_F(CpuInfoTest, MissingNameIsLogged) {
  testing::LogCapture logs;
  absl::StatusOr<Device> cpu = library::cpu_internal::CreateCpuDeviceFrom(Write("flags\t: fpu\n"));
  ASSERT_TRUE(cpu.ok());
  // With an empty name, the printed form drops the parenthesised part and shows only the type.
  EXPECT_EQ(Print(*cpu), "CPU");
  EXPECT_THAT(logs.Messages(google::GLOG_WARNING), ElementsAre("Failed to fetch CPU info on Linux."));
  ASSERT_EQ(logs.Messages(google::GLOG_INFO).size(), 1u);
  // The name prints as empty brackets, and the log still holds exactly one info line.
  EXPECT_THAT(logs.Messages(google::GLOG_INFO)[0], HasSubstr("Found CPU: [] with ["));
  EXPECT_THAT(logs.Messages(google::GLOG_INFO)[0], HasSubstr("] of total/free GB RAM."));
}

TEST(DeviceTest, LoggingABareTypeWritesItsName) {
  testing::LogCapture logs;
  // The non-explicit Device constructor turns the bare type into a Device, so the device stream
  // operator prints "CPU".
  LOG(INFO) << DeviceType::kCPU;
  EXPECT_THAT(logs.Messages(google::GLOG_INFO), ElementsAre("CPU"));
}

}  // namespace
}  // namespace velkara

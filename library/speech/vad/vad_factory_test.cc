/*
 * Runs `CreateVAD` over a table of path and device pairs. It checks the InvalidArgument message of
 * each rejected case and expects success for the CPU case.
 */
#include "library/speech/vad/vad_factory.h"

#include <cstdlib>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velkara {
namespace {

TEST(VadFactoryTest, ChecksPathThenDevice) {
  // The CPU case succeeds only when this environment variable names a loadable model.
  const std::string model = std::getenv("VELKARA_VAD_MODEL");
  struct Case {
    std::string model_path;
    Device device;
    std::string message;  // Empty: created.
  };
  // The empty path is paired with CUDA to show the path is checked first. The device index shows
  // in the message for CUDA:0 but not for Metal, and CPU index 3 still succeeds.
  const Case kCases[] = {
      {"", Device(DeviceType::kCUDA, 0, {}), "Model path is not specified!"},
      {model, Device(DeviceType::kCUDA, 0, {}),
       "Local VAD can only be created on CPU! Got: CUDA:0"},
      {model, Device(DeviceType::kMetal, -1, {}),
       "Local VAD can only be created on CPU! Got: Metal"},
      {model, Device(DeviceType::kCPU, 3, {}), ""},
  };
  for (const Case& c : kCases) {
    LocalVADConfig config;
    config.model_path = c.model_path;
    config.device = c.device;
    absl::StatusOr<std::unique_ptr<VADInterface>> vad = VADFactory().CreateVAD(config);
    if (c.message.empty()) {
      EXPECT_TRUE(vad.ok()) << vad.status();
    } else {
      EXPECT_EQ(vad.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(vad.status().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace velkara

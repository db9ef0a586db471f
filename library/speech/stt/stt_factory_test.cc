/*
 * Checks how the factory picks its client. A tiny whisper model written to the test temp dir must
 * yield a local client that supports the CPU. Empty local and remote configs must fail with
 * InvalidArgument and their exact messages. A path to no file must fail.
 */
#include "library/speech/stt/stt_factory.h"

#include <filesystem>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tools/tiny_models/tiny_whisper.h"

namespace velkara {
namespace {

LocalSTTConfig Local(const std::string& model_path) {
  LocalSTTConfig config;
  config.model_path = model_path;
  return config;
}

TEST(SttFactoryTest, PicksTheClientAndPassesItsFailuresOn) {
  const std::string model =
      (std::filesystem::path(::testing::TempDir()) / "stt_factory.bin").string();
  // The model file must exist before the local client tries to load it.
  ASSERT_TRUE(velkara::testing::MakeTinyWhisper(model, {}).ok());

  absl::StatusOr<std::unique_ptr<STTInterface>> local = STTFactory().CreateSTT(Local(model));
  ASSERT_TRUE(local.ok()) << local.status();
  EXPECT_TRUE((*local)->model_properties().supported_devices.contains(DeviceType::kCPU));

  struct Case {
    STTCreationConfig config;
    std::string message;
  };
  const Case kCases[] = {
      {LocalSTTConfig{}, "Model path is not specified!"},
      {RemoteSTTConfig{}, "Velkara API key is empty!"},
  };
  for (const Case& c : kCases) {
    absl::StatusOr<std::unique_ptr<STTInterface>> stt = STTFactory().CreateSTT(c.config);
    EXPECT_EQ(stt.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(stt.status().message(), c.message);
  }
  // A file that is not a model: the client's own failure, unchanged.
  EXPECT_FALSE(STTFactory().CreateSTT(Local("/nonexistent/model.bin")).ok());
  // Removes the generated model so test runs leave no file behind.
  std::filesystem::remove(model);
}

}  // namespace
}  // namespace velkara

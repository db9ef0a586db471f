// Runs without eSpeak NG data next to the program, so it is its own executable: eSpeak NG is set up
// once per process.
#include <unistd.h>

#include <filesystem>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/speech/tts/local/tts_phonemizer.h"

namespace velkara::library {
namespace {

TEST(TtsPhonemizerDataTest, MissingOrBrokenDataIsAStatusNotAnExit) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / "espeak_data_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ASSERT_EQ(chdir(dir.c_str()), 0);

  absl::StatusOr<std::unique_ptr<TtsPhonemizer>> missing = TtsPhonemizer::Create();
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound) << missing.status();

  // A data folder that exists but holds nothing: eSpeak NG fails to load it and must not end the
  // process.
  std::filesystem::create_directories(dir / "external/_main~_repo_rules~espeak_ng/espeak_ng_data");
  absl::StatusOr<std::unique_ptr<TtsPhonemizer>> broken = TtsPhonemizer::Create();
  EXPECT_EQ(broken.status().code(), absl::StatusCode::kInternal) << broken.status();
  EXPECT_THAT(std::string(broken.status().message()),
              ::testing::StartsWith("Failed to initialize eSpeak-NG with code "));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velkara::library

/*
 * Tests metadata loading against description files written into one temporary directory per case,
 * checking resolved paths, kept host settings and the exact error codes and message starts for bad
 * input.
 */
#include "library/llm/local/llm_metadata.h"

#include <filesystem>
#include <fstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velkara::library {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Creates the directory if needed and overwrites its "config.json". Binary mode keeps "\r\n"
// exactly as written.
std::string WriteDir(const std::string& name, const std::string& config_json) {
  const std::string dir = std::filesystem::path(::testing::TempDir()) / ("llm_metadata_" + name);
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/config.json", std::ios::binary) << config_json;
  return dir;
}

// The description uses CRLF line ends and an extra max_new_tokens of 7. The result keeps the
// host's 42 and its stop sequence, and the device's type and index pass through.
TEST(LoadLLMMetadataTest, ResolvesTheModelFileAndKeepsTheHostsSettings) {
  LocalLLMConfig config;
  config.model_path =
      WriteDir("ok",
               "{\r\n  \"model_path\": \"m.gguf\",\r\n  \"model_type\": \"gguf\",\r\n"
               "  \"max_new_tokens\": 7\r\n}\r\n");
  config.device = Device(DeviceType::kCUDA, 1, {});
  config.default_config.max_new_tokens = 42;
  config.default_config.stop_sequences = {"User:"};
  absl::StatusOr<LLMMetadata> metadata = LoadLLMMetadata(config);
  ASSERT_TRUE(metadata.ok()) << metadata.status();
  EXPECT_EQ(metadata->model_path, config.model_path + "/m.gguf");
  EXPECT_EQ(metadata->device.type, DeviceType::kCUDA);
  EXPECT_EQ(metadata->device.index, 1);
  EXPECT_EQ(metadata->default_config.max_new_tokens, 42);
  EXPECT_EQ(metadata->default_config.stop_sequences, std::vector<std::string>{"User:"});
}

TEST(LoadLLMMetadataTest, EmptyModelPathMemberIsTheDirectoryAndASlash) {
  LocalLLMConfig config;
  config.model_path = WriteDir("empty", R"({"model_path": "", "model_type": "gguf"})");
  absl::StatusOr<LLMMetadata> metadata = LoadLLMMetadata(config);
  ASSERT_TRUE(metadata.ok());
  EXPECT_EQ(metadata->model_path, config.model_path + "/");
}

// The directory is never created, so opening its "config.json" fails with NotFound.
TEST(LoadLLMMetadataTest, MissingDescriptionIsNotFound) {
  LocalLLMConfig config;
  config.model_path = std::filesystem::path(::testing::TempDir()) / "llm_metadata_nowhere";
  absl::StatusOr<LLMMetadata> metadata = LoadLLMMetadata(config);
  EXPECT_EQ(metadata.status(),
            absl::NotFoundError("Failed to open file: " + config.model_path + "/config.json"));
}

TEST(LoadLLMMetadataTest, RefusesBadDescriptions) {
  struct Case {
    const char* name;
    const char* json;
    const char* message_start;
  };
  // "array" is valid JSON but not an object. "number" and "type_number" fail in the string
  // conversion. "empty", "comment" and "trailing" fail in the parser.
  const Case kCases[] = {
      {"upper", R"({"model_path": "m", "model_type": "GGUF"})", "Unsupported model type: GGUF"},
      {"array", R"([{"model_path": "m"}])", "Missing required field: model_path"},
      {"number", R"({"model_path": 5})", "Failed to parse JSON: "},
      {"no_type", R"({"model_path": "m"})", "Missing required field: model_type"},
      {"type_number", R"({"model_path": "m", "model_type": 1})", "Failed to parse JSON: "},
      {"empty", "", "Failed to parse JSON: "},
      {"comment", "// c\n{\"model_path\": \"m\", \"model_type\": \"gguf\"}",
       "Failed to parse JSON: "},
      {"trailing", R"({"model_path": "m", "model_type": "gguf"} x)", "Failed to parse JSON: "},
  };
  for (const Case& c : kCases) {
    LocalLLMConfig config;
    config.model_path = WriteDir(c.name, c.json);
    absl::StatusOr<LLMMetadata> metadata = LoadLLMMetadata(config);
    EXPECT_EQ(metadata.status().code(), absl::StatusCode::kInvalidArgument) << c.name;
    EXPECT_THAT(std::string(metadata.status().message()), StartsWith(c.message_start)) << c.name;
  }
  // The loop checks only message starts. This repeats one case to check a full message.
  LocalLLMConfig config;
  config.model_path = WriteDir("upper", R"({"model_path": "m", "model_type": "GGUF"})");
  EXPECT_EQ(LoadLLMMetadata(config).status().message(), "Unsupported model type: GGUF");
}

TEST(LoadFileContentTest, NormalisesLineEndsOnlyWhenAsked) {
  const std::string path = std::filesystem::path(::testing::TempDir()) / "llm_metadata_newlines";
  // "a\r\nb\rc" normalises to "a\nb\nc": the CRLF gives one newline, and the lone CR gives
  // another.
  std::ofstream(path, std::ios::binary) << "a\r\nb\rc";
  EXPECT_EQ(*LoadFileContent(path, true), "a\nb\nc");
  EXPECT_EQ(*LoadFileContent(path, false), "a\r\nb\rc");
  EXPECT_THAT(std::string(LoadFileContent(path + ".missing", false).status().message()),
              HasSubstr("Failed to open file: "));
}

}  // namespace
}  // namespace velkara::library

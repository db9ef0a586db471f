/*
 * Checks that value-initialised generation settings, routing records and model properties are zero
 * or empty, so a default routing member is a local CPU model with no path, priority 0 and no
 * cooldown.
 */
#include "library/llm/llm_interface.h"

#include <variant>

#include "gtest/gtest.h"

namespace velkara {
namespace {

TEST(LlmRecordsTest, ValueInitialisedRecordsAreEmpty) {
  TextGenerationConfig config{};
  EXPECT_EQ(config.max_new_tokens, 0);
  EXPECT_EQ(config.max_prompt_length, 0);
  EXPECT_EQ(config.temperature, 0.0f);
  EXPECT_EQ(config.top_p, 0.0f);
  EXPECT_EQ(config.repetition_penalty, 0.0f);
  EXPECT_EQ(config.frequency_penalty, 0.0f);
  EXPECT_EQ(config.presence_penalty, 0.0f);
  EXPECT_TRUE(config.stop_sequences.empty());

  LLMRoutingConfig routing{};
  // ASSERT rather than EXPECT, since the std::get calls below would throw for the remote
  // alternative.
  ASSERT_EQ(routing.llm_config.index(), 0u);
  EXPECT_TRUE(std::get<LocalLLMConfig>(routing.llm_config).model_path.empty());
  EXPECT_EQ(std::get<LocalLLMConfig>(routing.llm_config).device.type, DeviceType::kCPU);
  EXPECT_EQ(routing.priority, 0);
  EXPECT_EQ(routing.error_cooldown, absl::ZeroDuration());
  EXPECT_EQ(routing.min_errors, 0);

  ModelProperties properties{};
  EXPECT_TRUE(properties.supported_devices.empty());
  EXPECT_TRUE(properties.model_id.empty());
}

}  // namespace
}  // namespace velkara

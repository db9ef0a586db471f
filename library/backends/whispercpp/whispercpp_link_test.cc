// Proves that whisper.cpp links and runs against the shared ggml.
#include <string>

#include "gtest/gtest.h"
#include "whisper.h"

namespace {

TEST(WhisperCppTest, LanguageTableAndSystemInfo) {
  EXPECT_EQ(whisper_lang_id("en"), 0);
  EXPECT_STREQ(whisper_lang_str(whisper_lang_id("de")), "de");
  EXPECT_GT(whisper_lang_max_id(), 50);
  const std::string info = whisper_print_system_info();
  EXPECT_FALSE(info.empty());
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  EXPECT_GT(params.n_threads, 0);
}

}  // namespace

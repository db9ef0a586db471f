/*
 * Exercises MakeTinyWhisper against whisper.cpp. The English and multilingual variants load with
 * the expected multilingual flag, text context, end-of-transcript id and token 0 text, and both
 * finish a short greedy transcription. A model built with transcript_tokens yields exactly its
 * fixed words through whisper.cpp's own decoder. Equal seeds give equal file sizes, and
 * out-of-range options fail with InvalidArgument. Files are named per process, and the last test
 * removes all of them.
 */
#include "tools/tiny_models/tiny_whisper.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "whisper.h"

namespace velkara::testing {
namespace {

// A file of this process in the test folder, which other test programs and parallel runs share.
std::string TempPath(const std::string& name) {
  // The process id keeps parallel runs of this program from writing to the same file.
  return (std::filesystem::path(::testing::TempDir()) /
          ("tiny_whisper_test_" + std::to_string(getpid()) + "_" + name))
      .string();
}

TEST(TinyWhisperTest, LoadsAndTranscribesWithWhisperCpp) {
  struct Case {
    bool multilingual;
    int text_context;
    int eot;
  };
  // The multilingual vocabulary has one more text token, so its end-of-transcript is 50257 instead
  // of 50256. The context of 32 shows that a small context above the minimum of 8 still loads and
  // decodes.
  for (const Case& c : {Case{false, 448, 50256}, Case{true, 32, 50257}}) {
    SCOPED_TRACE(c.multilingual);
    const std::string path = TempPath(c.multilingual ? "multi.bin" : "en.bin");
    ASSERT_TRUE(
        MakeTinyWhisper(path, {.multilingual = c.multilingual, .text_context = c.text_context})
            .ok());
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    whisper_context* context = whisper_init_from_file_with_params(path.c_str(), params);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(whisper_is_multilingual(context) != 0, c.multilingual);
    EXPECT_EQ(whisper_model_n_text_ctx(context), c.text_context);
    EXPECT_EQ(whisper_token_eot(context), c.eot);
    // whisper.cpp requires token 0 to be a single space.
    EXPECT_STREQ(whisper_token_to_str(context, 0), " ");

    std::vector<float> tone(16000);
    // One second of tone at 16000 samples per second; the transcript is meaningless, so only the
    // return code is checked.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.17f * i);
    whisper_full_params full = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    full.n_threads = 1;
    full.print_progress = false;
    full.print_realtime = false;
    full.print_timestamps = false;
    // Caps random decoding at 4 tokens per segment, keeping the run short.
    full.max_tokens = 4;
    // "auto" makes whisper.cpp run language detection, which only the multilingual model supports.
    full.language = c.multilingual ? "auto" : "en";
    EXPECT_EQ(whisper_full(context, full, tone.data(), static_cast<int>(tone.size())), 0);
    whisper_free(context);
  }
}

TEST(TinyWhisperTest, TranscriptModelGivesItsTokensToWhisperCppsOwnDecoder) {
  const std::string path = TempPath("transcript.bin");
  // The decoder should emit tokens 1001, 1002 and 1003, then end-of-transcript, whose texts join
  // into the expected string.
  ASSERT_TRUE(MakeTinyWhisper(path, {.transcript_tokens = 3}).ok());
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  whisper_context* context = whisper_init_from_file_with_params(path.c_str(), params);
  ASSERT_NE(context, nullptr);
  std::vector<float> noise(16000 * 3);
  // A rising chirp; any signal works, because this decoder ignores the audio.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = 0.2f * std::sin(0.05f * i * i);
  whisper_full_params full = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  full.n_threads = 1;
  full.print_progress = false;
  // Without timestamps and with no temperature increase, whisper.cpp stays on plain greedy
  // decoding, which is the path the fixed transcript is built for.
  full.no_timestamps = true;
  full.temperature_inc = 0.0f;
  ASSERT_EQ(whisper_full(context, full, noise.data(), static_cast<int>(noise.size())), 0);
  std::string text;
  for (int i = 0; i < whisper_full_n_segments(context); ++i) {
    text += whisper_full_get_segment_text(context, i);
  }
  EXPECT_EQ(text, " w1001 w1002 w1003");
  whisper_free(context);
}

TEST(TinyWhisperTest, SameOptionsGiveTheSameFile) {
  ASSERT_TRUE(MakeTinyWhisper(TempPath("a.bin"), {.seed = 7}).ok());
  ASSERT_TRUE(MakeTinyWhisper(TempPath("b.bin"), {.seed = 7}).ok());
  // Only the sizes are compared here, not the bytes.
  EXPECT_EQ(std::filesystem::file_size(TempPath("a.bin")),
            std::filesystem::file_size(TempPath("b.bin")));
  // 4 is below the minimum text context of 8, and 63 exceeds kMaxTinyTranscriptTokens (62); both
  // are rejected before any file is opened.
  EXPECT_EQ(MakeTinyWhisper(TempPath("c.bin"), {.text_context = 4}).code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(MakeTinyWhisper(TempPath("c.bin"), {.transcript_tokens = 63}).code(),
            absl::StatusCode::kInvalidArgument);
  // Removing a name that was never written just returns false, so this cleanup works whatever
  // order the tests ran in.
  for (const char* name : {"a.bin", "b.bin", "en.bin", "multi.bin", "transcript.bin"}) {
    std::filesystem::remove(TempPath(name));
  }
}

}  // namespace
}  // namespace velkara::testing

/*
 * Tests the metrics wrapper on `VectorStream` sources, whose pieces and metadata are fixed in
 * advance, checking counts, latency order and how the prompt count is read from the source's
 * metadata.
 */
#include "library/llm/local/local_llm_input_stream.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/vector_stream.h"

namespace velkara::library {
namespace {

using velkara::testing::VectorStream;

nlohmann::json Metrics(InputStream<std::string>& stream) { return stream.GetMetadata()["metrics"]; }

// The source yields two pieces and then an error, and reports 7 prompt tokens. Before any read,
// only the prompt count is nonzero.
TEST(LocalLlmInputStreamTest, CountsPiecesAndReadsThePromptCount) {
  auto stream = LocalLlmInputStream::Create(std::make_unique<VectorStream<std::string>>(
      std::vector<absl::StatusOr<std::string>>{"a", "b", absl::InternalError("x")},
      nlohmann::json{{"metrics", {{"num_prompt_tokens", 7}}}}));
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(Metrics(**stream), (nlohmann::json{{"num_prompt_tokens", 7},
                                               {"num_generated_tokens", 0},
                                               {"first_token_latency_ms", 0},
                                               {"e2e_generation_latency_ms", 0}}));
  while ((*stream)->HasNext()) (*stream)->Read().IgnoreError();
  const nlohmann::json metrics = Metrics(**stream);
  // Errors pass through uncounted.
  EXPECT_EQ(metrics["num_generated_tokens"], 2);
  EXPECT_LE(metrics["first_token_latency_ms"].get<int64_t>(),
            metrics["e2e_generation_latency_ms"].get<int64_t>());
}

// Null metadata, metadata without metrics, metrics without a prompt count, and a string count all
// leave the prompt count at 0.
TEST(LocalLlmInputStreamTest, UnusablePromptCountsAreZero) {
  const nlohmann::json kMetadata[] = {
      nullptr,
      {{"other", 1}},
      {{"metrics", {{"num_generated_tokens", 3}}}},
      {{"metrics", {{"num_prompt_tokens", "many"}}}},
  };
  for (const nlohmann::json& metadata : kMetadata) {
    auto stream = LocalLlmInputStream::Create(std::make_unique<VectorStream<std::string>>(
        std::vector<absl::StatusOr<std::string>>{}, metadata));
    EXPECT_EQ(Metrics(**stream)["num_prompt_tokens"], 0) << metadata;
  }
}

}  // namespace
}  // namespace velkara::library

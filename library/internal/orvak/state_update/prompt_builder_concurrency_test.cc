#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "library/internal/orvak/state_update/prompt_builder.h"

namespace velkara::library {
namespace {

// Threads that miss on the same texts at once each compile and render their own compiler.
TEST(PromptBuilderConcurrencyTest, ConcurrentMissesOnOneText) {
  PromptBuilder builder;
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&builder, &results, t] {
      for (int i = 0; i < 150; ++i) {
        absl::StatusOr<std::string> text =
            builder.RenderTemplate("{{ n }}-" + std::to_string(i % 120), {{"n", t}});
        if (!text.ok()) return;
        results[t] = *text;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(results[t], std::to_string(t) + "-29");
  EXPECT_EQ(builder.cache().size(), 100u);
}

}  // namespace
}  // namespace velkara::library

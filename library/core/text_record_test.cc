#include "library/core/text_record.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace velkara::library {
namespace {

std::string Describe(const absl::StatusOr<std::string>& result) {
  return result.ok() ? *result : "error:" + result.status().ToString();
}

// Lengths around every change of encoded size (7 and 63 bytes need one more group of bits) and
// texts larger than a block, which end in the middle of a later one.
std::vector<absl::StatusOr<std::string>> MixedResults() {
  std::vector<absl::StatusOr<std::string>> results;
  const size_t kLengths[] = {0, 1, 5, 6, 7, 8, 62, 63, 64, 511, 512, 20000, 3, 70000, 0, 2};
  char letter = 'a';
  for (size_t length : kLengths) {
    results.emplace_back(std::string(length, letter));
    letter = letter == 'z' ? 'a' : static_cast<char>(letter + 1);
    if (length == 8 || length == 20000) results.emplace_back(absl::InternalError("boom"));
  }
  results.emplace_back(absl::DeadlineExceededError("late"));
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  results.emplace_back(bytes);
  return results;
}

TEST(TextRecordTest, ReplaysEveryResultInOrderToEveryReader) {
  const std::vector<absl::StatusOr<std::string>> results = MixedResults();
  TextRecord record;
  TextRecord::Cursor early;
  TextRecord::Cursor late;
  // The early reader follows the record as it grows; the late one starts once it is complete.
  for (const auto& result : results) {
    record.Append(result);
    ASSERT_LT(early.index, record.size());
    EXPECT_EQ(Describe(record.Next(early)), Describe(result)) << "at " << early.index;
  }
  EXPECT_EQ(record.size(), results.size());
  for (const auto& result : results) {
    EXPECT_EQ(Describe(record.Next(late)), Describe(result)) << "at " << late.index;
  }
  EXPECT_EQ(late.index, record.size());
}

TEST(TextRecordTest, ManySmallTokensAcrossBlockBoundaries) {
  TextRecord record;
  std::vector<std::string> tokens;
  for (int i = 0; i < 50000; ++i) {
    tokens.push_back(std::string(1 + i % 9, static_cast<char>('a' + i % 26)));
    record.Append(tokens.back());
  }
  TextRecord::Cursor cursor;
  for (const std::string& token : tokens) ASSERT_EQ(*record.Next(cursor), token);
}

}  // namespace
}  // namespace velkara::library

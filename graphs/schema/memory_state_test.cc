/*
 * Tests how a `MemorySnapshot` becomes JSON, through `ToJson` (an ordered JSON object) and
 * `MemoryState::ToString` (its indented text). The cases fix the key order: rolling summary, then
 * flash memory, then long-term memory. They also check that a memory part with no records is left
 * out, that empty metadata and embeddings are never written, that non-ASCII text stays unescaped,
 * that invalid UTF-8 still gives valid JSON, and that a `MemoryState` returns the snapshot it was
 * built from.
 */
#include "graphs/schema/memory_state.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/primitives/memory/snapshot_equality_for_testing.h"

namespace velkara::graphs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every record gets the same non-empty embedding, so the tests can check that its numbers, such as
// 0.25, never reach the output.
KnowledgeRecord Record(std::string text, std::vector<std::string> metadata = {}) {
  return {.text = std::move(text), .embedding = {0.25f, -7.5f}, .metadata = std::move(metadata)};
}

TEST(MemoryStateTest, DefaultSnapshotHoldsOnlyTheRollingSummary) {
  // The exact text pins the two-space indent, and shows that an empty snapshot still writes the
  // rolling summary with its empty text and zero counter.
  EXPECT_EQ(MemoryState(MemorySnapshot{}).ToString(),
            "{\n  \"rolling_summary\": {\n    \"summarized_text\": \"\",\n"
            "    \"turns_since_last_update\": 0\n  }\n}");
}

TEST(MemoryStateTest, PartsAppearOnlyWithRecordsAndInOrder) {
  MemorySnapshot only_long_term;
  only_long_term.long_term_memory.knowledge_collection.knowledge_records = {
      Record("likes tea", {"food"})};
  absl::StatusOr<nlohmann::ordered_json> form = ToJson(only_long_term);
  ASSERT_TRUE(form.ok());
  // Two keys: the rolling summary is always written and the long-term part has a record, while the
  // flash part has none and is left out.
  ASSERT_EQ(form->size(), 2u);
  EXPECT_EQ(form->begin().key(), "rolling_summary");
  EXPECT_EQ(std::next(form->begin()).key(), "long_term_memory");
  EXPECT_FALSE(form->contains("flash_memory"));

  MemorySnapshot both = only_long_term;
  both.flash_memory.knowledge_collection.knowledge_records = {Record("fact")};
  form = ToJson(both);
  ASSERT_TRUE(form.ok());
  std::vector<std::string> keys;
  // Iterating an ordered_json object yields keys in insertion order, so this list is the order
  // `ToJson` wrote them in, not alphabetical order.
  for (auto it = form->begin(); it != form->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"rolling_summary", "flash_memory", "long_term_memory"}));
}

TEST(MemoryStateTest, RecordsShowTextAndMetadataOnlyWhenPresentAndNeverEmbeddings) {
  MemorySnapshot snapshot;
  snapshot.flash_memory.knowledge_collection.knowledge_records = {
      Record("goes to Rome", {"travel", "food"}), Record("bare")};
  absl::StatusOr<nlohmann::ordered_json> form = ToJson(snapshot);
  ASSERT_TRUE(form.ok());
  const nlohmann::ordered_json& records =
      (*form)["flash_memory"]["knowledge_collection"]["knowledge_records"];
  // `dump()` without an indent gives compact text, so the comparison also fixes the key order:
  // text, then metadata. The second record has no metadata, and so it has no metadata key.
  EXPECT_EQ(records[0].dump(), R"({"text":"goes to Rome","metadata":["travel","food"]})");
  EXPECT_EQ(records[1].dump(), R"({"text":"bare"})");
  std::string text = MemoryState(snapshot).ToString();
  EXPECT_THAT(text, Not(HasSubstr("0.25")));
  EXPECT_THAT(text, Not(HasSubstr("embedding")));
}

TEST(MemoryStateTest, NegativeCounterPrintsAsNegativeInteger) {
  MemorySnapshot snapshot;
  snapshot.rolling_summary.turns_since_last_update = -1;
  EXPECT_THAT(MemoryState(snapshot).ToString(), HasSubstr("\"turns_since_last_update\": -1\n"));
}

TEST(MemoryStateTest, NonAsciiTextIsWrittenUnescaped) {
  MemorySnapshot snapshot;
  snapshot.rolling_summary.summarized_text = "Café 🙂";
  snapshot.flash_memory.knowledge_collection.knowledge_records = {Record("Zoë", {"música"})};
  std::string text = MemoryState(snapshot).ToString();
  EXPECT_THAT(text, HasSubstr("\"Café 🙂\""));
  EXPECT_THAT(text, HasSubstr("\"Zoë\""));
  EXPECT_THAT(text, HasSubstr("\"música\""));
  EXPECT_THAT(text, Not(HasSubstr("\\u")));
}

TEST(MemoryStateTest, InvalidUtf8IsReplacedInsteadOfThrowing) {
  MemorySnapshot snapshot;
  // The explicit length 6 keeps the four characters of "cut " and the two bytes after them, which
  // on their own are not valid UTF-8.
  snapshot.rolling_summary.summarized_text = std::string("cut \xE2\x82", 6);
  snapshot.long_term_memory.knowledge_collection.knowledge_records = {
      Record("bad \xFF byte", {"t\xC3"})};
  std::string text;
  ASSERT_NO_THROW(text = MemoryState(snapshot).ToString());
  EXPECT_THAT(text, HasSubstr("\"cut \xEF\xBF\xBD\""));
  EXPECT_THAT(text, HasSubstr("\"bad \xEF\xBF\xBD byte\""));
  EXPECT_THAT(text, Not(HasSubstr("Serialization error")));
  // Parsing the whole text back checks that the replacement leaves well-formed JSON.
  EXPECT_TRUE(nlohmann::json::accept(text));
}

TEST(MemoryStateTest, KeepsTheSnapshotItWasGiven) {
  MemorySnapshot snapshot;
  snapshot.rolling_summary = {.summarized_text = "sum", .turns_since_last_update = 4};
  snapshot.flash_memory.knowledge_collection.knowledge_records = {Record("a", {"x"})};
  snapshot.long_term_memory.knowledge_collection.knowledge_records = {Record("b", {"y"})};
  MemoryState state(snapshot);
  EXPECT_TRUE(velkara::testing::SameSnapshot(state.memory_snapshot(), snapshot));
}

}  // namespace
}  // namespace velkara::graphs

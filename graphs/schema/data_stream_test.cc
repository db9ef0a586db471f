#include "graphs/schema/data_stream.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/vector_stream.h"

namespace velkara::graphs {
namespace {

using ::testing::ElementsAre;
using velkara::testing::Drain;
using velkara::testing::VectorStream;

std::shared_ptr<VectorStream<std::string>> ThreeItems() {
  return std::make_shared<VectorStream<std::string>>(
      std::vector<absl::StatusOr<std::string>>{"a", "b", "c"}, nlohmann::json{{"tokens", 3}});
}

std::vector<std::string> DrainData(const std::shared_ptr<BaseData>& data) {
  auto* stream = dynamic_cast<DataStream<std::string>*>(data.get());
  EXPECT_NE(stream, nullptr);
  return Drain(*stream->stream());
}

TEST(DataStreamTest, ClonesBeforeAndAfterReadingYieldEveryItem) {
  auto source = ThreeItems();
  DataStream<std::string> data(source);
  std::shared_ptr<BaseData> early = data.Clone();
  EXPECT_THAT(Drain(*data.stream()), ElementsAre("a", "b", "c"));
  EXPECT_FALSE(data.stream()->HasNext());
  std::shared_ptr<BaseData> late = data.Clone();
  std::shared_ptr<BaseData> clone_of_clone =
      dynamic_cast<CloneableBaseData&>(*late).Clone();
  EXPECT_THAT(DrainData(early), ElementsAre("a", "b", "c"));
  EXPECT_THAT(DrainData(late), ElementsAre("a", "b", "c"));
  EXPECT_THAT(DrainData(clone_of_clone), ElementsAre("a", "b", "c"));
  EXPECT_EQ(source->reads(), 3);
}

TEST(DataStreamTest, ErrorIsReplayedAtItsPosition) {
  auto source = std::make_shared<VectorStream<std::string>>(
      std::vector<absl::StatusOr<std::string>>{"a", absl::InternalError("boom")});
  DataStream<std::string> data(source);
  std::shared_ptr<BaseData> clone = data.Clone();
  EXPECT_THAT(Drain(*data.stream()), ElementsAre("a", "error:boom"));
  EXPECT_THAT(DrainData(clone), ElementsAre("a", "error:boom"));
}

TEST(DataStreamTest, StreamReturnsOneSharedReader) {
  DataStream<std::string> data(ThreeItems());
  std::shared_ptr<InputStream<std::string>> first = data.stream();
  std::shared_ptr<InputStream<std::string>> second = data.stream();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(*first->Read(), "a");
  EXPECT_EQ(*first->Read(), "b");
  EXPECT_EQ(*second->Read(), "c");
}

TEST(DataStreamTest, TextAndMetadataAreEmpty) {
  DataStream<std::string> data(ThreeItems());
  EXPECT_EQ(data.ToString(), "");
  EXPECT_TRUE(data.stream()->GetMetadata().is_null());
}

TEST(DataStreamTest, DataValuesAndSpeechAreShared) {
  auto value = std::make_shared<Text>("x");
  DataStream<std::shared_ptr<BaseData>> values(
      std::make_shared<VectorStream<std::shared_ptr<BaseData>>>(
          std::vector<absl::StatusOr<std::shared_ptr<BaseData>>>{value}));
  auto clone = std::static_pointer_cast<DataStream<std::shared_ptr<BaseData>>>(values.Clone());
  EXPECT_EQ(values.stream()->Read()->get(), value.get());
  EXPECT_EQ(clone->stream()->Read()->get(), value.get());

  auto audio = std::make_shared<Audio>(std::vector<float>{0.1f}, 16000);
  DataStream<TTSOutput> speech(std::make_shared<VectorStream<TTSOutput>>(
      std::vector<absl::StatusOr<TTSOutput>>{TTSOutput{"hi", audio, {"h"}, {0.0f}}}));
  auto speech_clone = std::static_pointer_cast<DataStream<TTSOutput>>(speech.Clone());
  EXPECT_EQ(speech.stream()->Read()->audio.get(), audio.get());
  absl::StatusOr<TTSOutput> replayed = speech_clone->stream()->Read();
  EXPECT_EQ(replayed->text, "hi");
  EXPECT_EQ(replayed->audio.get(), audio.get());
}

TEST(DataStreamDeathTest, NullStreamStops) {
  EXPECT_DEATH(DataStream<std::string>(nullptr), "std::move\\(stream\\)");
}

}  // namespace
}  // namespace velkara::graphs

#include "library/core/text_processing/substring_remover.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/log_capture.h"
#include "tests/support/vector_stream.h"

namespace velkara {
namespace {

using ::testing::Contains;
using testing::Drain;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::VectorStream;

std::shared_ptr<SubstringRemover> Over(std::vector<absl::StatusOr<std::string>> chunks,
                                       const std::vector<std::string>& substrings,
                                       nlohmann::json metadata = nullptr) {
  return SubstringRemover::Create(
             std::make_shared<VectorStream<std::string>>(std::move(chunks), std::move(metadata)),
             substrings)
      .value();
}

TEST(SubstringRemoverTest, CutsSubstringsAtWordStarts) {
  struct Case {
    std::vector<absl::StatusOr<std::string>> chunks;
    std::vector<std::string> substrings;
    std::vector<std::string> expected;
  };
  const Case kCases[] = {
      {{"a foo bar"}, {"foo"}, {"a ", " bar"}},
      {{"foofoo"}, {"foo"}, {}},
      {{"xfoo"}, {"foo"}, {"xfoo"}},
      {{"x, foo"}, {"foo"}, {"x, "}},
      {{"foobar"}, {"foo"}, {"bar"}},
      {{"x", "foo"}, {"foo"}, {"x"}},
      {{"he", "llo world"}, {"hello"}, {" world"}},
      {{"hel", "p me"}, {"hello"}, {"hel", "p me"}},
      {{"xhe", "llo"}, {"hello"}, {"xhe", "llo"}},
      {{"say hel"}, {"hello"}, {"say hel"}},
      {{"a foo f", "ix"}, {"foo"}, {"a ", " f", "ix"}},
      {{"f", "oo bar f", "x"}, {"foo"}, {" bar f", "x"}},
      {{"abc"}, {"ab", "abc"}, {"c"}},
      {{"", "a", "", "b"}, {"foo"}, {"a", "b"}},
      {{"caf\xC3\xA9"
        "foo"},
       {"foo"},
       {"caf\xC3\xA9"
        "foo"}},
      {{"a FOO"}, {"foo"}, {"a FOO"}},
      {{"<|", "im_end", "|>"}, {"<|im_end|>"}, {}},
      {{"x foo"}, {"", "foo"}, {"x "}},
      {{"keep all"}, {}, {"keep all"}},
  };
  for (const Case& c : kCases) {
    auto remover = Over(c.chunks, c.substrings);
    EXPECT_THAT(Drain(*remover), ElementsAreArray(c.expected));
    EXPECT_EQ(remover->Read().status(), absl::InvalidArgumentError("Stream is empty."));
  }
}

// What waits for the next chunk to decide is not put out when that chunk is a failure.
TEST(SubstringRemoverTest, SourceFailureDropsHeldTextAndIsReportedOnce) {
  auto remover = Over({"a foo", " say he", absl::UnavailableError("gone."), "llo"}, {"hello"});
  EXPECT_EQ(remover->Read().value(), "a foo");
  EXPECT_TRUE(remover->HasNext());
  EXPECT_EQ(remover->Read().status(), absl::UnavailableError("gone."));
  EXPECT_FALSE(remover->HasNext());
  EXPECT_EQ(remover->Read().status(), absl::InvalidArgumentError("Stream is empty."));
}

TEST(SubstringRemoverTest, FailureFoundByHasNextIsReturnedByRead) {
  auto remover = Over({absl::DataLossError("bad.")}, {"x"});
  EXPECT_TRUE(remover->HasNext());
  EXPECT_EQ(remover->Read().status(), absl::DataLossError("bad."));
  EXPECT_FALSE(remover->HasNext());
}

TEST(SubstringRemoverTest, ConversationTextIsNotLoggedAtInfo) {
  LogCapture logs;
  auto remover = Over({"my secret foo plan"}, {"foo"});
  EXPECT_THAT(Drain(*remover), ElementsAreArray({"my secret ", " plan"}));
  EXPECT_THAT(logs.Messages(google::GLOG_INFO), Not(Contains(HasSubstr("secret"))));
}

TEST(SubstringRemoverTest, CutsAreLoggedAtTheMostVerboseLevel) {
  const int saved_v = FLAGS_v;
  FLAGS_v = 2;
  LogCapture logs;
  EXPECT_THAT(Drain(*Over({"a foo b"}, {"foo"})), ElementsAreArray({"a ", " b"}));
  FLAGS_v = saved_v;
  EXPECT_THAT(logs.Messages(google::GLOG_INFO), Contains("Leftover chunk: a foo b"));
}

TEST(SubstringRemoverTest, MetadataIsTheSources) {
  auto remover = Over({"a"}, {"b"}, nlohmann::json{{"tokens", 1}});
  EXPECT_EQ(remover->GetMetadata(), (nlohmann::json{{"tokens", 1}}));
}

TEST(CanBeSequenceStartTest, Positions) {
  struct Case {
    std::string text;
    int position;
    bool expected;
  };
  const Case kCases[] = {
      {"", 0, true},    {"ab", 0, true},   {"ab", 1, false},
      {"a b", 2, true}, {"a,b", 2, true},  {"a\tb", 2, true},
      {"ab", 2, false}, {"ab", -1, false}, {"\xC3\xA9x", 2, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(CanBeSequenceStart(c.text, c.position), c.expected) << c.text << " " << c.position;
  }
}

}  // namespace
}  // namespace velkara

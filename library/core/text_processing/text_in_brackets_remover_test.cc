#include "library/core/text_processing/text_in_brackets_remover.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/vector_stream.h"

namespace velkara {
namespace {

using testing::Drain;
using ::testing::ElementsAreArray;
using testing::VectorStream;

std::shared_ptr<TextInBracketsRemover> Over(std::vector<absl::StatusOr<std::string>> chunks,
                                            nlohmann::json metadata = nullptr) {
  return TextInBracketsRemover::Create(
             std::make_shared<VectorStream<std::string>>(std::move(chunks), std::move(metadata)))
      .value();
}

TEST(TextInBracketsRemoverTest, RemovesAsides) {
  struct Case {
    std::vector<absl::StatusOr<std::string>> chunks;
    std::vector<std::string> expected;
  };
  const Case kCases[] = {
      {{"Hello (smiles) world"}, {"Hello  world"}},
      {{"Hello (x)!"}, {"Hello !"}},
      {{"(laughs) Hello"}, {"Hello"}},
      {{"*waves*, hello"}, {"hello"}},
      {{"Well", "(laughs), yes"}, {"Well", ", yes"}},
      {{"Hello (a", "b) c"}, {"Hello ", " c"}},
      {{"Hello (a", "b", "c) d"}, {"Hello ", " d"}},
      {{"Hello (unfinished"}, {"Hello ", "(unfinished"}},
      {{"(a", "b"}, {"(ab"}},
      {{"a * b"}, {"a ", "* b"}},
      {{"{a} (b) [c]"}, {}},
      {{"Say <b>hi</b>!"}, {"Say !"}},
      {{"a (b) c (d) e"}, {"a  e"}},
      {{"((a) b) c"}, {"c"}},
      {{"x", "(a) b (c"}, {"x", "b (c"}},
      {{"x", "a [b (c", "d) e"}, {"x", "a [b ", " e"}},
      {{"", "a", ""}, {"a"}},
      // The first aside of the stream takes its punctuation; later ones do not.
      {{"(a), b", "(c), d"}, {"b", ", d"}},
  };
  for (const Case& c : kCases) {
    auto remover = Over(c.chunks);
    EXPECT_THAT(Drain(*remover), ElementsAreArray(c.expected));
    EXPECT_EQ(remover->Read().status(), absl::InvalidArgumentError("No more data available"));
  }
}

// A failure of the source is returned once nothing more is ready: reading goes on with the
// source's later chunks first, and the failure stays for every later `Read`.
TEST(TextInBracketsRemoverTest, SourceFailureIsReturnedWhenNothingIsReady) {
  struct Case {
    std::vector<absl::StatusOr<std::string>> chunks;
    std::vector<std::string> expected;
  };
  const Case kCases[] = {
      {{"a", absl::UnavailableError("gone.")}, {"a", "error:gone."}},
      {{"a", absl::UnavailableError("gone."), "b"}, {"a", "b"}},
      {{"x (a", absl::UnavailableError("gone."), "b"}, {"x ", "(ab"}},
  };
  for (const Case& c : kCases) {
    auto remover = Over(c.chunks);
    EXPECT_THAT(Drain(*remover), ElementsAreArray(c.expected));
    EXPECT_EQ(remover->Read().status(), absl::UnavailableError("gone."));
  }
}

TEST(TextInBracketsRemoverTest, MetadataIsTheSources) {
  EXPECT_EQ(Over({}, nlohmann::json{{"k", "v"}})->GetMetadata(), (nlohmann::json{{"k", "v"}}));
}

}  // namespace
}  // namespace velkara

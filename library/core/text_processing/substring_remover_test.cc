/*
 * Checks `SubstringRemover` four ways: fixed chunk cases, the handling of a failing source, what
 * it logs and its metadata. A random test then compares its output, round by round, with
 * `ReferenceWithoutSubstrings`, a plain restatement of the cutting rules. `CanBeSequenceStart` is
 * tested on its own with fixed positions. Each test builds a fresh remover over a `VectorStream`
 * and reads it to the end.
 */
#include "library/core/text_processing/substring_remover.h"

#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/sanitizers.h"
#include "library/core/text_processing/internal/random_chunks_for_testing.h"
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

// `.value()` is safe here because `Create` never fails.
std::shared_ptr<SubstringRemover> SubstringRemoverOver(
    std::vector<absl::StatusOr<std::string>> chunks, const std::vector<std::string>& substrings,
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
  // Traced: {"he","llo world"} holds "he", because it may grow into "hello"; joined as "hello
  // world" it matches and " world" is left. {"hel","p me"} never matches, so the held "hel" still
  // goes out as its own piece.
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
    auto remover = SubstringRemoverOver(c.chunks, c.substrings);
    EXPECT_THAT(Drain(*remover), ElementsAreArray(c.expected));
    // Once drained, every further `Read` fails with this status.
    EXPECT_EQ(remover->Read().status(), absl::InvalidArgumentError("Stream is empty."));
  }
}

// What waits for the next chunk to decide is not put out when that chunk is a failure.
TEST(SubstringRemoverTest, SourceFailureDropsHeldTextAndIsReportedOnce) {
  // Inside " say he", the "he" after the space could still become "hello", so the whole chunk is
  // held and is lost to the failure, not just "he".
  auto remover =
      SubstringRemoverOver({"a foo", " say he", absl::UnavailableError("gone."), "llo"}, {"hello"});
  EXPECT_EQ(remover->Read().value(), "a foo");
  EXPECT_TRUE(remover->HasNext());
  EXPECT_EQ(remover->Read().status(), absl::UnavailableError("gone."));
  EXPECT_FALSE(remover->HasNext());
  EXPECT_EQ(remover->Read().status(), absl::InvalidArgumentError("Stream is empty."));
}

TEST(SubstringRemoverTest, FailureFoundByHasNextIsReturnedByRead) {
  auto remover = SubstringRemoverOver({absl::DataLossError("bad.")}, {"x"});
  EXPECT_TRUE(remover->HasNext());
  EXPECT_EQ(remover->Read().status(), absl::DataLossError("bad."));
  EXPECT_FALSE(remover->HasNext());
}

TEST(SubstringRemoverTest, ConversationTextIsNotLoggedAtInfo) {
  LogCapture logs;
  auto remover = SubstringRemoverOver({"my secret foo plan"}, {"foo"});
  EXPECT_THAT(Drain(*remover), ElementsAreArray({"my secret ", " plan"}));
  EXPECT_THAT(logs.Messages(google::GLOG_INFO), Not(Contains(HasSubstr("secret"))));
}

TEST(SubstringRemoverTest, CutsAreLoggedAtTheMostVerboseLevel) {
  const int saved_v = FLAGS_v;
  // Verbosity 2 is needed for the cut log; it is restored before the assertion so a failing check
  // leaves the flag as it was.
  FLAGS_v = 2;
  LogCapture logs;
  EXPECT_THAT(Drain(*SubstringRemoverOver({"a foo b"}, {"foo"})), ElementsAreArray({"a ", " b"}));
  FLAGS_v = saved_v;
  // At this level the whole chunk is logged, which is why the INFO test above must run at the
  // default verbosity.
  EXPECT_THAT(logs.Messages(google::GLOG_INFO), Contains("Leftover chunk: a foo b"));
}

TEST(SubstringRemoverTest, MetadataIsTheSources) {
  auto remover = SubstringRemoverOver({"a"}, {"b"}, nlohmann::json{{"tokens", 1}});
  EXPECT_EQ(remover->GetMetadata(), (nlohmann::json{{"tokens", 1}}));
}

// The remover written out plainly: every substring compared at every word start, the shortest
// match first, and held chunks kept as a list, read the way `Drain` reads.
std::vector<std::string> ReferenceWithoutSubstrings(
    const std::vector<absl::StatusOr<std::string>>& chunks,
    const std::vector<std::string>& substrings) {
  // kMatch means a whole substring begins at the position; kCandidate means the rest of the text
  // is a proper prefix of a substring and may still complete with the next chunk.
  enum class Kind { kNone, kMatch, kCandidate };
  struct Found {
    Kind kind = Kind::kNone;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  const auto scan = [&](const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Position 0 is treated as if a space preceded it, so the start of every scanned text is a
      // word start.
      const auto before = static_cast<unsigned char>(i > 0 ? text[i - 1] : ' ');
      if (!std::isspace(before) && !std::ispunct(before)) continue;
      const std::string_view rest = std::string_view(text).substr(i);
      Found found;
      for (const std::string& s : substrings) {
        if (s.empty()) continue;
        if (rest.substr(0, s.size()) == s) {
          // A match replaces a candidate or any longer match, so the shortest match at the first
          // word start wins; a candidate is kept only if nothing was found before it.
          if (found.kind != Kind::kMatch || i + s.size() < found.end)
            found = {Kind::kMatch, i, i + s.size()};
        } else if (found.kind == Kind::kNone && rest.size() < s.size() &&
                   std::string_view(s).substr(0, rest.size()) == rest) {
          found = {Kind::kCandidate, i, text.size()};
        }
      }
      if (found.kind != Kind::kNone) return found;
    }
    return Found{};
  };
  std::vector<std::string> out;
  std::size_t next = 0;
  absl::Status failure;
  bool finished = false;
  std::vector<std::string> queue;
  std::string pending;
  // Returns false, with `failure` set if the source failed, when no chunk is left.
  const auto next_chunk = [&](std::string& chunk) {
    while (next < chunks.size()) {
      const absl::StatusOr<std::string>& c = chunks[next++];
      if (!c.ok()) {
        failure = c.status();
        return false;
      }
      if (!c->empty()) {
        chunk = *c;
        return true;
      }
    }
    return false;
  };
  // Each call adds at most one step of output to `queue`. `held` keeps the chunks exactly as
  // received while a candidate waits, and `last` is the newest raw chunk.
  const auto fill = [&] {
    std::vector<std::string> held;
    std::string last;
    bool holding = false;
    while (true) {
      if (pending.empty()) {
        if (!next_chunk(pending)) return;
        last = pending;
      }
      const Found found = scan(pending);
      // The text before the match goes out; the rest after it stays in `pending` and is scanned
      // again on the next call.
      if (found.kind == Kind::kMatch && found.begin > 0) {
        queue.push_back(pending.substr(0, found.begin));
        pending = pending.substr(found.end);
        return;
      }
      if (found.kind == Kind::kMatch) {
        // A match at 0 also consumes whatever was held, so the held pieces are dropped and the
        // rest is rescanned.
        pending = pending.substr(found.end);
        holding = false;
        held.clear();
        continue;
      }
      if (found.kind == Kind::kCandidate) {
        // Traced {"f","oo bar f","x"}: "f" is held, "foo bar f" then matches at 0, " bar f" waits
        // as a candidate, and "x" breaks it, so " bar f" and "x" go out.
        held.push_back(holding ? last : pending);
        if (!next_chunk(last)) {
          // At the end of the source the held pieces are text after all, unless the source failed,
          // in which case they are dropped.
          if (failure.ok()) queue.insert(queue.end(), held.begin(), held.end());
          pending.clear();
          return;
        }
        pending += last;
        holding = true;
        continue;
      }
      if (holding) {
        queue.insert(queue.end(), held.begin(), held.end());
        queue.push_back(last);
      } else {
        queue.push_back(pending);
      }
      pending.clear();
      return;
    }
  };
  // Like the remover's `HasNext`, this reports a failure once; `finished` then ends everything.
  const auto has_next = [&] {
    if (finished) return false;
    if (!queue.empty() || !failure.ok()) return true;
    fill();
    return !queue.empty() || !failure.ok();
  };
  while (has_next()) {
    if (!queue.empty()) {
      out.push_back(queue.front());
      queue.erase(queue.begin());
    } else {
      finished = true;
      out.push_back("error:" + std::string(failure.message()));
    }
  }
  return out;
}

TEST(SubstringRemoverTest, CutsLikeThePlainRules) {
  // "U", "Use" and "User:" share prefixes, which exercises the shortest-match rule; the empty set
  // must pass every chunk through.
  const std::vector<std::string> kSubstrings[] = {
      {"<|im_end|>", "User:"}, {"U", "Use", "User:"}, {"|", "||", "e.g."}, {}};
  // A fixed seed makes each round reproducible, and every third round mixes failures in.
  std::mt19937 random(303);
  for (int i = 0; i < SanitizerScaledRounds(3000); ++i) {
    const std::vector<std::string>& substrings = kSubstrings[i % std::size(kSubstrings)];
    const std::vector<absl::StatusOr<std::string>> chunks =
        internal::RandomChunks(random, /*with_failures=*/i % 3 == 0);
    ASSERT_EQ(Drain(*SubstringRemoverOver(chunks, substrings)),
              ReferenceWithoutSubstrings(chunks, substrings))
        << internal::Describe(chunks);
  }
}

TEST(CanBeSequenceStartTest, Positions) {
  struct Case {
    std::string text;
    int position;
    bool expected;
  };
  // Position 0 is true even for empty text. Positions off the text, -1 or its end, are false. A
  // position after a byte of 0x80 or above is false, since such a byte is not counted as white
  // space or punctuation.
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

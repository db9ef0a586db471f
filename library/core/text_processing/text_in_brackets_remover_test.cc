/*
 * Tests the bracket remover three ways: against fixed chunk lists, against sources that fail
 * partway, and, on random chunk streams, against `ReferenceWithoutAsides`, a plain restatement of
 * the same rules. Each case builds a remover over a `VectorStream`, drains it with `Drain`, and
 * then checks the status of one more `Read`. The reference reads its chunks with the same
 * `HasNext`-then-`Read` pattern as `Drain`, so both produce lists that can be compared item by
 * item, failures included.
 */
#include "library/core/text_processing/text_in_brackets_remover.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/core/text_processing/internal/random_chunks_for_testing.h"
#include "tests/support/vector_stream.h"

namespace velkara {
namespace {

using testing::Drain;
using ::testing::ElementsAreArray;
using testing::VectorStream;

// With no metadata given, the source's metadata is JSON null.
std::shared_ptr<TextInBracketsRemover> BracketRemoverOver(
    std::vector<absl::StatusOr<std::string>> chunks, nlohmann::json metadata = nullptr) {
  return TextInBracketsRemover::Create(
             std::make_shared<VectorStream<std::string>>(std::move(chunks), std::move(metadata)))
      .value();
}

TEST(TextInBracketsRemoverTest, RemovesAsides) {
  struct Case {
    std::vector<absl::StatusOr<std::string>> chunks;
    std::vector<std::string> expected;
  };
  // Worked cases: in "Hello (x)!" the kept "Hello " is joined to "!" with no space because "!" is
  // punctuation. In "a * b" a lone asterisk has no partner, so "* b" is held until the source
  // ends. In "{a} (b) [c]" every pair is cut and nothing is left, so nothing is put out at all.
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
      // Chunks longer than most tokens.
      {{"A long chunk (with an aside) ends"}, {"A long chunk  ends"}},
      {{"A long chunk without an aside (yet", "done) x"}, {"A long chunk without an aside ", " x"}},
      {{"A long chunk with a closing one) (then", "b) c"}, {"A long chunk with a closing one) ", " c"}},
      // The first aside of the stream takes its punctuation; later ones do not.
      {{"(a), b", "(c), d"}, {"b", ", d"}},
  };
  for (const Case& c : kCases) {
    auto remover = BracketRemoverOver(c.chunks);
    EXPECT_THAT(Drain(*remover), ElementsAreArray(c.expected));
    // With no source failure, a drained remover reports the plain end of data.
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
  // In the second case the failure is never seen, because `Read` reads on and finds "b". In the
  // third case "x (a" opens an aside that never closes, so the held "(a" and "b" come out together
  // at the end.
  const Case kCases[] = {
      {{"a", absl::UnavailableError("gone.")}, {"a", "error:gone."}},
      {{"a", absl::UnavailableError("gone."), "b"}, {"a", "b"}},
      {{"x (a", absl::UnavailableError("gone."), "b"}, {"x ", "(ab"}},
  };
  for (const Case& c : kCases) {
    auto remover = BracketRemoverOver(c.chunks);
    EXPECT_THAT(Drain(*remover), ElementsAreArray(c.expected));
    EXPECT_EQ(remover->Read().status(), absl::UnavailableError("gone."));
  }
}

// The remover written out plainly, with whole-string searches and copies, read the way `Drain`
// reads: `HasNext`, then `Read`.
std::vector<std::string> ReferenceWithoutAsides(
    const std::vector<absl::StatusOr<std::string>>& chunks) {
  const std::pair<char, char> kBrackets[] = {
      {'(', ')'}, {'[', ']'}, {'{', '}'}, {'<', '>'}, {'*', '*'}};
  // `std::strchr` finds the terminator when searching for '\0', so `c != 0` keeps NUL from
  // counting as a space.
  const auto is_space = [](char c) { return std::strchr(" \t\n\v\f\r", c) != nullptr && c != 0; };
  // `c > 0` excludes bytes at or above 0x80, which are negative where char is signed, so only
  // ASCII punctuation counts.
  const auto is_punct = [](char c) { return c > 0 && std::ispunct(static_cast<unsigned char>(c)); };
  const auto trim_left = [&](std::string s) {
    while (!s.empty() && is_space(s.front())) s.erase(0, 1);
    return s;
  };
  // Strips any mix of spaces and punctuation, so ", hello" becomes "hello".
  const auto remove_leading_punctuation = [&](std::string s) {
    s = trim_left(s);
    while (!s.empty() && (is_punct(s.front()) || is_space(s.front()))) s.erase(0, 1);
    return s;
  };
  std::optional<char> closing;
  std::string held;
  // Bytes put out so far, counted after stripping. While it is zero, leading punctuation is
  // dropped. For example, "(a), b" cuts to ", b", which comes out as "b" (put_out 1); a later
  // "(c), d" then keeps ", d".
  std::size_t put_out = 0;
  const auto put_out_text = [&](std::string text) {
    if (put_out == 0) text = remove_leading_punctuation(text);
    put_out += text.size();
    return text;
  };
  const auto process = [&](const std::string& chunk) -> std::string {
    if (chunk.empty()) return "";
    // Inside an open aside: a chunk without the awaited closer is only held. A chunk with it drops
    // everything through its last closer, together with all held text.
    if (closing.has_value()) {
      const std::size_t p = chunk.rfind(*closing);
      if (p == std::string::npos) {
        held += chunk;
        return "";
      }
      closing.reset();
      held.clear();
      return put_out_text(chunk.substr(p + 1));
    }
    std::string text = chunk;
    // Kinds are cut in list order, each working on what the previous kinds left. The text before
    // the opener is kept only if it is not blank. The text after the closer is left-trimmed and
    // gets a joining space unless it starts with punctuation. "((a) b) c" cuts from index 0 to 6
    // and leaves "c".
    for (const auto& [opening, closing_bracket] : kBrackets) {
      const std::size_t s = text.find(opening);
      const std::size_t e = text.rfind(closing_bracket);
      // `s >= e` also skips a single '*', where `find` and `rfind` hit the same index.
      if (s == std::string::npos || e == std::string::npos || s >= e) continue;
      std::string cut;
      if (!trim_left(text.substr(0, s)).empty()) cut = text.substr(0, s);
      const std::string after = trim_left(text.substr(e + 1));
      if (!after.empty()) cut += (cut.empty() || is_punct(after.front()) ? "" : " ") + after;
      text = cut;
    }
    // Only when no pair was cut does an unclosed opener start holding. The first kind in list
    // order wins, not the leftmost one: for "a [b (c", '(' at 5 is chosen and "a [b " is put out.
    if (text != chunk) return put_out_text(text);
    for (const auto& [opening, closing_bracket] : kBrackets) {
      const std::size_t q = chunk.find(opening);
      if (q == std::string::npos) continue;
      closing = closing_bracket;
      held = chunk.substr(q);
      // The prefix is counted but returned without stripping its punctuation.
      put_out += q;
      return chunk.substr(0, q);
    }
    put_out += chunk.size();
    return chunk;
  };
  std::vector<std::string> out;
  std::optional<std::string> ready;
  absl::Status failure;
  std::size_t next = 0;
  // Plays the part of `HasNext`: true once a piece is ready or a failure was just read. When the
  // chunks run out, an aside that never closed is released as it was held.
  const auto fill = [&] {
    if (ready.has_value()) return true;
    while (next < chunks.size()) {
      const absl::StatusOr<std::string>& chunk = chunks[next++];
      if (!chunk.ok()) {
        failure = chunk.status();
        return true;
      }
      std::string result = process(*chunk);
      if (!result.empty()) {
        ready = result;
        return true;
      }
    }
    if (closing.has_value()) {
      closing.reset();
      if (!held.empty()) ready = std::exchange(held, "");
    }
    return ready.has_value();
  };
  // The second `fill` plays the part of `Read`, which reads on past a failure. Only when that
  // still yields nothing is the failure recorded as "error:<message>". For {"a", failure, "b"}
  // this gives {"a", "b"}.
  while (fill()) {
    fill();
    if (ready.has_value()) {
      out.push_back(*ready);
      ready.reset();
    } else {
      out.push_back("error:" + std::string(failure.message()));
    }
  }
  return out;
}

TEST(TextInBracketsRemoverTest, RemovesLikeThePlainRules) {
  internal::ForRandomStreams(/*seed=*/202, /*failures_every=*/2, [](const auto& chunks) {
    EXPECT_EQ(Drain(*BracketRemoverOver(chunks)), ReferenceWithoutAsides(chunks))
        << internal::Describe(chunks);
    // Tells `ForRandomStreams` whether every expectation has held so far.
    return !HasFailure();
  });
}

// Metadata passes through even from an empty source.
TEST(TextInBracketsRemoverTest, MetadataIsTheSources) {
  EXPECT_EQ(BracketRemoverOver({}, nlohmann::json{{"k", "v"}})->GetMetadata(),
            (nlohmann::json{{"k", "v"}}));
}

}  // namespace
}  // namespace velkara

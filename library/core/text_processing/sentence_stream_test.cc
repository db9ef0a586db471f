/*
 * Tests SentenceStream by feeding it VectorStream sources of chunks and failures and draining what
 * it yields. Fixed cases pin down each cutting rule, the empty and the failing source, reads
 * without HasNext, and metadata. A randomized test compares the stream with ReferenceSentences, a
 * slow restatement of the rules as regular expressions over whole strings. A last test feeds a
 * long text that has no cuts.
 */
#include "library/core/text_processing/sentence_stream.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/sanitizers.h"
#include "tests/support/vector_stream.h"

namespace velkara {
namespace {

using testing::Drain;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::VectorStream;

// Builds the stream over the chunks and returns everything Drain gets from it; a failure appears
// as an "error:" entry, as the failure cases expect.
std::vector<std::string> Sentences(std::vector<absl::StatusOr<std::string>> chunks) {
  auto stream =
      SentenceStream::Create(std::make_shared<VectorStream<std::string>>(std::move(chunks)))
          .value();
  return Drain(*stream);
}

TEST(SentenceStreamTest, CutsSentences) {
  // 85 bytes is past the 80-character threshold, so the comma after it can end a sentence, while
  // "Well," in a short text cannot.
  const std::string long_clause(85, 'a');
  struct Case {
    std::vector<absl::StatusOr<std::string>> chunks;
    std::vector<std::string> expected;
  };
  // "Hello.", " world" cuts because the text after the full stop starts with a space and a letter.
  // "Hello.", " A." does not cut, because a letter followed by a full stop is excluded. "Pi is
  // 3.", "14." does not cut, because "14" starts with no space. Text ending in a line break goes
  // out at once. In a list only the marker one above the last counts, so " 4." after " 2." stays
  // inside the same chunk.
  const Case kCases[] = {
      {{"Hello world. How are you?"}, {"Hello world.", " How are you?"}},
      {{"Well, I think so."}, {"Well, I think so."}},
      {{long_clause + ", and more."}, {long_clause + ",", " and more."}},
      {{"I met Dr.", " Smith today."}, {"I met Dr. Smith today."}},
      {{"Use e.g. a fork. Or not."}, {"Use e.g. a fork.", " Or not."}},
      {{"The U.S. team won. Yes."}, {"The U.S. team won.", " Yes."}},
      {{"the answer is no.", " More text."}, {"the answer is no. More text."}},
      {{"Hello.", " world"}, {"Hello.", " world"}},
      {{"Hello.", " A."}, {"Hello. A."}},
      {{"Pi is 3.", "14."}, {"Pi is 3.14."}},
      {{"Steps:", "\n"}, {"Steps:\n"}},
      {{"Steps:\n", "\n"}, {"Steps:\n", "\n"}},
      {{"J.", " K.", " Rowling wrote it."}, {"J. K. Rowling wrote it."}},
      {{"A.", " Next"}, {"A. Next"}},
      {{"?!", " Next"}, {"?! Next"}},
      {{"Hi!", " there"}, {"Hi!", " there"}},
      {{"Done.  "}, {"Done."}},
      {{"  Hi.", " Yes."}, {"Hi.", " Yes."}},
      {{"   ", "Hi"}, {"Hi"}},
      {{"", "Hi", ""}, {"Hi"}},
      {{}, {}},
      {{"1.", " Open the box.", " 2.", " Lift the lid.", " 4.", " Done."},
       {"1. Open the box.", " 2. Lift the lid. 4. Done."}},
      {{"1. Open the box. 2. Lift it."}, {"1. Open the box.", " 2. Lift it."}},
      {{"1.", " a",  " 2.", " b",  " 3.", " c",  " 4.", " d",   " 5.", " e",   " 6.",
        " f", " 7.", " g",  " 8.", " h",  " 9.", " i",  " 10.", " j",  " 11.", " k"},
       {"1. a", " 2. b", " 3. c", " 4. d", " 5. e", " 6. f", " 7. g", " 8. h", " 9. i",
        " 10. j 11. k"}},
      // Text that confirms a cut is examined only with the piece after it, so a chunk holding
      // several markers loses the later ones.
      {{"1. a 2. b 3. c 4. d"}, {"1. a", " 2. b 3. c 4. d"}},
      {{"1. Go. Now. Really.\n", "After the list. More."},
       {"1. Go. Now. Really.\n", "After the list. More."}},
  };
  for (const Case& c : kCases) {
    EXPECT_THAT(Sentences(c.chunks), ElementsAreArray(c.expected));
  }
}

TEST(SentenceStreamTest, EmptySourceHasNoChunk) {
  auto stream = SentenceStream::Create(std::make_shared<VectorStream<std::string>>(
                                           std::vector<absl::StatusOr<std::string>>{}))
                    .value();
  // With nothing left, Read fails with Internal rather than with a failure of the source.
  EXPECT_FALSE(stream->HasNext());
  EXPECT_EQ(stream->Read().status(), absl::InternalError("Stream is empty."));
}

// Text not yet decided when the source fails is dropped; the failure reaches the reader.
TEST(SentenceStreamTest, SourceFailureIsReportedAndUndecidedTextDropped) {
  struct Case {
    std::vector<absl::StatusOr<std::string>> chunks;
    std::vector<std::string> expected;
  };
  // In the second case the undecided "Hello wor" is dropped and "ld." is never read. In the third,
  // " Two" confirms "One." (a space, then a letter) before the failure arrives, and " Two" itself
  // is then dropped.
  const Case kCases[] = {
      {{absl::UnavailableError("gone.")}, {"error:gone."}},
      {{"Hello wor", absl::UnavailableError("gone."), "ld."}, {"error:gone."}},
      {{"One.", " Two", absl::UnavailableError("gone.")}, {"One.", "error:gone."}},
  };
  for (const Case& c : kCases) {
    auto stream =
        SentenceStream::Create(std::make_shared<VectorStream<std::string>>(c.chunks)).value();
    EXPECT_THAT(Drain(*stream), ElementsAreArray(c.expected));
    // The failure stays: every later Read returns it.
    EXPECT_EQ(stream->Read().status(), absl::UnavailableError("gone."));
  }
}

TEST(SentenceStreamTest, ReadWithoutHasNext) {
  auto stream = SentenceStream::Create(std::make_shared<VectorStream<std::string>>(
                                           std::vector<absl::StatusOr<std::string>>{"A b. C d."}))
                    .value();
  // Read decides the next chunk itself when none is waiting.
  EXPECT_EQ(stream->Read().value(), "A b.");
  EXPECT_EQ(stream->Read().value(), " C d.");
  EXPECT_EQ(stream->Read().status(), absl::InternalError("Stream is empty."));
}

TEST(SentenceStreamTest, MetadataIsTheSources) {
  auto stream = SentenceStream::Create(
                    std::make_shared<VectorStream<std::string>>(
                        std::vector<absl::StatusOr<std::string>>{}, nlohmann::json{{"n", 2}}))
                    .value();
  EXPECT_EQ(stream->GetMetadata(), (nlohmann::json{{"n", 2}}));
}

// The chunking rules written out directly: regular-expression searches over the whole gathered
// text and separate candidate and current texts. The stream must cut exactly where this does.
std::vector<std::string> ReferenceSentences(const std::vector<std::string>& chunks) {
  // Matches an abbreviation from the list, or letters joined by dots such as "e.g.", at a word
  // boundary and followed only by white space; icase makes "Dr." and "dr." alike.
  static const std::regex kPrefixes(
      R"(\b(mrs?|ms|mx|drs?|prof|jr|sr|inc|vol|no|st|co|maj|blvd|cir|ave|mtn|fwy|hwy|jct|expwy|ctr|gen|rev|lt|hon|sgt|capt|al|fig|esq|ltd|col|ft|apt|ste|[a-z](\.[a-z])+)\.\s*$)",
      std::regex::ECMAScript | std::regex::icase);
  // The list starts only when the whole text so far is "1." with optional spaces around it.
  static const std::regex kListStart(R"(^ *\b(1)\. *$)");
  // Matches a marker from 2 to 10 at the end, after a byte that is neither a word character nor
  // one of those signs, so " 3." counts but "1.3." does not. Markers of 11 or more never match.
  // The match begins at that preceding byte.
  static const std::regex kListItem(R"([^\w.,:;*/+-](2|3|4|5|6|7|8|9|10)\. *$)");
  // icase also admits lower-case letters, so " world" confirms a cut and " A." does not.
  static const std::regex kStartsWithLetter(R"(^\s[A-Z](?!\.))",
                                            std::regex::ECMAScript | std::regex::icase);
  const std::string kEnd = ";:,.!?";
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  const auto rstrip = [&](std::string s) {
    while (!s.empty() && is_space(s.back())) s.pop_back();
    return s;
  };
  std::vector<std::string> pieces;
  for (const std::string& chunk : chunks) {
    if (chunk.size() < 2) {
      pieces.push_back(chunk);
      continue;
    }
    std::string piece;
    for (char c : chunk) {
      piece.push_back(c);
      if (kEnd.find(c) != std::string::npos) pieces.push_back(std::exchange(piece, ""));
    }
    if (!piece.empty()) pieces.push_back(piece);
  }
  std::vector<std::string> out;
  std::string current, pending;
  bool first = true, in_list = false;
  int number = 0;
  // current is the text after the waiting candidate pending. The checks run in the stream's order:
  // line break, confirmation, list markers, then the tests for a new candidate.
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    if (first) {
      std::size_t i = 0;
      while (i < piece.size() && is_space(piece[i])) ++i;
      current = piece.substr(i);
      first = false;
    } else {
      current += piece;
    }
    if (!current.empty() && current.back() == '\n') {
      out.push_back(pending + current);
      pending.clear();
      current.clear();
      continue;
    }
    if (!pending.empty()) {
      if (in_list || std::regex_search(current, kStartsWithLetter)) {
        out.push_back(std::exchange(pending, ""));
        continue;
      }
      // A rejected candidate is glued back onto the front of current and examined again as one
      // text.
      current = std::exchange(pending, "") + current;
    }
    std::smatch m;
    if (in_list) {
      if (std::regex_search(current, m, kListItem) && std::stoi(m[1].str()) == number + 1) {
        number = std::stoi(m[1].str());
        // The text before the marker's leading byte becomes the candidate; because in_list is set,
        // the next piece confirms it whatever that piece is.
        pending = current.substr(0, m.position(0));
        current = current.substr(m.position(0));
      }
      continue;
    }
    if (std::regex_search(current, kListStart)) {
      in_list = true;
      number = 1;
      continue;
    }
    if (std::regex_search(current, kPrefixes)) continue;
    const std::string t = rstrip(current);
    const std::size_t n = t.size();
    if (n == 0 || kEnd.find(t.back()) == std::string::npos || n <= 2) continue;
    if (t[n - 2] == '\n' || t[n - 3] == '\n') continue;
    // Initials: for "J. K.", n is 5, t[1] is "." and t[0] is the upper-case "J".
    if (n > 4 && t[n - 4] == '.' && std::isupper(static_cast<unsigned char>(t[n - 5]))) continue;
    // Runs of white space count once and leading white space not at all, so a comma text of 79 or
    // fewer such characters is too short to cut.
    std::string normal;
    for (char c : t) {
      if (is_space(c) && !normal.empty() && is_space(normal.back())) continue;
      normal.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    std::size_t lead = 0;
    while (lead < normal.size() && is_space(normal[lead])) ++lead;
    if (t.back() == ',' && normal.size() - lead <= 79) continue;
    if (current.back() == ' ') {
      pending = current.substr(0, current.size() - 1);
      current = " ";
    } else {
      pending = std::exchange(current, "");
    }
  }
  // At the end, the candidate and the text after it go out as one chunk without trailing white
  // space.
  if (!pending.empty()) {
    out.push_back(rstrip(pending + current));
  } else if (!current.empty()) {
    out.push_back(rstrip(current));
  }
  return out;
}

TEST(SentenceStreamTest, CutsLikeTheDirectRules) {
  const std::vector<std::string> kWords = {
      "Hello", "world", "dr.",  "Mr.",  "e.g.", "U.S.", "no.",
      "J.",    "K.",    "3.",   "14",   "1.",   "2.",   "3.",
      "10.",   "ok,",   "yes!", "why?", "so:",  "a;",   "\n",
      "  ",    "x",     "The",  "end.", "(",    "-",    "\xC3\xA9t\xC3\xA9.",
      "\t"};
  std::mt19937 random(11);
  std::uniform_int_distribution<std::size_t> pick_word(0, kWords.size() - 1);
  std::uniform_int_distribution<int> word_count(0, 40);
  std::uniform_int_distribution<int> cut(1, 6);
  for (int i = 0; i < SanitizerScaledRounds(3000); ++i) {
    std::string text;
    for (int n = word_count(random); n > 0; --n) {
      // Three words in four get a space before them, so the other words run together, as in
      // "dr.14".
      if (!text.empty() && random() % 4 != 0) text.push_back(' ');
      text += kWords[pick_word(random)];
    }
    // Random token boundaries, empty tokens included.
    std::vector<std::string> tokens;
    std::vector<absl::StatusOr<std::string>> source;
    for (std::size_t p = 0; p < text.size();) {
      // One token in ten is empty, and substr clips the last token at the end of the text.
      const std::size_t length = random() % 10 == 0 ? 0 : cut(random);
      tokens.push_back(text.substr(p, length));
      source.push_back(tokens.back());
      p += length;
    }
    ASSERT_EQ(Sentences(source), ReferenceSentences(tokens)) << "text: " << text;
  }
}

TEST(SentenceStreamTest, LongTextWithoutCutsIsOneChunk) {
  std::vector<absl::StatusOr<std::string>> tokens;
  std::string expected;
  // No piece ends a sentence, so every piece is only gathered, and the whole text comes out as one
  // chunk when the source ends.
  for (int i = 0; i < 20000; ++i) {
    tokens.push_back(i == 0 ? "word" : " word");
    expected += *tokens.back();
  }
  EXPECT_THAT(Sentences(tokens), ElementsAre(expected));
}

}  // namespace
}  // namespace velkara

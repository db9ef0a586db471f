#include "library/core/text_processing/text_in_brackets_remover.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"
#include "library/core/text_processing/char_classes.h"
#include "library/core/text_processing/internal/chunk_puller.h"
#include "library/core/text_processing/internal/result_slot.h"
#include "library/core/text_processing/internal/short_text_scan.h"

namespace velkara {
namespace {

// The kinds of bracket (opening, closing), in the order in which a chunk is searched for them.
constexpr std::pair<char, char> kRegularBrackets[] = {
    {'(', ')'}, {'[', ']'}, {'{', '}'}, {'<', '>'}, {'*', '*'}};

// The opening brackets of `kRegularBrackets`, as a byte table.
constexpr std::array<bool, 256> kIsOpeningBracket = [] {
  std::array<bool, 256> table{};
  for (const auto& [opening, closing] : kRegularBrackets) {
    table[static_cast<uint8_t>(opening)] = true;
  }
  return table;
}();

// For each byte: bit k set iff it opens the k-th kind of `kRegularBrackets`, bit 8 + k iff it
// closes it.
constexpr std::array<uint16_t, 256> kBracketBits = [] {
  std::array<uint16_t, 256> table{};
  for (std::size_t k = 0; k < std::size(kRegularBrackets); ++k) {
    const auto& [opening, closing] = kRegularBrackets[k];
    table[static_cast<uint8_t>(opening)] |= static_cast<uint16_t>(1u << k);
    table[static_cast<uint8_t>(closing)] |= static_cast<uint16_t>(1u << (8 + k));
  }
  return table;
}();

// Chunks up to this long, most tokens, are looked at byte by byte for a whole aside, rather than
// searched once per kind of bracket.
constexpr std::size_t kShortChunk = 16;

// The opening brackets of `kRegularBrackets`.
constexpr std::string_view kOpeningBrackets = "([{<*";

const internal::ByteSet& OpeningBracketSet() {
  static const internal::ByteSet set(kOpeningBrackets);
  return set;
}

// `opening_brackets` is `OpeningBracketSet()`.
bool HasOpeningBracket(const std::string& text, const internal::ByteSet& opening_brackets) {
  if (const std::optional<internal::ShortText> short_text = internal::ShortText::Of(text)) {
    return short_text->Matches(opening_brackets) != 0;
  }
  for (const char c : text) {
    if (kIsOpeningBracket[static_cast<uint8_t>(c)]) return true;
  }
  return false;
}

// Only an opening bracket can begin an aside.
const internal::ChunkInterest& OpeningBracketInterest() {
  static const internal::ChunkInterest interest =
      internal::ChunkInterest::InBytes(kOpeningBrackets);
  return interest;
}

std::string TrimLeft(const std::string& s) { return std::string(TrimLeadingWhitespace(s)); }

std::string RemoveLeadingPunctuation(const std::string& s) {
  std::string_view text = TrimLeadingWhitespace(s);
  std::size_t i = 0;
  while (i < text.size() && (IsPunctuation(text[i]) || IsWhitespace(text[i]))) ++i;
  return std::string(text.substr(i));
}

bool IsAllWhitespace(std::string_view s) { return TrimLeadingWhitespace(s).empty(); }

}  // namespace

template <>
class internal::FilterImpl<TextInBracketsRemover> {
 public:
  explicit FilterImpl(std::shared_ptr<InputStream<std::string>> source)
      : source_(std::move(source)), puller_(source_) {}

  bool NotifyWhenReady(std::function<void()> ready) {
    const bool keeps = ready_ != nullptr || !failure_.ok();
    return internal::NotifyWhenSourceReady(*source_, keeps, std::move(ready));
  }

  bool HasNext() {
    if (ready_ != nullptr) return true;
    // Each chunk is cut where the source left it.
    while (absl::StatusOr<std::string>* chunk = puller_.Pull()) {
      if (!chunk->ok()) {
        failure_ = chunk->status();
        return true;
      }
      ProcessChunk(**chunk);
      if (!(*chunk)->empty()) {
        ready_ = chunk;
        return true;
      }
    }
    return closing_bracket_.has_value() && ReleaseAside();
  }

  absl::StatusOr<std::string> Read() {
    HasNext();
    return ReadAfterHasNext();
  }

  absl::StatusOr<std::string>* Lend() {
    if (!HasNext()) return nullptr;
    // As `Read` after `HasNext`: past a failure of the source, it reads on first (with a piece
    // ready, a second `HasNext` would change nothing).
    if (ready_ == nullptr) HasNext();
    if (ready_ != nullptr) return std::exchange(ready_, nullptr);
    return &lent_.Fill([&] { return ReadAfterHasNext(); });
  }

  nlohmann::json GetMetadata() const { return source_->GetMetadata(); }

  // Idle when `HasNext()` reads the source for the next piece.
  internal::ChunkPuller* IdlePuller() {
    return ready_ == nullptr && failure_.ok() ? &puller_ : nullptr;
  }

  internal::Pushed Push(absl::StatusOr<std::string>& chunk) {
    // A chunk is pushed only when it holds an opening bracket (the reader pushing it has looked) or
    // when the stage has to see every chunk: the check of `ProcessChunk` would find nothing to
    // skip. (`ProcessChunkWithBrackets` puts any other chunk out as it came, too.)
    if (!chunk->empty()) ProcessChunkWithBrackets(*chunk);
    return chunk->empty() ? internal::Pushed::kNothing : internal::Pushed::kOut;
  }

  // Outside an aside, once text has gone out (only the first text loses leading punctuation, and
  // the count matters only while it is zero).
  const internal::ChunkInterest* PlainInterest() const {
    return !closing_bracket_.has_value() && put_out_count_ > 0 ? &OpeningBracketInterest()
                                                               : nullptr;
  }

 private:
  // What `Read` returns once it has run `HasNext`.
  absl::StatusOr<std::string> ReadAfterHasNext() {
    if (ready_ != nullptr) return TakeReady();
    if (!failure_.ok()) return failure_;
    return absl::InvalidArgumentError("No more data available");
  }

  // Moves the ready piece, which must be there, into the result. (One return statement, so that
  // the piece is moved straight into the caller's result.)
  absl::StatusOr<std::string> TakeReady() {
    absl::StatusOr<std::string> piece(std::move(*ready_));
    ready_ = nullptr;
    return piece;
  }

  // The source has ended inside an aside: the aside was text after all. Returns true iff it made a
  // piece. Kept out of line, so that the loop over the chunks stays small.
  ABSL_ATTRIBUTE_NOINLINE bool ReleaseAside() {
    std::string joined;
    for (const std::string& piece : held_) joined.append(piece);
    held_.clear();
    closing_bracket_.reset();
    if (joined.empty()) return false;
    ready_ = &released_.Fill([&] { return absl::StatusOr<std::string>(std::move(joined)); });
    return true;
  }

  // Replaces `chunk` with what of it is put out now (possibly nothing). (Inline in the loop over
  // the chunks: most chunks take only its first lines.)
  ABSL_ATTRIBUTE_ALWAYS_INLINE void ProcessChunk(std::string& chunk) {
    if (chunk.empty()) return;
    // Most chunks hold no bracket at all and go out as they came.
    if (!closing_bracket_.has_value() && !HasOpeningBracket(chunk, opening_brackets_)) {
      put_out_count_ += chunk.size();
      return;
    }
    ProcessChunkWithBrackets(chunk);
  }

  // `ProcessChunk` for a chunk inside an aside or with an opening bracket. Kept out of line, so
  // that the common case above stays small.
  ABSL_ATTRIBUTE_NOINLINE void ProcessChunkWithBrackets(std::string& chunk) {
    if (closing_bracket_.has_value()) {
      const std::size_t p = chunk.rfind(*closing_bracket_);
      if (p == std::string::npos) {
        held_.push_back(std::move(chunk));
        chunk.clear();
        return;
      }
      closing_bracket_.reset();
      held_.clear();
      chunk.erase(0, p + 1);
      PutOut(chunk);
      return;
    }

    uint32_t opened = 0;
    if (HasWholeAside(chunk, opened)) {
      CutAsides(chunk);
      return;
    }

    // No whole aside in the chunk: the first kind of bracket that opens in it stays open. (In a
    // short chunk, the kinds that open in it are known: only the first is looked for.)
    const std::size_t first_kind = opened != 0 ? __builtin_ctz(opened) : 0;
    for (std::size_t k = first_kind; k < std::size(kRegularBrackets); ++k) {
      const auto& [opening, closing] = kRegularBrackets[k];
      const std::size_t q = chunk.find(opening);
      if (q == std::string::npos) continue;
      closing_bracket_ = closing;
      held_.clear();
      held_.emplace_back(chunk, q);
      put_out_count_ += q;
      chunk.resize(q);
      return;
    }
    put_out_count_ += chunk.size();
  }

  // True iff a kind of bracket opens in `text` before it last closes. Otherwise, for a short text,
  // sets bit k of `opened` iff the k-th kind of `kRegularBrackets` opens in it.
  static bool HasWholeAside(std::string_view text, uint32_t& opened) {
    if (text.size() <= kShortChunk) {
      // A kind opens before it last closes iff one of its closing brackets follows one of its
      // opening ones ('*' opens and closes: only one before it counts).
      for (const char c : text) {
        const uint32_t bits = kBracketBits[static_cast<uint8_t>(c)];
        if (((bits >> 8) & opened) != 0) return true;
        opened |= bits & 0xFF;
      }
      return false;
    }
    for (const auto& [opening, closing] : kRegularBrackets) {
      const std::size_t s = text.find(opening);
      if (s == std::string_view::npos) continue;
      const std::size_t e = text.rfind(closing);
      if (e != std::string_view::npos && s < e) return true;
    }
    return false;
  }

  // Replaces `chunk`, which holds a whole aside, with what of it is put out: the text around each
  // kind of aside in turn.
  void CutAsides(std::string& chunk) {
    std::string text = chunk;
    for (const auto& [opening, closing] : kRegularBrackets) {
      const std::size_t s = text.find(opening);
      const std::size_t e = text.rfind(closing);
      if (s == std::string::npos || e == std::string::npos || s >= e) continue;
      std::string cut;
      if (s > 0 && !IsAllWhitespace(std::string_view(text).substr(0, s))) cut = text.substr(0, s);
      const std::string after = TrimLeft(text.substr(e + 1));
      if (!after.empty()) {
        if (!cut.empty() && !IsPunctuation(after.front())) cut.push_back(' ');
        cut.append(after);
      }
      text = std::move(cut);
    }
    PutOut(text);
    chunk = std::move(text);
  }

  // Accounts for `text` as put out. An aside at the very start of the stream takes the punctuation
  // after it along ('*waves*, hello' gives 'hello').
  void PutOut(std::string& text) {
    if (put_out_count_ == 0) text = RemoveLeadingPunctuation(text);
    put_out_count_ += text.size();
  }

  const std::shared_ptr<InputStream<std::string>> source_;
  internal::ChunkPuller puller_;
  const internal::ByteSet& opening_brackets_ = OpeningBracketSet();
  // The last failure of the source; returned by every `Read` that finds nothing ready.
  absl::Status failure_;
  // The closing bracket awaited while an aside is open across chunks.
  std::optional<char> closing_bracket_;
  // While an aside is open: the opening chunk from its bracket on, then every chunk that did not
  // close it.
  std::vector<std::string> held_;
  std::size_t put_out_count_ = 0;
  // The next non-empty piece, once `HasNext` has found it: where the source left it, or in
  // `released_`.
  absl::StatusOr<std::string>* ready_ = nullptr;
  // The text of an aside that never closed, put out when the source has ended.
  internal::ResultSlot<absl::StatusOr<std::string>> released_;
  // The result of the last `Lend` when it is not a piece.
  internal::ResultSlot<absl::StatusOr<std::string>> lent_;
};

template class internal::TextFilter<TextInBracketsRemover>;

absl::StatusOr<std::shared_ptr<TextInBracketsRemover>> TextInBracketsRemover::Create(
    std::shared_ptr<InputStream<std::string>> source) {
  return std::shared_ptr<TextInBracketsRemover>(
      new TextInBracketsRemover(std::make_unique<Impl>(std::move(source))));
}

}  // namespace velkara

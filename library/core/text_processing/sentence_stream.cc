#include "library/core/text_processing/sentence_stream.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"
#include "library/core/text_processing/char_classes.h"
#include "library/core/text_processing/internal/chunk_puller.h"
#include "library/core/text_processing/internal/result_slot.h"
#include "library/core/text_processing/internal/sentence_rules.h"
#include "library/core/text_processing/internal/short_text_scan.h"

namespace velkara {
namespace {

using internal::EndsWithAbbreviation;
using internal::FindNumberedListItem;
using internal::IsEndOfSentence;
using internal::IsNumberedListStart;
using internal::NormalizedLengthAtMost;
using internal::StartsWithSpaceFollowedByLetter;

// A comma ends a sentence only in a text of at least this many (normalised) characters.
constexpr std::size_t kMinCommaSentenceLength = 80;

// The bytes after which a chunk is cut.
constexpr std::string_view kEndsOfSentence = ";:,.!?";

const internal::ByteSet& EndOfSentenceSet() {
  static const internal::ByteSet set(kEndsOfSentence);
  return set;
}

const internal::ChunkInterest& EndOfSentenceInterest() {
  static const internal::ChunkInterest interest = internal::ChunkInterest::InBytes(kEndsOfSentence);
  return interest;
}

// True for the bytes after which no rule can cut: neither white space nor one of ";:,.!?".
constexpr std::array<bool, 256> kEndsNothing = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = c != ' ' && !(c >= '\t' && c <= '\r') && !internal::kIsEndOfSentence[c];
  }
  return table;
}();

// The text gathered since the last cut. A piece of a chunk, most often a token of a few bytes, is
// appended with one move of eight bytes instead of a call to copy them (it runs for every token),
// with no branch on its length, which varies from token to token and so would be mispredicted
// often. The buffer keeps eight bytes to spare past the text for that.
class GatheredText {
 public:
  operator std::string_view() const { return std::string_view(data_.get(), size_); }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  char back() const { return data_[size_ - 1]; }
  void clear() { size_ = 0; }

  // Appends `piece`, whose bytes up to `readable_end` (past its end) may be read.
  ABSL_ATTRIBUTE_ALWAYS_INLINE void append(std::string_view piece, const char* readable_end) {
    const std::size_t n = piece.size();
    if (ABSL_PREDICT_FALSE(n > 8 || capacity_ - size_ < 8 || readable_end - piece.data() < 8)) {
      return AppendLong(piece);
    }
    // The bytes past the piece land past the text, where the next piece overwrites them.
    std::memcpy(data_.get() + size_, piece.data(), 8);
    size_ += n;
  }

  // Drops the first `n` bytes.
  void erase_front(std::size_t n) {
    std::memmove(data_.get(), data_.get() + n, size_ - n);
    size_ -= n;
  }

 private:
  ABSL_ATTRIBUTE_NOINLINE void AppendLong(std::string_view piece) {
    if (capacity_ - size_ < piece.size()) {
      const std::size_t capacity =
          std::max({2 * capacity_, size_ + piece.size() + 8, std::size_t{64}});
      auto data = std::make_unique<char[]>(capacity);
      if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
      data_ = std::move(data);
      capacity_ = capacity;
    }
    if (!piece.empty()) std::memcpy(data_.get() + size_, piece.data(), piece.size());
    size_ += piece.size();
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The end of bytes that may be read from `text`, past its end.
const char* ReadableEndOf(const std::string& text) {
#if defined(__GLIBCXX__)
  // A libstdc++ string's buffer holds capacity() + 1 bytes, at least 16.
  return text.data() + std::max<std::size_t>(text.size(), 16);
#else
  return text.data() + text.size();
#endif
}

}  // namespace

// Reads the source and cuts every chunk right after each end-of-sentence character, so that a
// sentence boundary can only fall at the end of a piece. A chunk shorter than two bytes is one
// piece; the empty chunk gives one empty piece.
class SplitStream {
 public:
  explicit SplitStream(std::shared_ptr<InputStream<std::string>> source)
      : source_(std::move(source)), puller_(source_, &EndOfSentenceInterest()) {}

  // True iff pieces of a chunk wait to be read.
  bool Holds() const { return has_pieces_; }

  bool NotifyWhenReady(bool keeps, std::function<void()> ready) {
    return internal::NotifyWhenSourceReady(*source_, keeps || Holds(), std::move(ready));
  }

  // Sets `piece` to the next piece, which stays valid until the next call, and returns true; or
  // returns false when the source has ended or failed, with `failure` set to its failure. (One call
  // per piece, with nothing built for its result: it runs for every token of an answer.)
  // Plain chunks (no end of a sentence in them) that `take` takes, see `ChunkPuller::PullTaking`,
  // are not pieces.
  template <typename Take>
  ABSL_ATTRIBUTE_ALWAYS_INLINE bool Next(std::string_view& piece, absl::Status& failure,
                                         Take& take) {
    if (!has_pieces_) {
      // The pieces are views of the chunk where the source left it.
      chunk_ = puller_.PullTaking(take);
      if (chunk_ == nullptr) return false;
      if (puller_.PulledPlain()) {
        // Most chunks hold no end of a sentence: they are one piece.
        piece = **chunk_;
        return true;
      }
      if (!chunk_->ok()) {
        failure = chunk_->status();
        return false;
      }
      next_ = 0;
      has_pieces_ = true;
      FindEnds();
    }
    const std::string& chunk = **chunk_;
    std::size_t end = chunk.size();
    if (ends_.has_value()) {
      // The ends at `next_` or later.
      const uint32_t ends = *ends_ & ~((uint32_t{1} << next_) - 1);
      if (ends != 0) end = static_cast<std::size_t>(__builtin_ctz(ends)) + 1;
    } else if (chunk.size() >= 2) {
      for (std::size_t i = next_; i + 1 < chunk.size(); ++i) {
        if (IsEndOfSentence(chunk[i])) {
          end = i + 1;
          break;
        }
      }
    }
    piece = std::string_view(chunk).substr(next_, end - next_);
    next_ = end;
    has_pieces_ = next_ < chunk.size();
    return true;
  }

  nlohmann::json GetMetadata() const { return source_->GetMetadata(); }

  // The end of bytes that may be read from the chunk of the last piece, past its end.
  const char* ReadableEnd() const { return ReadableEndOf(**chunk_); }

 private:
  // Sets `ends_` for the new chunk, when it is short. (Inline: it runs for every chunk.)
  ABSL_ATTRIBUTE_ALWAYS_INLINE void FindEnds() {
    const std::string& chunk = **chunk_;
    ends_.reset();
    if (const std::optional<internal::ShortText> text = internal::ShortText::Of(chunk)) {
      // A chunk shorter than two bytes is one piece, and a last byte ends the last piece anyway.
      ends_ = chunk.size() < 2
                  ? 0
                  : text->Matches(end_of_sentence_) & ((uint32_t{1} << (chunk.size() - 1)) - 1);
    }
  }

  const std::shared_ptr<InputStream<std::string>> source_;
  internal::ChunkPuller puller_;
  const internal::ByteSet& end_of_sentence_ = EndOfSentenceSet();
  // The last result read, where the source left it; the pieces of its chunk from `next_` on are
  // not handed out yet.
  absl::StatusOr<std::string>* chunk_ = nullptr;
  std::size_t next_ = 0;
  bool has_pieces_ = false;
  // For a short chunk: bit i is set iff the byte at i ends a piece (an end-of-sentence character
  // that is not the last byte).
  std::optional<uint32_t> ends_;
};

// The gathered text is kept in one buffer: its first `pending_length_` bytes are the sentence
// candidate waiting for the text that follows it, the rest is the text gathered after it. Rejecting
// a candidate only moves the split, and every rule looks only at the start or end of the text, so a
// long text without a cut costs time in proportion to its length.
template <>
class internal::FilterImpl<SentenceStream> {
 public:
  explicit FilterImpl(std::shared_ptr<InputStream<std::string>> source)
      : split_stream_(std::move(source)) {}

  // Text gathered but not yet decided may need more of the source: a reader woken for it may still
  // wait in `HasNext`.
  bool NotifyWhenReady(std::function<void()> ready) {
    const bool keeps = last_chunk_.has_value() || !status_.ok() || !text_.empty();
    return split_stream_.NotifyWhenReady(keeps, std::move(ready));
  }

  bool HasNext() {
    if (last_chunk_.has_value()) return true;
    if (!status_.ok()) return !failure_reported_;
    return GetNextChunk() || !status_.ok();
  }

  absl::StatusOr<std::string> Read() {
    if (!last_chunk_.has_value() && status_.ok()) GetNextChunk();
    if (last_chunk_.has_value()) {
      std::string chunk = *std::move(last_chunk_);
      last_chunk_.reset();
      return chunk;
    }
    if (!status_.ok()) {
      failure_reported_ = true;
      return status_;
    }
    return absl::InternalError("Stream is empty.");
  }

  absl::StatusOr<std::string>* Lend() { return LendFromRead(*this, lent_); }

  // Never idle: a chunk of the source may make any number of sentences, or none.
  internal::ChunkPuller* IdlePuller() { return nullptr; }
  internal::Pushed Push(absl::StatusOr<std::string>&) { return internal::Pushed::kDeclined; }
  const internal::ChunkInterest* PlainInterest() const { return nullptr; }

  nlohmann::json GetMetadata() const { return split_stream_.GetMetadata(); }

 private:
  // Decides the next chunk and stores it in `last_chunk_` (true), or finds that there is none
  // (false).
  bool GetNextChunk() {
    // Most chunks hold no end of a sentence and end in a byte after which no rule can cut: outside
    // a list, with no candidate waiting and after the first piece, nothing is to be done for them
    // but gathering them, which is done in the loop that reads them.
    auto gather = [this](const std::string& chunk) {
      if (is_first_piece_ || !OnlyGathered(chunk)) return false;
      text_.append(chunk, ReadableEndOf(chunk));
      return true;
    };
    while (true) {
      std::string_view piece;
      if (!split_stream_.Next(piece, status_, gather)) {
        // After a failure the text gathered so far is never handed out; `Read` reports the failure
        // instead.
        return status_.ok() && FlushGathered();
      }
      if (piece.empty()) continue;
      if (is_first_piece_) {
        text_.append(TrimLeadingWhitespace(piece), split_stream_.ReadableEnd());
        is_first_piece_ = false;
      } else {
        text_.append(piece, split_stream_.ReadableEnd());
      }

      if (OnlyGathered(piece)) continue;

      if (!text_.empty() && text_.back() == '\n') {
        SetLastChunk(text_);
        return true;
      }

      if (pending_length_ > 0) {
        const std::string_view current = std::string_view(text_).substr(pending_length_);
        if (in_numbered_list_ || StartsWithSpaceFollowedByLetter(current)) {
          last_chunk_ = std::string(std::string_view(text_).substr(0, pending_length_));
          text_.erase_front(pending_length_);
          pending_length_ = 0;
          return true;
        }
        // Rejected: the candidate and what follows it are examined again as one text.
        pending_length_ = 0;
      }

      if (in_numbered_list_) {
        // Inside a list only line breaks, list markers counting up and the end cut.
        std::optional<internal::NumberedListItem> item = FindNumberedListItem(text_);
        if (item.has_value() && item->number == list_item_number_ + 1) {
          list_item_number_ = item->number;
          pending_length_ = item->position;
        }
        continue;
      }
      // Each test below needs the text, without its trailing white space, to end with one of
      // ";:,.!?", which most pieces do not.
      const std::string_view trimmed = TrimTrailingWhitespace(text_);
      if (trimmed.empty() || !IsEndOfSentence(trimmed.back())) continue;
      if (IsNumberedListStart(text_)) {
        in_numbered_list_ = true;
        list_item_number_ = 1;
        continue;
      }
      // Only a full stop can end an abbreviation.
      if (trimmed.back() == '.' && EndsWithAbbreviation(trimmed)) continue;
      if (!IsCandidate(trimmed)) continue;
      // A single trailing space belongs to the text that follows the candidate.
      pending_length_ = text_.back() == ' ' ? text_.size() - 1 : text_.size();
    }
  }

  // True iff nothing is to be done for `piece`, not empty, but gathering it: most pieces end in a
  // byte after which no rule can cut, and outside a list and with no candidate waiting, nothing
  // else is to be done for them.
  bool OnlyGathered(std::string_view piece) const {
    return kEndsNothing[static_cast<uint8_t>(piece.back())] && pending_length_ == 0 &&
           !in_numbered_list_;
  }

  // True iff the text gathered, `t` without its trailing white space, may end a sentence, before
  // the text that follows it has been seen.
  static bool IsCandidate(std::string_view t) {
    const std::size_t n = t.size();
    if (n <= 2 || !IsEndOfSentence(t[n - 1])) return false;
    if (t[n - 2] == '\n' || t[n - 3] == '\n') return false;
    // Initials such as 'J. K.'.
    if (n > 4 && t[n - 4] == '.' && t[n - 5] >= 'A' && t[n - 5] <= 'Z') return false;
    if (t[n - 1] == ',' && NormalizedLengthAtMost(t, kMinCommaSentenceLength - 1)) return false;
    return true;
  }

  // Hands out everything gathered, without trailing white space, when the source has ended.
  // Returns false when nothing was gathered.
  bool FlushGathered() {
    if (text_.empty()) return false;
    SetLastChunk(TrimTrailingWhitespace(text_));
    return true;
  }

  void SetLastChunk(std::string_view text) {
    last_chunk_ = std::string(text);
    text_.clear();
    pending_length_ = 0;
  }

  SplitStream split_stream_;
  // The next non-empty piece is the first of the stream and loses its leading white space.
  bool is_first_piece_ = true;
  // The text gathered since the last cut: the candidate, then the text after it.
  GatheredText text_;
  std::size_t pending_length_ = 0;
  // Once a numbered list has started, it lasts for the life of the stream.
  bool in_numbered_list_ = false;
  int32_t list_item_number_ = 0;
  // The failure of the source, returned by every `Read` from the one that finds it on.
  absl::Status status_;
  bool failure_reported_ = false;
  // The chunk decided and not yet handed out.
  std::optional<std::string> last_chunk_;
  // The result of the last `Lend`, which the reader may still use.
  internal::ResultSlot<absl::StatusOr<std::string>> lent_;
};

template class internal::TextFilter<SentenceStream>;

absl::StatusOr<std::shared_ptr<SentenceStream>> SentenceStream::Create(
    std::shared_ptr<InputStream<std::string>> source) {
  return std::shared_ptr<SentenceStream>(
      new SentenceStream(std::make_unique<Impl>(std::move(source))));
}

}  // namespace velkara

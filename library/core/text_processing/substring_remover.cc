#include "library/core/text_processing/substring_remover.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"
#include "library/common/logging.h"
#include "library/core/text_processing/internal/chunk_puller.h"
#include "library/core/text_processing/internal/result_slot.h"
#include "library/core/text_processing/internal/short_text_scan.h"
#include "library/core/text_processing/prefix_matcher.h"

namespace velkara {
namespace {

using library::Node;
using library::PrefixMatcher;

// Where a walk of the trie from one position of a text ends.
struct Walk {
  enum class Kind { kNone, kMatch, kCandidate };
  Kind kind = Kind::kNone;
  std::size_t begin = 0;
  // One past the last byte of a match.
  std::size_t end = 0;
};

}  // namespace

bool CanBeSequenceStart(std::string_view text, int position) {
  if (position == 0) return true;
  if (position < 0 || static_cast<std::size_t>(position) >= text.size()) return false;
  const char before = text[position - 1];
  return IsWhitespace(before) || IsPunctuation(before);
}

template <>
class internal::FilterImpl<SubstringRemover> {
 public:
  FilterImpl(std::unique_ptr<PrefixMatcher<char>> matcher,
             std::shared_ptr<InputStream<std::string>> source)
      : matcher_(std::move(matcher)), source_(std::move(source)), puller_(source_) {
    std::string starts;
    for (const auto& [element, child] : matcher_->Root().children) {
      starts_sequence_[static_cast<uint8_t>(element)] = true;
      interest_.bytes[static_cast<uint8_t>(element)] = true;
      starts.push_back(element);
    }
    if (starts.size() <= internal::kShortTextLength) starts_set_.emplace(starts);
  }

  bool NotifyWhenReady(std::function<void()> ready) {
    const bool keeps = finished_ || !QueueEmpty() || !failure_.ok();
    return internal::NotifyWhenSourceReady(*source_, keeps, std::move(ready));
  }

  bool HasNext() {
    if (finished_) return false;
    if (!QueueEmpty() || !failure_.ok()) return true;
    Fill();
    return !QueueEmpty() || !failure_.ok();
  }

  absl::StatusOr<std::string>* Lend() {
    if (!HasNext()) return nullptr;
    // A chunk that goes out as it came is lent where the source left it.
    if (direct_ != nullptr) return std::exchange(direct_, nullptr);
    return &lent_.Fill([&] { return Read(); });
  }

  absl::StatusOr<std::string> Read() {
    if (finished_) return absl::InvalidArgumentError("Stream is empty.");
    if (QueueEmpty() && failure_.ok()) Fill();
    if (!QueueEmpty()) return PopPiece();
    if (!failure_.ok()) {
      finished_ = true;
      return failure_;
    }
    return absl::InvalidArgumentError("Stream is empty.");
  }

  nlohmann::json GetMetadata() const { return source_->GetMetadata(); }

  // Idle when `HasNext()` reads the source for the next piece with nothing pending.
  internal::ChunkPuller* IdlePuller() {
    return !finished_ && QueueEmpty() && failure_.ok() && pending_.empty() ? &puller_ : nullptr;
  }

  // As `Fill` with nothing pending: a chunk without a place where a substring can begin goes out
  // as it came.
  internal::Pushed Push(absl::StatusOr<std::string>& chunk) {
    if (chunk->empty()) return internal::Pushed::kNothing;
    return Scan(*chunk).kind == Walk::Kind::kNone ? internal::Pushed::kSame
                                                  : internal::Pushed::kDeclined;
  }

  // Idle, nothing is pending: only where a substring can begin is there anything to do.
  const internal::ChunkInterest* PlainInterest() const { return &interest_; }

 private:
  bool QueueEmpty() const { return direct_ == nullptr && queue_head_ == queue_.size(); }

  // Removes the oldest piece, which must be there.
  absl::StatusOr<std::string> PopPiece() {
    if (direct_ == nullptr) return PopQueued();
    return TakeDirect();
  }

  // Moves the direct piece, which must be there, into the result. (One return statement, so that
  // the piece is moved straight into the caller's result.)
  absl::StatusOr<std::string> TakeDirect() {
    absl::StatusOr<std::string> piece(std::move(*direct_));
    direct_ = nullptr;
    return piece;
  }

  // Removes the oldest piece from the queue, which must not be empty. (One return statement, so
  // that the piece is moved straight into the caller's result.)
  absl::StatusOr<std::string> PopQueued() {
    absl::StatusOr<std::string> piece(std::move(queue_[queue_head_++]));
    if (queue_head_ == queue_.size()) {
      queue_.clear();
      queue_head_ = 0;
    }
    return piece;
  }

  // Returns the next non-empty chunk of the source, where the source left it, or null when the
  // source is exhausted or has failed (the failure is then stored).
  absl::StatusOr<std::string>* NextChunk() {
    while (absl::StatusOr<std::string>* chunk = puller_.Pull()) {
      if (!chunk->ok()) {
        failure_ = chunk->status();
        return nullptr;
      }
      if (!(*chunk)->empty()) return chunk;
    }
    return nullptr;
  }

  // `NextChunk` into `out`: returns false when there is none.
  bool NextChunk(std::string& out) {
    absl::StatusOr<std::string>* chunk = NextChunk();
    if (chunk == nullptr) return false;
    out = std::move(**chunk);
    return true;
  }

  // Walks the trie from `begin`. The shortest whole substring that starts there is a match; running
  // out of text inside the trie makes a candidate.
  Walk WalkFrom(std::string_view text, std::size_t begin) const {
    const Node<char>* node = &matcher_->Root();
    for (std::size_t p = begin; p < text.size(); ++p) {
      auto it = node->children.find(text[p]);
      if (it == node->children.end()) return Walk{};
      node = it->second.get();
      if (node->is_end) return Walk{Walk::Kind::kMatch, begin, p + 1};
    }
    return Walk{Walk::Kind::kCandidate, begin, text.size()};
  }

  // The first word start of `text` at which a match or a candidate begins.
  // (Inline where it runs for every chunk; the search is kept out of line.)
  ABSL_ATTRIBUTE_ALWAYS_INLINE Walk Scan(const std::string& text) const {
    if (starts_set_.has_value()) {
      // Most chunks hold no byte that begins a substring at all.
      const std::optional<internal::ShortText> short_text = internal::ShortText::Of(text);
      if (short_text.has_value() && short_text->Matches(*starts_set_) == 0) return Walk{};
    }
    return Search(text);
  }

  // `Scan` byte by byte.
  ABSL_ATTRIBUTE_NOINLINE Walk Search(const std::string& text) const {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!starts_sequence_[static_cast<uint8_t>(text[i])]) continue;
      if (!CanBeSequenceStart(text, static_cast<int>(i))) continue;
      Walk walk = WalkFrom(text, i);
      if (walk.kind != Walk::Kind::kNone) return walk;
    }
    return Walk{};
  }

  // Reads the source until at least one piece is queued, the source is exhausted or it fails.
  void Fill() {
    // Most chunks hold no place where a substring can begin; one read while nothing is pending goes
    // out as it came, without the bookkeeping below, from the slot it was read into (nothing is
    // queued whenever a fill runs).
    if (pending_.empty()) {
      direct_ = NextChunk();
      if (direct_ == nullptr || Scan(**direct_).kind == Walk::Kind::kNone) return;
      pending_ = std::move(**direct_);
      direct_ = nullptr;
    }
    // While a candidate waits for more text, the chunks that make up the pending text, so that text
    // that does not become a substring goes out in the pieces in which it came.
    std::vector<std::string> held;
    bool holding = false;
    std::string last_chunk;
    while (true) {
      // `last_chunk` is only read while holding, and holding sets it.
      if (pending_.empty() && !NextChunk(pending_)) return;
      const Walk walk = Scan(pending_);
      switch (walk.kind) {
        case Walk::Kind::kMatch:
          // The conversation's text is logged only at the most verbose level.
          if (walk.begin > 0 || !holding) VLOG(2) << "Leftover chunk: " << pending_;
          if (walk.begin > 0) {
            queue_.push_back(pending_.substr(0, walk.begin));
            pending_.erase(0, walk.end);
            return;
          }
          pending_.erase(0, walk.end);
          holding = false;
          held.clear();
          continue;
        case Walk::Kind::kCandidate: {
          held.push_back(holding ? last_chunk : pending_);
          if (!NextChunk(last_chunk)) {
            // A source that ended inside a candidate shows that it is no substring, so it goes out;
            // after a failure of the source, what is held back is not put out.
            if (failure_.ok()) {
              for (std::string& piece : held) queue_.push_back(std::move(piece));
            }
            pending_.clear();
            return;
          }
          pending_.append(last_chunk);
          holding = true;
          continue;
        }
        case Walk::Kind::kNone:
          if (holding) {
            for (std::string& piece : held) queue_.push_back(std::move(piece));
            queue_.push_back(std::move(last_chunk));
          } else {
            queue_.push_back(std::move(pending_));
          }
          pending_.clear();
          return;
      }
    }
  }

  const std::unique_ptr<PrefixMatcher<char>> matcher_;
  const std::shared_ptr<InputStream<std::string>> source_;
  internal::ChunkPuller puller_;
  // The bytes that begin some substring: only there can a walk of the trie start.
  std::array<bool, 256> starts_sequence_{};
  // The same bytes, for a reader that pushes chunks through the stage.
  internal::ChunkInterest interest_;
  // The same bytes, when they are few enough for the check of a short chunk.
  std::optional<internal::ByteSet> starts_set_;
  // A failure of the source not yet returned by `Read`.
  absl::Status failure_;
  // Set once `Read` has returned the failure.
  bool finished_ = false;
  // Text read from the source that has been neither queued nor cut.
  std::string pending_;
  // A chunk that goes out as it came, read while nothing was pending or queued: then the only
  // piece ready for `Read`. It stays where the source left it, which is valid until the source is
  // read again.
  absl::StatusOr<std::string>* direct_ = nullptr;
  // The result of the last `Lend` when it is not the direct piece.
  internal::ResultSlot<absl::StatusOr<std::string>> lent_;
  // Pieces ready for `Read`, oldest first, from `queue_head_` on; never empty strings. Emptied
  // when the last piece has been read, so that its storage is reused.
  std::vector<std::string> queue_;
  std::size_t queue_head_ = 0;
};

template class internal::TextFilter<SubstringRemover>;

absl::StatusOr<std::shared_ptr<SubstringRemover>> SubstringRemover::Create(
    std::shared_ptr<InputStream<std::string>> source, const std::vector<std::string>& substrings) {
  std::vector<std::vector<char>> sequences;
  sequences.reserve(substrings.size());
  for (const std::string& substring : substrings) {
    if (!substring.empty()) sequences.emplace_back(substring.begin(), substring.end());
  }
  return std::shared_ptr<SubstringRemover>(new SubstringRemover(
      std::make_unique<Impl>(PrefixMatcher<char>::Create(sequences), std::move(source))));
}

}  // namespace velkara

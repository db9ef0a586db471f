#include "library/core/text_processing/emotion_extractor.h"

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"
#include "library/core/text_processing/char_classes.h"
#include "library/core/text_processing/internal/chunk_puller.h"
#include "library/core/text_processing/internal/result_slot.h"

namespace velkara {
namespace {

// Only a bar can open a tag.
const internal::ChunkInterest& BarInterest() {
  static const internal::ChunkInterest interest = internal::ChunkInterest::InBytes("|");
  return interest;
}

}  // namespace

template <>
class internal::FilterImpl<EmotionExtractor> {
 public:
  explicit FilterImpl(std::shared_ptr<InputStream<std::string>> source)
      : source_(std::move(source)), puller_(source_) {}

  bool NotifyWhenReady(std::function<void()> ready) {
    const bool keeps =
        finished_ || HasUnreadLookAhead() || !failure_.ok() || tag_open_ || source_has_next_;
    return internal::NotifyWhenSourceReady(*source_, keeps, std::move(ready));
  }

  bool HasNext() {
    if (finished_) return false;
    if (HasUnreadLookAhead() || !failure_.ok() || tag_open_) return true;
    return SourceHasNext();
  }

  absl::StatusOr<std::string> Read() {
    if (finished_) return absl::InvalidArgumentError("Stream is finished.");
    if (HasUnreadLookAhead()) return std::move(look_ahead_[next_look_ahead_++]);
    if (!failure_.ok()) {
      finished_ = true;
      return std::exchange(failure_, absl::OkStatus());
    }
    return ReadFromSourceUntilFailure();
  }

  std::string ExtractEmotion() {
    // Chunks already returned are dropped; unread ones stay ahead of everything read now.
    look_ahead_.erase(look_ahead_.begin(), look_ahead_.begin() + next_look_ahead_);
    next_look_ahead_ = 0;
    for (int i = 0; i < 3 && !finished_ && failure_.ok(); ++i) {
      // Unread text means the start of the stream has already been examined.
      if (!tag_open_ && HasUnreadLookAhead()) break;
      if (!SourceHasNext()) break;
      absl::StatusOr<std::string> text = ReadFromSource();
      if (!text.ok()) {
        failure_ = text.status();
        break;
      }
      if (!text->empty()) look_ahead_.push_back(*std::move(text));
      if (!emotion_.empty() || !tag_open_) break;
    }
    return emotion_;
  }

  const std::string& emotion() const { return emotion_; }

  // Idle when `Read()` is the source's `Read()` with the tag cut out.
  internal::ChunkPuller* IdlePuller() { return ReadsThrough() ? &puller_ : nullptr; }

  internal::Pushed Push(absl::StatusOr<std::string>& chunk) {
    // Idle, no tag is open: a chunk that opens none goes out as it came.
    if (!OpensTag(*chunk)) return internal::Pushed::kSame;
    CutTagFromChunk(/*has_next=*/true, chunk);
    return tag_open_ ? internal::Pushed::kOutBusy : internal::Pushed::kOut;
  }

  const internal::ChunkInterest* PlainInterest() const {
    return ReadsThrough() ? &BarInterest() : nullptr;
  }

  absl::StatusOr<std::string>* Lend() {
    if (ReadsThrough()) {
      // Here `HasNext()` is the source's, and `Read()` reads the source: one pull, and the chunk
      // is cut where the source left it.
      absl::StatusOr<std::string>* chunk = puller_.Pull();
      if (chunk == nullptr) return nullptr;
      CutTag(/*has_next=*/true, *chunk);
      if (!chunk->ok()) finished_ = true;
      return chunk;
    }
    return LendFromRead(*this, lent_);
  }

  nlohmann::json GetMetadata() const { return nlohmann::json::object(); }

 private:
  bool HasUnreadLookAhead() const { return next_look_ahead_ < look_ahead_.size(); }

  // True iff `HasNext()` is the source's, and `Read()` reads the source and cuts the tag out.
  bool ReadsThrough() const {
    return !finished_ && !HasUnreadLookAhead() && failure_.ok() && !tag_open_ && !source_has_next_;
  }

  // The source's `HasNext()`. A true answer stands until the source is read, so it is kept and
  // the read that follows does not ask again (each question runs down the whole chain).
  bool SourceHasNext() {
    if (!source_has_next_) source_has_next_ = puller_.HasInjected() || source_->HasNext();
    return source_has_next_;
  }

  // `ReadFromSource` for `Read`: a failure finishes the stream. (One return statement, so that the
  // text is built in the caller's result and not moved there.)
  absl::StatusOr<std::string> ReadFromSourceUntilFailure() {
    absl::StatusOr<std::string> text = ReadFromSource();
    if (!text.ok()) finished_ = true;
    return text;
  }

  // Reads one chunk from the source and cuts the tag out of it. Does not change `finished_`. (One
  // return statement, so that a chunk without a tag is never moved.)
  absl::StatusOr<std::string> ReadFromSource() {
    const bool has_next = SourceHasNext();
    source_has_next_ = false;
    absl::StatusOr<std::string> result =
        !has_next ? absl::StatusOr<std::string>(
                        absl::InvalidArgumentError("No more text chunks to process."))
        : puller_.HasInjected() ? std::move(*puller_.Pull())
                                : source_->Read();
    CutTag(has_next, result);
    return result;
  }

  // Cuts the tag out of `result`: what the source's `Read()` returned, or, when `has_next` is
  // false, the failure of reading past its end. Does not change `finished_`.
  // (Inline where it runs for every chunk: most chunks neither continue nor open a tag.)
  ABSL_ATTRIBUTE_ALWAYS_INLINE void CutTag(bool has_next, absl::StatusOr<std::string>& result) {
    if (result.ok() && !tag_open_ && !OpensTag(*result)) return;
    CutTagFromChunk(has_next, result);
  }

  // True iff `chunk`, read while no tag is open, opens one: only at the start of the stream.
  bool OpensTag(const std::string& chunk) const {
    return look_ahead_.empty() && !chunk.empty() && chunk.front() == '|';
  }

  // `CutTag` for a failure or a chunk that continues or opens a tag.
  ABSL_ATTRIBUTE_NOINLINE void CutTagFromChunk(bool has_next, absl::StatusOr<std::string>& result) {
    if (!result.ok()) {
      if (tag_open_) {
        // The source failed: its failure waits for the next `Read`.
        if (has_next) failure_ = result.status();
        result = ReleaseTagText();
      }
    } else if (tag_open_) {
      tag_text_.append(*result);
      *result = ContinueTag(/*opened_in_chunk=*/false);
    } else if (OpensTag(*result)) {
      // Once text has been read ahead, the start of the stream is settled and later bars are text.
      tag_open_ = true;
      tag_text_ = *std::move(result);
      *result = ContinueTag(/*opened_in_chunk=*/true);
    }
  }

  // Looks for the closing bar in the gathered tag text. Returns the text after it, or the empty
  // string while the tag stays open, or the whole gathered text when it cannot be a tag.
  std::string ContinueTag(bool opened_in_chunk) {
    const std::size_t bar = tag_text_.find('|', 1);
    const std::size_t label_length = bar == std::string::npos ? tag_text_.size() - 1 : bar - 1;
    if (label_length > EmotionExtractor::kMaxEmotionLength) return ReleaseTagText();
    if (bar == std::string::npos) return std::string();
    tag_open_ = false;
    emotion_ = tag_text_.substr(1, bar - 1);
    std::string_view rest = std::string_view(tag_text_).substr(bar + 1);
    // The space after a tag in the same chunk belongs to the tag; a later chunk keeps its own.
    if (opened_in_chunk) rest = TrimLeadingWhitespace(rest);
    return std::string(rest);
  }

  std::string ReleaseTagText() {
    tag_open_ = false;
    return std::exchange(tag_text_, std::string());
  }

  const std::shared_ptr<InputStream<std::string>> source_;
  internal::ChunkPuller puller_;
  // True when the source has answered `HasNext()` with true and has not been read since.
  bool source_has_next_ = false;
  // True while an opening bar has been seen and its closing bar has not.
  bool tag_open_ = false;
  // The text gathered since the opening bar, the bar included, while a tag is open.
  std::string tag_text_;
  std::string emotion_;
  // Non-empty texts read ahead by `ExtractEmotion`; those before `next_look_ahead_` are returned.
  std::vector<std::string> look_ahead_;
  std::size_t next_look_ahead_ = 0;
  // The result of the last `Lend`, which the reader may still use.
  internal::ResultSlot<absl::StatusOr<std::string>> lent_;
  // A failure of the source not yet returned by `Read`.
  absl::Status failure_;
  bool finished_ = false;
};

template class internal::TextFilter<EmotionExtractor>;

absl::StatusOr<std::shared_ptr<EmotionExtractor>> EmotionExtractor::Create(
    std::shared_ptr<InputStream<std::string>> source) {
  return std::shared_ptr<EmotionExtractor>(
      new EmotionExtractor(std::make_unique<Impl>(std::move(source))));
}

std::string EmotionExtractor::ExtractEmotion() {
  NoteCall();
  return impl().ExtractEmotion();
}
const std::string& EmotionExtractor::emotion() const { return impl().emotion(); }

}  // namespace velkara

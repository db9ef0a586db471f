/*
 * Filters a cancellable string stream against stop sequences. Pieces that might start a stop
 * sequence are held in `sequence_`. Their concatenated characters are walked through a
 * `PrefixMatcher` trie, and the front piece is released as soon as the held text cannot be a
 * match. On a match the source is cancelled and the stream ends without the held pieces. A source
 * error is reported once, in place of any held pieces, and then the stream closes. `HasNext` does
 * all reading and matching, while `Read` only hands out `pending_` or the stored error.
 */
#include "library/llm/local/text_processing/stop_sequences.h"

#include <utility>

#include "library/common/logging.h"

namespace velkara::library {

// Keeps the piece list and the flat character deque in step; `Walk` reads only the flat form.
void StopSequences::StringSequence::Append(std::string&& piece) {
  strings_.push_back(std::move(piece));
  flattened_.insert(flattened_.end(), strings_.back().begin(), strings_.back().end());
}

// Removes exactly the front piece's characters from the flat form, then the piece itself. The
// empty checks keep both calls from running on an empty container.
void StopSequences::StringSequence::PopFront() {
  if (strings_.empty()) return;
  for (std::size_t i = 0; i < strings_.front().size() && !flattened_.empty(); ++i) {
    flattened_.pop_front();
  }
  strings_.pop_front();
}

absl::StatusOr<std::unique_ptr<StopSequences>> StopSequences::Create(
    const std::vector<std::string>& stop_sequences,
    std::unique_ptr<CancellableStringStream> cancellable_string_stream) {
  CHECK(cancellable_string_stream != nullptr) << "cancellable_string_stream != nullptr";
  std::vector<std::vector<char>> entries;
  // Empty stops are skipped. A stop not starting with a space is also entered with a leading
  // space, so "User:" yields the entries " User:" and "User:".
  for (const std::string& stop : stop_sequences) {
    if (stop.empty()) continue;
    if (stop.front() != ' ') {
      const std::string spaced = " " + stop;
      entries.emplace_back(spaced.begin(), spaced.end());
    }
    entries.emplace_back(stop.begin(), stop.end());
  }
  VLOG(1) << "StopSequences::Create: Created stop sequence stream with " << entries.size()
          << " stopwords.";
  return std::make_unique<StopSequences>(PrefixMatcher<char>::Create(entries),
                                         std::move(cancellable_string_stream));
}

StopSequences::StopSequences(std::unique_ptr<PrefixMatcher<char>> matcher,
                             std::unique_ptr<CancellableStringStream> cancellable_string_stream)
    : matcher_(std::move(matcher)),
      cancellable_string_stream_(std::move(cancellable_string_stream)) {
  CHECK(matcher_ != nullptr) << "std::move(matcher)";
  CHECK(cancellable_string_stream_ != nullptr) << "std::move(cancellable_string_stream)";
  VLOG(1) << "StopSequences: Successfully created stop sequence stream.";
}

// Walks the held text from its first character, which is always a piece boundary. It returns a
// match at the first end node, even if characters remain. With the stop "ab", held "a" gives
// kPrefix, held "a","b" gives kMatch, and held "ac" gives kMismatch.
StopSequences::WalkResult StopSequences::Walk() const {
  const Node<char>* node = &matcher_->Root();
  for (char c : sequence_.Flattened()) {
    auto it = node->children.find(c);
    if (it == node->children.end()) return WalkResult::kMismatch;
    node = it->second.get();
    if (node->is_end) return WalkResult::kMatch;
  }
  return WalkResult::kPrefix;
}

// Returns false both at the source's end and on a source error. Either case marks the source
// finished, and an error is also stored in `status_`.
bool StopSequences::ReadFromSource() {
  if (!cancellable_string_stream_->HasNext()) {
    VLOG(2) << "StopSequences::ReadString: Underlying stream finished.";
    source_finished_ = true;
    return false;
  }
  absl::StatusOr<std::string> piece = cancellable_string_stream_->Read();
  if (!piece.ok()) {
    VLOG(1) << "StopSequences::ReadString: Underlying stream returned error.";
    status_ = piece.status();
    source_finished_ = true;
    return false;
  }
  VLOG(1) << "StopSequences::ReadString: Read from underlying stream: " << *piece << ".";
  sequence_.Append(std::move(*piece));
  return true;
}

// Loops while the source is live. On kPrefix it reads another piece and walks again. On kMismatch
// it releases only the front piece and keeps the rest, because a stop sequence may begin at a
// later piece. It returns true when `pending_` is set or an error is stored.
bool StopSequences::ReadString() {
  while (!source_finished_) {
    const WalkResult walk = sequence_.Empty() ? WalkResult::kPrefix : Walk();
    if (walk == WalkResult::kPrefix) {
      if (!ReadFromSource()) {
        if (!status_.ok()) return true;  // Held pieces are dropped with the error.
        break;
      }
      continue;
    }
    if (walk == WalkResult::kMatch) {
      VLOG(2) << "StopSequences::ReadString: Stop sequence matched.";
      // The held pieces that formed the match are never delivered. A failure to cancel is ignored
      // because the stream ends either way.
      cancellable_string_stream_->Cancel().IgnoreError();
      return false;
    }
    VLOG(2) << "StopSequences::ReadString: No matching is in progress, returning unsure string.";
    pending_ = sequence_.Front();
    sequence_.PopFront();
    return true;
  }
  if (!status_.ok()) return true;
  // Once the source has ended, leftover held pieces are released one per call without walking,
  // since no further input can complete a stop. With the stop "ab" and a final piece "a", "a" is
  // delivered.
  if (sequence_.Empty()) {
    VLOG(2) << "StopSequences::ReadString: No more strings to read.";
    return false;
  }
  VLOG(2) << "StopSequences::ReadString: Returning leftover unsure strings.";
  pending_ = sequence_.Front();
  sequence_.PopFront();
  return true;
}

// After an error has been read, the stream stays closed. A stored error counts as a next item, so
// `Read` can return it.
bool StopSequences::HasNext() {
  if (closed_) {
    VLOG(2) << "StopSequences::HasNext: Stream is closed.";
    return false;
  }
  if (status_.ok() && !pending_.has_value()) return ReadString();
  VLOG(2) << "StopSequences::HasNext: Has pending string or error.";
  return true;
}

absl::StatusOr<std::string> StopSequences::Read() {
  VLOG(2) << "StopSequences::Read: Reading next chunk from stream.";
  // Reading past the end returns InvalidArgument instead of touching an empty `pending_`.
  if (!HasNext()) return absl::InvalidArgumentError("Stream is empty.");
  if (!status_.ok()) {
    VLOG(1) << "StopSequences::Read: Returning error status.";
    // Closing here makes the error appear exactly once; every later `HasNext` returns false.
    closed_ = true;
    return status_;
  }
  VLOG(1) << "StopSequences::Read: Returning pending string: " << *pending_ << ".";
  std::string piece = std::move(*pending_);
  pending_.reset();
  return piece;
}

// The wait is delegated to the source only when nothing is pending or held and the source is still
// live. Otherwise the next `HasNext` already has something to act on, so `ready` runs at once on
// the caller's thread.
bool StopSequences::NotifyWhenReady(std::function<void()> ready) {
  if (!closed_ && !source_finished_ && !pending_.has_value() && status_.ok() && sequence_.Empty()) {
    return cancellable_string_stream_->NotifyWhenReady(std::move(ready));
  }
  ready();
  return true;
}

// The metadata, including the backend's prompt count, comes straight from the source.
nlohmann::json StopSequences::GetMetadata() const {
  return cancellable_string_stream_->GetMetadata();
}

}  // namespace velkara::library

#ifndef VELKARA_LIBRARY_LLM_LOCAL_TEXT_PROCESSING_STOP_SEQUENCES_H_
#define VELKARA_LIBRARY_LLM_LOCAL_TEXT_PROCESSING_STOP_SEQUENCES_H_

// `StopSequences` ends a generated text stream at the first stop string. A stop string is
// recognised only where it starts at the beginning of a piece (it may run over any number of
// following pieces); every stop string not beginning with a space is also matched with one leading
// space. Pieces that may begin a stop string are held until the filter knows; everything else
// passes unchanged, in the same pieces. On a match the held text is dropped and the source is
// cancelled.
//
// Example:
//   absl::StatusOr<std::unique_ptr<StopSequences>> stream =
//       StopSequences::Create({"User:"}, std::move(llm_stream));
//   while ((*stream)->HasNext()) Print((*stream)->Read());
//
// Thread-safety: one reader thread; `Cancel` of the source is called on that thread.

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "library/core/stream.h"
#include "library/core/text_processing/prefix_matcher.h"

namespace velkara::library {

// A text stream whose producer can be asked to stop.
class CancellableStringStream : public InputStream<std::string> {
 public:
  // Asks the producer to stop; callers may ignore the result.
  virtual absl::Status Cancel() = 0;
};

class StopSequences : public InputStream<std::string> {
 public:
  // Never fails; `cancellable_string_stream` must not be null. Empty stop strings are skipped.
  static absl::StatusOr<std::unique_ptr<StopSequences>> Create(
      const std::vector<std::string>& stop_sequences,
      std::unique_ptr<CancellableStringStream> cancellable_string_stream);

  StopSequences(std::unique_ptr<PrefixMatcher<char>> matcher,
                std::unique_ptr<CancellableStringStream> cancellable_string_stream);

  bool HasNext() override;
  // The next piece, or the source's error once; InvalidArgument "Stream is empty." after the end.
  absl::StatusOr<std::string> Read() override;
  // The source's metadata, unchanged.
  nlohmann::json GetMetadata() const override;
  // At once while text is held (which may still need more of the source), else when the source has
  // something.
  bool NotifyWhenReady(std::function<void()> ready) override;

 private:
  // The held pieces, also kept as one run of bytes for the trie walk.
  class StringSequence {
   public:
    void Append(std::string&& piece);
    const std::string& Front() const { return strings_.front(); }
    void PopFront();
    bool Empty() const { return strings_.empty(); }
    const std::list<char>& Flattened() const { return flattened_; }

   private:
    std::list<std::string> strings_;
    std::list<char> flattened_;
  };

  enum class WalkResult { kMismatch, kMatch, kPrefix };

  WalkResult Walk() const;
  // Reads one piece from the source into the held text. Returns false when the source has ended or
  // failed (then `source_finished_` is set).
  bool ReadFromSource();
  // Advances until a piece is pending, an error is stored, or nothing more will come (false).
  bool ReadString();

  const std::unique_ptr<PrefixMatcher<char>> matcher_;
  const std::unique_ptr<CancellableStringStream> cancellable_string_stream_;
  bool source_finished_ = false;
  bool closed_ = false;
  StringSequence sequence_;
  absl::Status status_;
  std::optional<std::string> pending_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_LLM_LOCAL_TEXT_PROCESSING_STOP_SEQUENCES_H_

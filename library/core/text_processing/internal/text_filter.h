#ifndef VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_TEXT_FILTER_H_
#define VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_TEXT_FILTER_H_

// The shape that the text-processing stages of this directory share. `TextFilter<Filter>` is the
// base class of the stage `Filter`: all its state and work are in `FilterImpl<Filter>`, which the
// stage's source file defines, and the base forwards the stream calls to it. Through the base's
// `LendingTextStream` side, a stage stacked on another takes each chunk where the one below keeps
// it (see `ChunkPuller`), without knowing which stage that is.
//
// Example (a stage "upper_caser.h" / "upper_caser.cc"):
//   class UpperCaser : public internal::TextFilter<UpperCaser> {
//    public:
//     static absl::StatusOr<std::shared_ptr<UpperCaser>> Create(
//         std::shared_ptr<InputStream<std::string>> source);
//    private:
//     using TextFilter::TextFilter;
//   };
//   extern template class internal::TextFilter<UpperCaser>;
//
//   // upper_caser.cc: the Impl, with HasNext, Read, Lend and GetMetadata, then
//   template <> class internal::FilterImpl<UpperCaser> { ... };
//   template class internal::TextFilter<UpperCaser>;
//
// The members of `TextFilter` are instantiated only where the stage's `Impl` is complete: in the
// stage's source file, by its explicit instantiation; the `extern template` in its header keeps
// every other file from trying.
//
// Thread-safety: as the stage's `Impl`; the stages of this directory are not thread-safe.

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/statusor.h"
#include "library/core/stream.h"
#include "library/core/text_processing/internal/result_slot.h"

namespace velkara::internal {

class ChunkPuller;

// What a stage did with a chunk pushed to it.
enum class Pushed {
  // The chunk, changed in place or not, is the stage's next result, and the stage is idle again.
  kOut,
  // As `kOut`, with the chunk unchanged and the stage's `PlainInterest()` as it was.
  kSame,
  // As `kOut`, but the stage is no longer idle.
  kOutBusy,
  // The stage has taken the chunk and has nothing to hand out for it.
  kNothing,
  // The stage has not taken the chunk: it must read it from its source on its own path (the
  // chunk is handed to it there, see `ChunkPuller::Inject`).
  kDeclined,
};

// The bytes of a chunk that a stage has to see. A stage whose `PlainInterest()` is not null passes
// a plain chunk, one that is not empty and holds none of them, as it came, and stays as it was: a
// reader pushing chunks through the stage then need not call it for such a chunk.
struct ChunkInterest {
  // `bytes[c]` is true iff a chunk holding the byte `c` is not plain.
  std::array<bool, 256> bytes{};
  // True iff a chunk with two spaces side by side is not plain.
  bool doubled_space = false;

  // The interest in the bytes of `bytes` alone.
  static ChunkInterest InBytes(std::string_view bytes) {
    ChunkInterest interest;
    for (const char c : bytes) interest.bytes[static_cast<unsigned char>(c)] = true;
    return interest;
  }
};

// A text-chunk stream that can hand out its next result where it keeps it, and that can take the
// chunks of its source pushed to it while it is idle.
//
// Idle: the stage keeps nothing to hand out and its next step is to read one chunk of its source
// and work on it. A reader that is the only holder of a chain of idle stages reads the source at
// the bottom of the chain itself and pushes each chunk up through the stages (see `ChunkPuller`),
// one call per stage instead of a round trip of calls per stage.
class LendingTextStream : public InputStream<std::string> {
 protected:
  friend class ChunkPuller;

  // `HasNext()` and, when it is true, `Read()`, in one call: null when `HasNext()` is false, else
  // the result that `Read()` returns, left in the stream (which the caller may change or move
  // from) until the next call of the stream.
  virtual absl::StatusOr<std::string>* Lend() = 0;

  // The reader of the stage's source while the stage is idle; null otherwise.
  virtual ChunkPuller* IdlePuller() = 0;

  // Works on `chunk`, a result of the source that is not a failure, in the idle stage, as its own
  // path would after reading it from its source.
  virtual Pushed Push(absl::StatusOr<std::string>& chunk) = 0;

  // For the idle stage: the bytes it has to see, if it passes plain chunks now (see
  // `ChunkInterest`); null when it has to see every chunk. Only `Push` changes the answer while
  // the stage stays idle, and a stage gives the same `ChunkInterest` all its life.
  virtual const ChunkInterest* PlainInterest() = 0;

  // To be called on every call that may change the stage other than `Push`: the reader that found
  // the stage idle, and pushes chunks through it, no longer takes it to be idle.
  void NoteCall();

 private:
  // The reader that pushes chunks through the stage, if any (see `ChunkPuller`).
  ChunkPuller* driver_ = nullptr;
};

// The state and work of the stage `Filter`, defined (as an explicit specialisation) by the stage's
// source file. It has the stream calls `HasNext()`, `Read()`, `GetMetadata() const` and `Lend()`,
// and `IdlePuller()`, `Push()` and `PlainInterest()` as `LendingTextStream` has them
// (`IdlePuller()` need not check for a chunk handed to the puller: the base does).
template <typename Filter>
class FilterImpl;

template <typename Filter>
class TextFilter : public LendingTextStream {
 public:
  using Impl = FilterImpl<Filter>;

  ~TextFilter() override;

  bool HasNext() final;
  absl::StatusOr<std::string> Read() final;
  nlohmann::json GetMetadata() const final;
  bool NotifyWhenReady(std::function<void()> ready) final;

 protected:
  // `impl` must not be null.
  explicit TextFilter(std::unique_ptr<Impl> impl);

  Impl& impl() const { return *impl_; }

 private:
  absl::StatusOr<std::string>* Lend() final;
  ChunkPuller* IdlePuller() final;
  Pushed Push(absl::StatusOr<std::string>& chunk) final;
  const ChunkInterest* PlainInterest() final;

  const std::unique_ptr<Impl> impl_;
};

// `NotifyWhenReady` of a stage: `ready` runs at once when the stage `keeps` something to hand out
// (or an end or failure to report), else when `source` has something.
inline bool NotifyWhenSourceReady(InputStream<std::string>& source, bool keeps,
                                  std::function<void()> ready) {
  if (!keeps) return source.NotifyWhenReady(std::move(ready));
  ready();
  return true;
}

// `Lend()` of an `Impl` whose results are made by its `Read()`: the result is kept in `slot`.
template <typename Impl>
absl::StatusOr<std::string>* LendFromRead(Impl& impl,
                                          ResultSlot<absl::StatusOr<std::string>>& slot) {
  slot.Clear();
  if (!impl.HasNext()) return nullptr;
  return &slot.Fill([&] { return impl.Read(); });
}

template <typename Filter>
TextFilter<Filter>::TextFilter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

template <typename Filter>
TextFilter<Filter>::~TextFilter() = default;

template <typename Filter>
bool TextFilter<Filter>::HasNext() {
  NoteCall();
  return impl_->HasNext();
}

template <typename Filter>
absl::StatusOr<std::string> TextFilter<Filter>::Read() {
  NoteCall();
  return impl_->Read();
}

template <typename Filter>
nlohmann::json TextFilter<Filter>::GetMetadata() const {
  return impl_->GetMetadata();
}

template <typename Filter>
bool TextFilter<Filter>::NotifyWhenReady(std::function<void()> ready) {
  NoteCall();
  return impl_->NotifyWhenReady(std::move(ready));
}

template <typename Filter>
absl::StatusOr<std::string>* TextFilter<Filter>::Lend() {
  NoteCall();
  return impl_->Lend();
}

template <typename Filter>
ChunkPuller* TextFilter<Filter>::IdlePuller() {
  auto* puller = impl_->IdlePuller();
  return puller != nullptr && !puller->HasInjected() ? puller : nullptr;
}

template <typename Filter>
Pushed TextFilter<Filter>::Push(absl::StatusOr<std::string>& chunk) {
  return impl_->Push(chunk);
}

template <typename Filter>
const ChunkInterest* TextFilter<Filter>::PlainInterest() {
  return impl_->PlainInterest();
}

}  // namespace velkara::internal

#endif  // VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_TEXT_FILTER_H_

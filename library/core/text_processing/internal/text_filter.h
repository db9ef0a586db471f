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

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "library/core/stream.h"
#include "library/core/text_processing/internal/result_slot.h"

namespace velkara::internal {

class ChunkPuller;

// A text-chunk stream that can hand out its next result where it keeps it.
class LendingTextStream : public InputStream<std::string> {
 protected:
  friend class ChunkPuller;

  // `HasNext()` and, when it is true, `Read()`, in one call: null when `HasNext()` is false, else
  // the result that `Read()` returns, left in the stream (which the caller may change or move
  // from) until the next call of the stream.
  virtual absl::StatusOr<std::string>* Lend() = 0;
};

// The state and work of the stage `Filter`, defined (as an explicit specialisation) by the stage's
// source file. It has the stream calls `HasNext()`, `Read()`, `GetMetadata() const` and `Lend()`.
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
  return impl_->HasNext();
}

template <typename Filter>
absl::StatusOr<std::string> TextFilter<Filter>::Read() {
  return impl_->Read();
}

template <typename Filter>
nlohmann::json TextFilter<Filter>::GetMetadata() const {
  return impl_->GetMetadata();
}

template <typename Filter>
bool TextFilter<Filter>::NotifyWhenReady(std::function<void()> ready) {
  return impl_->NotifyWhenReady(std::move(ready));
}

template <typename Filter>
absl::StatusOr<std::string>* TextFilter<Filter>::Lend() {
  return impl_->Lend();
}

}  // namespace velkara::internal

#endif  // VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_TEXT_FILTER_H_

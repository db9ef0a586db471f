#ifndef VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_RESULT_SLOT_H_
#define VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_RESULT_SLOT_H_

// `ResultSlot<T>` holds at most one value, built in place from the call that produces it. A filter
// keeps a source's result there to work on it where it was made: for the short strings of a token
// stream every move is a copy of their bytes.
//
// Example:
//   ResultSlot<absl::StatusOr<std::string>> slot;
//   absl::StatusOr<std::string>& chunk = slot.Fill([&] { return source->Read(); });
//   ...
//   slot.Clear();
//
// Thread-safety: not thread-safe.

#include <new>
#include <type_traits>
#include <utility>

namespace velkara::internal {

template <typename T>
class ResultSlot {
 public:
  ResultSlot() = default;
  ResultSlot(const ResultSlot&) = delete;
  ResultSlot& operator=(const ResultSlot&) = delete;
  ~ResultSlot() { Clear(); }

  // Replaces the value, if any, with the one that `produce()` returns, constructed where it is
  // stored, and returns it.
  template <typename F>
  T& Fill(F&& produce) {
    static_assert(std::is_same_v<std::invoke_result_t<F>, T>, "must produce a T by value");
    Clear();
    ::new (static_cast<void*>(storage_)) T(std::forward<F>(produce)());
    full_ = true;
    return value();
  }

  // The value; the slot must be full.
  T& value() { return *std::launder(reinterpret_cast<T*>(storage_)); }

  // Destroys the value, if any.
  void Clear() {
    if (full_) {
      value().~T();
      full_ = false;
    }
  }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
  bool full_ = false;
};

}  // namespace velkara::internal

#endif  // VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_RESULT_SLOT_H_

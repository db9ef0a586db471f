#ifndef VELKARA_BINDINGS_RUNTIME_HOST_FILTER_H_
#define VELKARA_BINDINGS_RUNTIME_HOST_FILTER_H_

// A text stream whose every chunk is read from an inner text stream and rewritten by a host
// callback, called as callback(user, chunk, chunk length, output buffer, capacity). The callback
// writes the chunk to deliver into the buffer, NUL-terminated; the bridge reads at most `capacity`
// bytes of it, so a callback that fills the buffer without a NUL is cut, never read past. The
// buffer holds max(64, 4 * chunk length + 1) bytes: a host that copies or re-encodes its chunk
// loses nothing, and a host written for a 64-byte buffer sees no change.
//
// Example:
//   CustomStringStreamReadThruExecutor record{nullptr, reinterpret_cast<void*>(&Upper)};
//   auto filter = std::make_shared<CustomStringStreamReadThruWrapper>(tokens, record);
//   while (filter->HasNext()) Print(filter->Read());
//
// Thread-safety: one reader at a time, as for every text stream.

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "library/core/stream.h"

namespace velkara::swig_helper {

struct CustomStringStreamReadThruExecutor {
  void* user = nullptr;
  void* callback = nullptr;
};

class CustomStringStreamReadThruWrapper : public InputStream<std::string> {
 public:
  // The smallest output buffer handed to the callback.
  static constexpr std::uint64_t kMinCapacity = 64;

  CustomStringStreamReadThruWrapper(std::shared_ptr<InputStream<std::string>> inner,
                                    const CustomStringStreamReadThruExecutor& executor);

  // A new box of a wrapper over `inner`: InvalidArgument "Input stream is invalid" for an empty
  // inner stream, "Callback pointer in CustomStringStreamReadThruExecutor is not set" for a NULL
  // record.
  static absl::StatusOr<std::shared_ptr<CustomStringStreamReadThruWrapper>>* Create(
      const std::shared_ptr<InputStream<std::string>>* inner,
      const CustomStringStreamReadThruExecutor* executor);

  bool HasNext() override { return inner_->HasNext(); }
  absl::StatusOr<std::string> Read() override;

 private:
  const std::shared_ptr<InputStream<std::string>> inner_;
  const CustomStringStreamReadThruExecutor executor_;
};

}  // namespace velkara::swig_helper

#endif  // VELKARA_BINDINGS_RUNTIME_HOST_FILTER_H_

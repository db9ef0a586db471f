/*
 * Implements a text stream that rewrites each chunk of an inner stream through a host callback.
 * `Create` checks its two arguments and boxes either a new wrapper or an InvalidArgument status.
 * Each `Read` pulls one chunk, passes it with a zero-filled output buffer to the callback under
 * `CallHost`, and returns the buffer's text up to its first NUL. A host exception reported by
 * `CallHost` becomes an Internal status.
 */
#include "bindings/runtime/host_filter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "bindings/runtime/callback_scope.h"

namespace velkara::swig_helper {
namespace {

// Shared by `Create` for a NULL record and by `Read` for a record whose callback is NULL.
constexpr char kNoCallback[] = "Callback pointer in CustomStringStreamReadThruExecutor is not set";

}  // namespace

CustomStringStreamReadThruWrapper::CustomStringStreamReadThruWrapper(
    std::shared_ptr<InputStream<std::string>> inner,
    const CustomStringStreamReadThruExecutor& executor)
    : inner_(std::move(inner)), executor_(executor) {}

absl::StatusOr<std::shared_ptr<CustomStringStreamReadThruWrapper>>*
CustomStringStreamReadThruWrapper::Create(const std::shared_ptr<InputStream<std::string>>* inner,
                                          const CustomStringStreamReadThruExecutor* executor) {
  using Box = absl::StatusOr<std::shared_ptr<CustomStringStreamReadThruWrapper>>;
  if (inner == nullptr || *inner == nullptr) {
    return new Box(absl::InvalidArgumentError("Input stream is invalid"));
  }
  if (executor == nullptr) return new Box(absl::InvalidArgumentError(kNoCallback));
  return new Box(std::make_shared<CustomStringStreamReadThruWrapper>(*inner, *executor));
}

absl::StatusOr<std::string> CustomStringStreamReadThruWrapper::Read() {
  absl::StatusOr<std::string> chunk = inner_->Read();
  // An inner failure is returned before the callback is checked or called, so it reaches the
  // reader unchanged.
  if (!chunk.ok()) return chunk.status();
  if (executor_.callback == nullptr) return absl::InvalidArgumentError(kNoCallback);
  const std::uint64_t length = chunk->size();
  // Example: a 10-byte chunk gives max(64, 41) = 64; a 100-byte chunk gives 401.
  const std::uint64_t capacity = std::max(kMinCapacity, 4 * length + 1);
  // Zero-filled, so a callback that writes nothing yields "".
  std::vector<char> output(capacity, '\0');
  auto* call = reinterpret_cast<void (*)(void*, const char*, std::uint64_t, char*, std::uint64_t)>(
      executor_.callback);
  // A non-empty result means the host call did not return normally. It is turned into Internal,
  // with the host's text when `described` is set, else a fixed message.
  if (std::optional<bindings::Escaped> escaped = bindings::CallHost(
          [&] { call(executor_.user, chunk->c_str(), length, output.data(), capacity); })) {
    return absl::InternalError(escaped->described
                                   ? escaped->what
                                   : "Unknown exception in CustomStringStreamReadThruExecutor");
  }
  // `strnlen` is bounded by `capacity`: a callback that fills all 64 bytes without a NUL yields 64
  // characters, and nothing past the buffer is read.
  return std::string(output.data(), strnlen(output.data(), capacity));
}

}  // namespace velkara::swig_helper

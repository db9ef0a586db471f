#ifndef VELKARA_BINDINGS_RUNTIME_CALLBACK_SCOPE_H_
#define VELKARA_BINDINGS_RUNTIME_CALLBACK_SCOPE_H_

// What every callback bridge does around a host callback.
//
// `HostCallback` marks the calling thread as inside a host callback for its lifetime. Exports that
// join threads (stopping or destroying an executor) refuse to run there: the callback may be
// running on one of the threads they would join.
//
// `SlotScope` gives one call of a non-threaded bridge slots of its own: it saves the thread's
// slots, installs fresh ones and puts the saved ones back when the call ends. A value the host left
// in a slot outside any call never becomes a call's result, and a nested call on the same thread
// (a node run directly from inside another node's callback) leaves the outer call's slots as they
// were.
//
// Example:
//   Slots& slots = PerThread<Slots>::Get();
//   SlotScope<Slots> scope(slots, Slots{inputs});
//   if (std::optional<Escaped> escaped = CallHost([&] { callback(user); })) return
//   Failed(*escaped); return std::move(slots.output);
//
// Thread-safety: both act on the calling thread only.

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace velkara::bindings {

class HostCallback {
 public:
  HostCallback() { ++depth_; }
  HostCallback(const HostCallback&) = delete;
  HostCallback& operator=(const HostCallback&) = delete;
  ~HostCallback() { --depth_; }

  // True while the calling thread runs a host callback.
  static bool Active() { return depth_ > 0; }

 private:
  static constinit thread_local int depth_;
};

template <typename Slots>
class SlotScope {
 public:
  SlotScope(Slots& slots, Slots fresh)
      : slots_(slots), saved_(std::exchange(slots, std::move(fresh))) {}
  SlotScope(const SlotScope&) = delete;
  SlotScope& operator=(const SlotScope&) = delete;
  ~SlotScope() { slots_ = std::move(saved_); }

 private:
  Slots& slots_;
  Slots saved_;
};

// An exception that escaped a host callback: `what` holds the description of a standard
// exception; `described` is false for any other kind.
struct Escaped {
  bool described;
  std::string what;
};

// Runs `call` as a host callback; returns what escaped it, or empty when it returned normally.
template <typename F>
std::optional<Escaped> CallHost(F&& call) {
  try {
    HostCallback inside;
    std::forward<F>(call)();
    return std::nullopt;
  } catch (const std::exception& e) {
    return Escaped{true, e.what()};
  } catch (...) {
    return Escaped{false, std::string()};
  }
}

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_CALLBACK_SCOPE_H_

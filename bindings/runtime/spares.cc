#include "bindings/runtime/spares.h"

#include "graphs/schema/data_schema.h"

namespace velkara::bindings::spares_internal {

constinit thread_local Stock stock __attribute__((tls_model("initial-exec")));

namespace {

// Frees the thread's spares when the thread ends, and closes its stock to later `Give`s.
struct Reaper {
  ~Reaper() {
    Stock& s = stock;
    s.closed = true;
    delete std::exchange(s.holder, nullptr);
    delete std::exchange(s.list, nullptr);
    delete std::exchange(s.box, nullptr);
  }
};

}  // namespace

void Arm(Stock& s) {
  static thread_local Reaper reaper;
  // Touching it registers its destruction at the thread's end.
  (void)&reaper;
  s.armed = true;
}

}  // namespace velkara::bindings::spares_internal

#include "bindings/runtime/spares.h"

#include "bindings/runtime/thread_end.h"
#include "graphs/schema/data_schema.h"

namespace velkara::bindings::spares_internal {

constinit thread_local Stock stock __attribute__((tls_model("initial-exec")));

namespace {

// Frees the ending thread's spares and closes its stock to later `Give`s.
void Reap() {
  Stock& s = stock;
  s.closed = true;
  delete std::exchange(s.holder, nullptr);
  delete std::exchange(s.list, nullptr);
  delete std::exchange(s.box, nullptr);
}

}  // namespace

bool Arm(Stock& s) {
  // Leaked on purpose: threads end at any time, also during the process's exit.
  static const ThreadEnd* const ending = new ThreadEnd(&Reap);
  s.armed = ending->Arm();
  return s.armed;
}

}  // namespace velkara::bindings::spares_internal

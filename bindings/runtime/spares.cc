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

// Leaked on purpose: threads end at any time, also during the process's exit.
const ThreadEnd& Ending() {
  static const ThreadEnd* const ending = new ThreadEnd(&Reap);
  return *ending;
}

// Made as the library loads, before a host thread can fork: a child forked while another thread
// made it would wait for ever for that making to end.
[[maybe_unused]] const ThreadEnd& made_at_load = Ending();

}  // namespace

bool Arm(Stock& s) {
  s.armed = Ending().Arm();
  return s.armed;
}

}  // namespace velkara::bindings::spares_internal

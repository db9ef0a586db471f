#include "bindings/runtime/spares.h"

#include "graphs/schema/data_schema.h"
#include "library/common/thread_end.h"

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
const library::ThreadEnd& Ending() {
  static const library::ThreadEnd* const ending = new library::ThreadEnd(&Reap);
  return *ending;
}

// Made as the library loads, before a host thread can fork: a child forked while another thread
// made it would wait for ever for that making to end.
[[maybe_unused]] const library::ThreadEnd& made_at_load = Ending();

}  // namespace

bool Arm(Stock& s) {
  s.armed = Ending().Arm();
  return s.armed;
}

}  // namespace velkara::bindings::spares_internal

#ifndef VELKARA_GRAPHS_NODE_STOP_TOKEN_H_
#define VELKARA_GRAPHS_NODE_STOP_TOKEN_H_

// The stop token of the execution whose node runs on the calling thread. The graph executor
// installs it around every attempt of a node; a node whose work waits on the outside world (a
// remote request that has not answered yet) hands it on, so that cancelling the execution, or
// stopping the executor, ends that wait instead of leaving the worker to wait it out.
//
// Example:
//   absl::StatusOr<...> Process(...) const override {
//     return llm_->GenerateText(prompt, config, CurrentNodeStopToken());
//   }
//
// Thread-safety: each thread sees only the token installed on it. `NodeStopSource` is thread-safe
// except for `Reset`.

#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "absl/base/thread_annotations.h"

namespace velkara::graphs {

// The installed token; outside an attempt, a token that is never stopped.
std::stop_token CurrentNodeStopToken();

// A stop source made only when a node first asks for a token: most node runs never do, and a
// `std::stop_source` costs an allocation.
class NodeStopSource {
 public:
  NodeStopSource() = default;
  NodeStopSource(const NodeStopSource&) = delete;
  NodeStopSource& operator=(const NodeStopSource&) = delete;

  // A token of the source; stopped already when `RequestStop` came first.
  std::stop_token GetToken();
  // Stops every token given out, and every one given out later until `Reset`.
  void RequestStop();
  // Starts over unstopped. The tokens given out so far keep the old source's state, so a token
  // still held from before is not stopped by a later `RequestStop`. Only while no other thread
  // uses the source.
  void Reset() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    source_.reset();
    stop_requested_ = false;
  }

 private:
  std::mutex mu_;
  std::optional<std::stop_source> source_ ABSL_GUARDED_BY(mu_);
  bool stop_requested_ ABSL_GUARDED_BY(mu_) = false;
};

namespace node_stop_token_internal {

// The source installed on the calling thread, whose token is made on demand; null when a plain
// token is installed instead. Initialised with a constant, so that other files reach it without a
// per-thread guard: the executor swaps it around every node run.
extern constinit thread_local NodeStopSource* installed_source;

}  // namespace node_stop_token_internal

// Installs the tokens of `source` (null: none) on the calling thread and returns the source that
// was installed before, for a runner that puts it back itself on every path: as a
// `NodeStopTokenScope` of `source`, without the scope's own state. Inlined: it runs twice per node
// run, where a call costs as much as the swap.
inline NodeStopSource* SwapNodeStopSource(NodeStopSource* source) {
  return std::exchange(node_stop_token_internal::installed_source, source);
}

// Installs a token on the calling thread for its lifetime, then restores the one before.
class NodeStopTokenScope {
 public:
  explicit NodeStopTokenScope(std::stop_token token);
  // Installs the tokens of `source`, made only when the node asks for one. `source` must outlive
  // the scope.
  explicit NodeStopTokenScope(NodeStopSource& source);
  NodeStopTokenScope(const NodeStopTokenScope&) = delete;
  NodeStopTokenScope& operator=(const NodeStopTokenScope&) = delete;
  ~NodeStopTokenScope();

 private:
  std::stop_token previous_token_;
  NodeStopSource* previous_source_;
  bool swapped_token_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_NODE_STOP_TOKEN_H_

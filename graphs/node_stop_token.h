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
// Thread-safety: each thread sees only the token installed on it.

#include <stop_token>

namespace velkara::graphs {

// The installed token; outside an attempt, a token that is never stopped.
std::stop_token CurrentNodeStopToken();

// Installs `token` on the calling thread for its lifetime, then restores the one before.
class NodeStopTokenScope {
 public:
  explicit NodeStopTokenScope(std::stop_token token);
  NodeStopTokenScope(const NodeStopTokenScope&) = delete;
  NodeStopTokenScope& operator=(const NodeStopTokenScope&) = delete;
  ~NodeStopTokenScope();

 private:
  std::stop_token previous_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_NODE_STOP_TOKEN_H_

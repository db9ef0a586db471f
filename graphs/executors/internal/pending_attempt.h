#ifndef VELKARA_GRAPHS_EXECUTORS_INTERNAL_PENDING_ATTEMPT_H_
#define VELKARA_GRAPHS_EXECUTORS_INTERNAL_PENDING_ATTEMPT_H_

// One attempt at a node (`PendingAttempt`), which a node may leave pending and end on another
// thread, and the outcome of an attempt that ended during the node's call (`Attempted`).
//
// Example:
//   std::shared_ptr<PendingAttempt> holder = std::make_shared<PendingAttempt>(&queue);
//   std::optional<NodeResult> result = node.ProcessAsync(holder->data, holder->NextDone());
//   if (!result.has_value()) holder->LeavePending(holder);  // `queue` gets the end.
//
// Thread-safety: `Done` and `LeavePending` may race, once each per attempt; the rest belongs to
// the thread that holds the attempt.

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "graphs/executors/internal/task.h"
#include "graphs/node.h"
#include "graphs/telemetry/base_data_with_execution_context.h"
#include "graphs/telemetry/instrumented_node.h"

namespace velkara::graphs::executor_internal {

// Where a pending attempt's end is queued; the executor's queue.
class AttemptQueue {
 public:
  // Called once per pending attempt, its end set, on any thread: only queues.
  virtual void QueueFinish(std::shared_ptr<PendingAttempt> attempt) = 0;

 protected:
  ~AttemptQueue() = default;
};

// One attempt at a node, from its start to its end, which may come on another thread, holding the
// node's task. A worker takes each task from the queue straight into the attempt it keeps, so that
// a run that ends during the node's call allocates nothing and moves the task no further; an
// attempt that goes pending carries the task away until a worker finishes it.
//
// The node's `done` points to the attempt without sharing it, so that a run that ends during the
// call costs no count of shares. When the node leaves the run pending, the worker hands the attempt
// to itself (`self`); whichever of the worker and `done` comes second, on whatever thread, queues
// the attempt's end.
struct PendingAttempt {
  // Where the hand-over between the worker and the node's `done` stands.
  enum Handover : int { kRunning, kLeftPending, kEnded };

  explicit PendingAttempt(AttemptQueue* queue) : queue(queue) {}

  // The node's `done`: keeps the run's end and queues it unless the worker has yet to let go.
  void Done(NodeFinish end) {
    finish = std::move(end);
    // After this, the attempt is touched only when the worker has let go of it already.
    if (handover.exchange(kEnded, std::memory_order_acq_rel) == kLeftPending) {
      queue->QueueFinish(std::move(self));
    }
  }

  // The worker's side, once the node has left the run pending: `holder` lets go of the attempt.
  void LeavePending(std::shared_ptr<PendingAttempt>& holder) {
    AttemptQueue* const to = queue;
    self = std::move(holder);
    // After this, the attempt is touched only when `done` has come already.
    if (handover.exchange(kLeftPending, std::memory_order_acq_rel) == kEnded) {
      to->QueueFinish(std::move(self));
    }
  }

  // The node's `done` for the next attempt, made when the attempt object is new or a node took the
  // last one: only a node that leaves its run pending takes it, so a reused attempt makes none.
  NodeDone& NextDone() {
    if (done == nullptr) done = [this](NodeFinish end) { Done(std::move(end)); };
    return done;
  }

  AttemptQueue* const queue;
  Task task;
  int attempt = 0;
  InstrumentedNodeDecorator::Run run;
  // The node's inputs, handed to it during the call only.
  std::vector<std::shared_ptr<BaseData>> data;
  NodeDone done;
  // Set by the node's `done`, before the finishing task is queued.
  NodeFinish finish;
  std::atomic<int> handover{kRunning};
  // The attempt's own hold on itself while a pending run waits for its end.
  std::shared_ptr<PendingAttempt> self;
};

// What one attempt returned; an exception ends the task at once, without a retry or fallback.
struct Attempted {
  absl::StatusOr<NodeValue> result;
  bool threw = false;
};

}  // namespace velkara::graphs::executor_internal

#endif  // VELKARA_GRAPHS_EXECUTORS_INTERNAL_PENDING_ATTEMPT_H_

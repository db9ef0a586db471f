#ifndef VELKARA_LIBRARY_ORCHESTRATION_SERVER_H_
#define VELKARA_LIBRARY_ORCHESTRATION_SERVER_H_

// `Server` runs tasks on a backend that decodes a few requests at once; `InferenceImplInterface<T>`
// is that backend. Callers register a task, get its 16-bit id at once and read the results from the
// task's callback; a worker thread owned by the server drives the backend, and a caller that would
// otherwise wait for its results may drive it instead (`DriveUntil`), so that results reach it on
// its own thread without a wake-up.
//
// Example:
//   absl::StatusOr<int> id = server->RegisterTask(std::move(task));
//   ...
//   server->InterruptTask(*id);  // The task's callback is closed with Cancelled.
//
// Thread-safety: every `Server` method is thread-safe.

#include <cstdint>
#include <functional>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "library/orchestration/server_task.h"

namespace velkara::library {

class Server {
 public:
  virtual ~Server() = default;

  // Queues `task` and returns its id, an id that no queued or running task holds.
  // FailedPrecondition "Server is not running!" once the server is shut down; InvalidArgument
  // "Unsupported task type!" for a task of the other type than this server's (the task is dropped,
  // its callback not closed).
  virtual absl::StatusOr<int> RegisterTask(AnyServerTask task) = 0;

  // Interrupts the task `task_id`: a queued task is removed and closed with Cancelled "Task
  // interrupted while waiting in queue!", a running one is closed with Cancelled "Task interrupted
  // during processing!" and writes nothing more. Returns the id, or -1 when no task holds it (for
  // example one that has already finished). InvalidArgument "Invalid task id!" outside 0 to 65535.
  virtual absl::StatusOr<int> InterruptTask(int task_id) = 0;

  // Stops the worker; every task still queued or running is closed with Cancelled. The argument is
  // not used. Always OK; a second call does nothing.
  virtual absl::Status Shutdown(bool wait) = 0;

  // Runs the backend's steps on the calling thread until `ready` returns true. Returns early when
  // the server stops, when it has no work left, or at once when another caller is already driving
  // (its steps deliver this caller's results too). The caller then waits for its results as it
  // would have without this call, so returning early is always safe. Work left when the caller
  // returns goes on without it, on the worker, which first gives the caller a short while to come
  // back and drive it on (as a reader does between two pieces) unless other callers wait. `ready`
  // is called with the server's lock held: it must only read state that the task's callback
  // publishes (for example an atomic flag) and never call into the server. This implementation
  // returns at once.
  virtual void DriveUntil(const std::function<bool()>& /*ready*/) {}

  // Tells the server that a caller waits for its results without driving (on a callback, say):
  // the worker runs the steps that no caller drives at once, instead of first giving a caller that
  // drove before the time to come back for them. This implementation does nothing.
  virtual void LeaveToWorker() {}

  // `RegisterTask` for a task whose results a caller will most likely drive (a stream handed to its
  // reader): the worker leaves the task to callers for a short while, as work that a driving caller
  // left, instead of racing the reader for its first step. This implementation is `RegisterTask`.
  virtual absl::StatusOr<int> RegisterTaskForReader(AnyServerTask task) {
    return RegisterTask(std::move(task));
  }

  // `RegisterTask` for a caller that calls `DriveUntil` for the task right after and waits for it:
  // the worker is not woken for this task, so the caller's own step takes it. This implementation
  // is `RegisterTask`.
  virtual absl::StatusOr<int> RegisterTaskToDrive(AnyServerTask task) {
    return RegisterTask(std::move(task));
  }
};

// The backend a server drives. Every method runs on the thread that drives the server's current
// step (its worker, or a caller in `DriveUntil`), one thread at a time, except `HoldsTask` and
// `InterruptAssignedTask`, which may run on any thread at any time.
template <typename T>
class InferenceImplInterface {
 public:
  virtual ~InferenceImplInterface() = default;

  // True iff a slot is free.
  virtual bool CanAssignTask() = 0;

  // Takes `task` into a free slot; called only after `CanAssignTask` returned true. The task may be
  // closed at once (a prompt too long, a template that fails).
  virtual void AssignTask(std::uint16_t task_id, std::unique_ptr<T> task) = 0;

  // One decoding step for every busy slot.
  virtual void ProcessTasks() = 0;

  // True iff no slot is busy.
  virtual bool IsIdle() = 0;

  // Closes the task `task_id` with Cancelled "Task interrupted during processing!" if a slot holds
  // it, and returns the id; else -1. The slot is freed by the worker's next step; the task writes
  // nothing after this returns.
  virtual int InterruptAssignedTask(std::uint16_t task_id) = 0;

  // True iff a slot still holds the task `task_id` (running, or interrupted and not yet freed).
  virtual bool HoldsTask(std::uint16_t task_id) = 0;

  // Closes every task still held with `status` and frees the slots. Called once the worker and
  // every caller's step have stopped.
  virtual void CancelAllTasks(const absl::Status& status) = 0;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_ORCHESTRATION_SERVER_H_

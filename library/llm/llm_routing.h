#ifndef VELKARA_LIBRARY_LLM_LLM_ROUTING_H_
#define VELKARA_LIBRARY_LLM_LLM_ROUTING_H_

// A routed LLM: an `LLMInterface` over several member LLMs tried in priority order. Each call tries
// the members in rotation, highest priority first, and returns the stream of the first one that
// starts a generation. A member whose call fails is charged an error; once it has failed
// `min_errors` times it stays out of rotation for `error_cooldown` after its most recent failure.
// The returned stream adds the list of attempts to the member stream's metadata.
//
// Example:
//   std::vector<LLMEntry> entries = {{{.llm_config = remote, .priority = 2}, primary},
//                                    {{.llm_config = local, .priority = 1}, fallback}};
//   absl::StatusOr<std::unique_ptr<LLMRouting>> llm = LLMRouting::Create(entries);
//   auto stream = (*llm)->GenerateText("Hi", std::nullopt);
//   // After the end: (*stream)->GetMetadata()["attempts"] lists the members tried.
//
// `GenerateTextAsync` tries the members in the same way without waiting: each member's start is
// asynchronous, and a member's failure moves on to the next member from that member's callback
// (which may run on a remote client's transfer loop). The waiting forms are that start, awaited.
//
// Thread-safety: every operation is const and safe from several threads at once; member calls run
// without the routing's lock, so concurrent calls may try one member at the same time. Destroying
// the routing waits until every asynchronous start has called back.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "library/llm/llm_interface.h"

namespace velkara::library {

// The clock of the error cool-down: a monotonic clock by default (so that a change of the system
// time neither frees nor locks out a member); tests give their own.
using RoutingClock = std::function<absl::Time()>;

// The steady clock, as a time since an arbitrary fixed point.
absl::Time MonotonicNow();

// One member at run time: its configuration, its failures and the LLM itself.
class LLMRoutingHandler {
 public:
  LLMRoutingHandler(LLMRoutingConfig config, std::shared_ptr<LLMInterface> llm);
  LLMRoutingHandler(LLMRoutingHandler&&) = default;
  LLMRoutingHandler& operator=(LLMRoutingHandler&&) = default;

  int priority() const { return config_.priority; }

  // True iff the member is in rotation at `now`: fewer than `min_errors` failures, or at least
  // `error_cooldown` since the most recent one, which also resets the count to 0. A member that
  // never failed is in rotation.
  bool IsAvailable(absl::Time now);

  // Charges one failure at `now`.
  void RegisterError(absl::Time now);

  // The member (never null).
  LLMInterface* llm() const;

 private:
  LLMRoutingConfig config_;
  std::int32_t error_count_ = 0;
  // Infinitely past until the first failure.
  absl::Time last_error_time_ = absl::InfinitePast();
  std::shared_ptr<LLMInterface> llm_;
};

class LLMRouting : public LLMInterface {
 public:
  // InvalidArgument for an empty list, a null member (its index given) or, with two or more
  // entries, a priority used twice (the later entry's index given). Members are sorted by priority,
  // highest first.
  static absl::StatusOr<std::unique_ptr<LLMRouting>> Create(const std::vector<LLMEntry>& entries);
  static absl::StatusOr<std::unique_ptr<LLMRouting>> Create(const std::vector<LLMEntry>& entries,
                                                            RoutingClock clock);

  // Keeps `handlers` in the order given.
  explicit LLMRouting(std::vector<LLMRoutingHandler> handlers, RoutingClock clock = &MonotonicNow);
  ~LLMRouting() override;

  // "velkara-llm-routing", with the device types of the first member in rotation (or of the first
  // member when none is).
  ModelProperties model_properties() const override;

  // Unavailable "No available handlers to generate text in LLM routing." when no member is in
  // rotation or every member tried failed; the config optional goes to each member unchanged.
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const std::string& prompt, OptionalConfig config) const override;
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const Messages& messages, OptionalConfig config) const override;
  // `stop` goes to each member. A member's failure after a stop was requested is returned at once:
  // no other member is tried and the failure does not count against the member.
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const std::string& prompt, OptionalConfig config, std::stop_token stop) const override;
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const Messages& messages, OptionalConfig config, std::stop_token stop) const override;
  // The same, without waiting; the prompt or messages and the configuration are copied for the
  // members tried after the call has returned.
  void GenerateTextAsync(const std::string& prompt, OptionalConfig config, std::stop_token stop,
                         GenerationStarted done) const override;
  void GenerateTextAsync(const Messages& messages, OptionalConfig config, std::stop_token stop,
                         GenerationStarted done) const override;

  // The members in rotation now, in priority order; may reset members whose cool-down has passed.
  std::vector<LLMRoutingHandler*> GetAvailableHandlers() const;

 private:
  // One routed start: what every member tried needs, and the attempts so far.
  struct PendingRoute;

  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> Generate(GenerationInput input,
                                                                     OptionalConfig config,
                                                                     std::stop_token stop) const;
  // `config_outlives_start`: the caller keeps `config` until `done` has run (the waiting forms),
  // so every member gets the caller's own; else the members get a copy.
  void GenerateAsync(GenerationInput input, OptionalConfig config, bool config_outlives_start,
                     std::stop_token stop, GenerationStarted done) const;
  // Starts the next member of `route`, or answers when none is left.
  void TryNextMember(std::shared_ptr<PendingRoute> route) const;
  void FinishRoute(PendingRoute& route,
                   absl::StatusOr<std::unique_ptr<InputStream<std::string>>> result) const;

  // Never resized after construction; each handler's counters are guarded by `mutex_`.
  mutable std::vector<LLMRoutingHandler> handlers_;
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  // Asynchronous starts that have not called back yet.
  mutable std::size_t pending_ ABSL_GUARDED_BY(mutex_) = 0;
  const RoutingClock clock_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_LLM_LLM_ROUTING_H_

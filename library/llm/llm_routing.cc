/*
 * Routes each generation to members tried from highest priority down, skipping members cooling
 * down after repeated failures, until one starts a stream. Each call becomes a shared
 * PendingRoute: GenerateAsync fills it with the members available at that moment, TryNextMember
 * starts one member at a time from the previous member's failure callback, and FinishRoute hands
 * the outcome to the caller. The blocking forms wait on this same path, and the winning stream is
 * wrapped so its metadata lists every attempt. One mutex guards the members' error counts and the
 * pending count the destructor waits on.
 */
#include "library/llm/llm_routing.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "glog/logging.h"
#include "library/common/await_callback.h"

namespace velkara::library {
namespace {

constexpr char kRoutingModelId[] = "velkara-llm-routing";
constexpr char kFirstTokenLatency[] = "first_token_latency_ms";
constexpr char kGenerationLatency[] = "e2e_generation_latency_ms";

// One member tried during one call.
struct AttemptMetadata {
  std::string model_id;
  // OK for the member that started; otherwise the error its start returned.
  absl::Status status;
  // From the start of the routed call to the start of this attempt.
  absl::Duration time_offset;
};

// The winning member's stream, unchanged, with the attempts added to its metadata.
class RoutingInputStream : public InputStream<std::string> {
 public:
  // A null stream stops the process here.
  RoutingInputStream(std::unique_ptr<InputStream<std::string>> result_stream,
                     std::vector<AttemptMetadata> attempts)
      : result_stream_(CHECK_NOTNULL(std::move(result_stream))), attempts_(std::move(attempts)) {}

  bool HasNext() override { return result_stream_ != nullptr && result_stream_->HasNext(); }

  bool NotifyWhenReady(std::function<void()> ready) override {
    if (result_stream_ != nullptr) return result_stream_->NotifyWhenReady(std::move(ready));
    ready();
    return true;
  }

  absl::StatusOr<std::string> Read() override {
    if (result_stream_ == nullptr)
      return absl::InternalError("Result stream is null in LLM routing.");
    return result_stream_->Read();
  }

  // Example: the first member fails at offset 0 and the second starts at offset 350 ms, reporting
  // first_token_latency_ms 120; attempts lists both, the second with 120 and time_offset 350, and
  // the top-level metric becomes 470.
  nlohmann::json GetMetadata() const override {
    nlohmann::json metadata =
        result_stream_ != nullptr ? result_stream_->GetMetadata() : nlohmann::json::object();
    const nlohmann::json* metrics = nullptr;
    if (metadata.is_object()) {
      auto it = metadata.find("metrics");
      if (it != metadata.end() && it->is_object()) metrics = &*it;
    }

    // Per-attempt latencies are copied before the shift below, so they stay as the member measured
    // them.
    nlohmann::json attempts = nlohmann::json::array();
    for (const AttemptMetadata& attempt : attempts_) {
      nlohmann::json entry = {{"model_id", attempt.model_id},
                              {"status", attempt.status.ok() ? "OK" : attempt.status.ToString()}};
      if (attempt.status.ok() && metrics != nullptr) {
        for (const char* key : {kFirstTokenLatency, kGenerationLatency}) {
          if (auto it = metrics->find(key); it != metrics->end()) entry[key] = *it;
        }
      }
      entry["time_offset"] = absl::ToInt64Milliseconds(attempt.time_offset);
      attempts.push_back(std::move(entry));
    }

    // The member timed itself from its own start; adding the winning attempt's offset makes the
    // latencies count from the start of the routed call.
    if (metrics != nullptr && !attempts_.empty()) {
      const std::int64_t offset_ms = absl::ToInt64Milliseconds(attempts_.back().time_offset);
      nlohmann::json& writable = metadata["metrics"];
      for (const char* key : {kFirstTokenLatency, kGenerationLatency}) {
        auto it = writable.find(key);
        // Only integer counters can be shifted; anything else a member reports is passed on.
        if (it == writable.end() || !it->is_number_integer()) continue;
        *it = it->get<std::uint64_t>() + static_cast<std::uint64_t>(offset_ms);
      }
    }
    metadata["attempts"] = std::move(attempts);
    return metadata;
  }

 private:
  std::unique_ptr<InputStream<std::string>> result_stream_;
  std::vector<AttemptMetadata> attempts_;
};

}  // namespace

// A steady clock placed on the absl::Time scale: differences between calls are unaffected by wall
// clock changes, but the value is no calendar time.
absl::Time MonotonicNow() {
  return absl::UnixEpoch() + absl::FromChrono(std::chrono::steady_clock::now().time_since_epoch());
}

LLMRoutingHandler::LLMRoutingHandler(LLMRoutingConfig config, std::shared_ptr<LLMInterface> llm)
    : config_(std::move(config)), llm_(std::move(llm)) {}

// Called with the routing's mutex held. Example with min_errors 3 and error_cooldown 10 s: after
// the third failure at t the member is skipped until t + 10 s, and the first check from then on
// resets its count to zero.
bool LLMRoutingHandler::IsAvailable(absl::Time now) {
  if (error_count_ < config_.min_errors) return true;
  if (now - last_error_time_ < config_.error_cooldown) return false;
  error_count_ = 0;
  return true;
}

// Under the same mutex as IsAvailable; the time restarts the cooldown.
void LLMRoutingHandler::RegisterError(absl::Time now) {
  ++error_count_;
  last_error_time_ = now;
}

// Create rejects null members, so this only fails for a handler built directly with one.
LLMInterface* LLMRoutingHandler::llm() const {
  CHECK(llm_ != nullptr);
  return llm_.get();
}

absl::StatusOr<std::unique_ptr<LLMRouting>> LLMRouting::Create(
    const std::vector<LLMEntry>& entries) {
  return Create(entries, &MonotonicNow);
}

// Rejects an empty list, a null member and a repeated priority, then orders members highest
// priority first; since priorities are unique the unstable sort gives one order.
absl::StatusOr<std::unique_ptr<LLMRouting>> LLMRouting::Create(const std::vector<LLMEntry>& entries,
                                                               RoutingClock clock) {
  if (entries.empty()) {
    return absl::InvalidArgumentError(
        "LLM routing configuration must contain at least one model configuration.");
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].llm == nullptr) {
      return absl::InvalidArgumentError(
          absl::StrFormat("Invalid LLM configuration at index %d: LLM pointer cannot be null.", i));
    }
  }
  if (entries.size() >= 2) {
    absl::flat_hash_set<std::int32_t> priorities;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!priorities.insert(entries[i].config.priority).second) {
        return absl::InvalidArgumentError(absl::StrFormat(
            "Duplicate priority value %d found for LLM entry at index %d. Each LLM must have a "
            "unique priority value.",
            entries[i].config.priority, i));
      }
    }
  }
  std::vector<LLMRoutingHandler> handlers;
  handlers.reserve(entries.size());
  for (const LLMEntry& entry : entries) handlers.emplace_back(entry.config, entry.llm);
  std::sort(handlers.begin(), handlers.end(),
            [](const LLMRoutingHandler& a, const LLMRoutingHandler& b) {
              return a.priority() > b.priority();
            });
  return std::make_unique<LLMRouting>(std::move(handlers), std::move(clock));
}

LLMRouting::LLMRouting(std::vector<LLMRoutingHandler> handlers, RoutingClock clock)
    : handlers_(std::move(handlers)), clock_(std::move(clock)) {}

// Taken once per call, in priority order: a member that leaves its cooldown while a route runs is
// not added to it. The pointers point into handlers_, which nothing here changes after
// construction.
std::vector<LLMRoutingHandler*> LLMRouting::GetAvailableHandlers() const {
  std::vector<LLMRoutingHandler*> available;
  std::lock_guard<std::mutex> lock(mutex_);
  const absl::Time now = clock_();
  for (LLMRoutingHandler& handler : handlers_) {
    if (handler.IsAvailable(now)) available.push_back(&handler);
  }
  return available;
}

ModelProperties LLMRouting::model_properties() const {
  ModelProperties properties;
  properties.model_id = kRoutingModelId;
  // `Create` never builds an empty routing; a routing constructed directly over no member has no
  // device types.
  if (handlers_.empty()) return properties;
  // Reports the first available member's device types, or the top-priority member's when all are
  // cooling down; the check may reset an expired member's error count.
  std::vector<LLMRoutingHandler*> available = GetAvailableHandlers();
  const LLMRoutingHandler* handler = available.empty() ? &handlers_.front() : available.front();
  properties.supported_devices = handler->llm()->model_properties().supported_devices;
  return properties;
}

// Member callbacks use this object's mutex and clock, so destruction waits until every started
// route has called its caller back.
LLMRouting::~LLMRouting() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return pending_ == 0; });
}

// Shared by every member callback of one call; it lives until the last of them lets go.
struct LLMRouting::PendingRoute {
  GenerationInput input;
  // The configuration every member gets: the caller's, or `owned_config`.
  OptionalConfig config;
  std::optional<TextGenerationConfig> owned_config;
  std::stop_token stop;
  GenerationStarted done;
  absl::Time start;
  std::vector<LLMRoutingHandler*> handlers;
  std::size_t next = 0;
  std::vector<AttemptMetadata> attempts;
};

// Blocks until the start's outcome arrives; the caller's configuration outlives this wait, so it
// is not copied.
absl::StatusOr<std::unique_ptr<InputStream<std::string>>> LLMRouting::Generate(
    GenerationInput input, OptionalConfig config, std::stop_token stop) const {
  return AwaitCallback<absl::StatusOr<std::unique_ptr<InputStream<std::string>>>>(
      [&](GenerationStarted done) {
        GenerateAsync(std::move(input), config, /*config_outlives_start=*/true, std::move(stop),
                      std::move(done));
      });
}

void LLMRouting::GenerateAsync(GenerationInput input, OptionalConfig config,
                               bool config_outlives_start, std::stop_token stop,
                               GenerationStarted done) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before anything can finish, so the destructor cannot pass while this route is live.
    ++pending_;
  }
  auto route = std::make_shared<PendingRoute>();
  route->input = std::move(input);
  // The asynchronous forms' caller may end the referenced configuration once its call returns,
  // while later members still read it, so the route keeps a copy.
  if (config.has_value() && !config_outlives_start) {
    route->owned_config = config->get();
    route->config = std::cref(*route->owned_config);
  } else {
    route->config = config;
  }
  route->stop = std::move(stop);
  route->done = std::move(done);
  // The zero point of every attempt's time_offset.
  route->start = clock_();
  route->handlers = GetAvailableHandlers();
  TryNextMember(std::move(route));
}

void LLMRouting::TryNextMember(std::shared_ptr<PendingRoute> route) const {
  // Also the path when no member was available at the start: the caller gets Unavailable.
  if (route->next == route->handlers.size()) {
    FinishRoute(*route,
                absl::UnavailableError("No available handlers to generate text in LLM routing."));
    return;
  }
  LLMRoutingHandler* handler = route->handlers[route->next++];
  LLMInterface* llm = handler->llm();
  const absl::Duration offset = clock_() - route->start;
  auto on_started = [this, route, handler, llm,
                     offset](absl::StatusOr<std::unique_ptr<InputStream<std::string>>> result) {
    // Recorded before any decision, so every failed attempt before the winner appears in its
    // stream's metadata.
    route->attempts.push_back({llm->model_properties().model_id, result.status(), offset});
    // The caller gave up: the member did not fail, and no other member should start.
    if (!result.ok() && route->stop.stop_requested()) {
      FinishRoute(*route, result.status());
      return;
    }
    if (!result.ok()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Under the mutex because concurrent routes share the handlers' error state.
        handler->RegisterError(clock_());
      }
      // A member that calls back before returning makes this recurse, at most once per member of
      // the list.
      TryNextMember(route);
      return;
    }
    // The winner's stream takes the attempt records with it.
    FinishRoute(*route, std::make_unique<RoutingInputStream>(std::move(*result),
                                                             std::move(route->attempts)));
  };
  // The member reads the input only during the call; `route` keeps it for the members after.
  std::visit(
      [&](const auto& input) {
        // Each member gets the same stop token, so a stop cancels whichever member is starting.
        llm->GenerateTextAsync(input, route->config, route->stop, std::move(on_started));
      },
      route->input);
}

void LLMRouting::FinishRoute(
    PendingRoute& route, absl::StatusOr<std::unique_ptr<InputStream<std::string>>> result) const {
  GenerationStarted done = std::move(route.done);
  // Run outside the lock, so the callback may call into this routing; the count drops only after
  // it returns.
  std::move(done)(std::move(result));
  std::lock_guard<std::mutex> lock(mutex_);
  // Notified under the lock: the destructor may go on as soon as it sees no start pending.
  if (--pending_ == 0) idle_.notify_all();
}

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> LLMRouting::GenerateText(
    const std::string& prompt, OptionalConfig config) const {
  return Generate(GenerationInput(std::in_place_index<0>, prompt), config, std::stop_token());
}

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> LLMRouting::GenerateText(
    const Messages& messages, OptionalConfig config) const {
  return Generate(GenerationInput(std::in_place_index<1>, messages), config, std::stop_token());
}

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> LLMRouting::GenerateText(
    const std::string& prompt, OptionalConfig config, std::stop_token stop) const {
  return Generate(GenerationInput(std::in_place_index<0>, prompt), config, std::move(stop));
}

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> LLMRouting::GenerateText(
    const Messages& messages, OptionalConfig config, std::stop_token stop) const {
  return Generate(GenerationInput(std::in_place_index<1>, messages), config, std::move(stop));
}

void LLMRouting::GenerateTextAsync(const std::string& prompt, OptionalConfig config,
                                   std::stop_token stop, GenerationStarted done) const {
  // Marked not to outlive the start: this returns before later members read the configuration.
  GenerateAsync(GenerationInput(std::in_place_index<0>, prompt), config,
                /*config_outlives_start=*/false, std::move(stop), std::move(done));
}

void LLMRouting::GenerateTextAsync(const Messages& messages, OptionalConfig config,
                                   std::stop_token stop, GenerationStarted done) const {
  GenerateAsync(GenerationInput(std::in_place_index<1>, messages), config,
                /*config_outlives_start=*/false, std::move(stop), std::move(done));
}

}  // namespace velkara::library

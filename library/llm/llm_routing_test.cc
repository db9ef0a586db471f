/*
 * Tests LLMRouting against scripted fake members and a hand-driven clock. FakeLLM consumes a queue
 * of outcomes, one per call, and records its call count, the config address it was given and
 * whether the chat form was used. FakeClock drives the error cool-down, and a member can advance
 * it during a call to simulate latency. Call() reduces a routed call to a single string, either
 * the first piece or "error:" plus the message, so each test can compare outcomes directly. The
 * tests cover validation order, priority failover, cool-down timing, stop handling, config
 * pass-through, attempt metadata, model properties and concurrent use.
 */
#include "library/llm/llm_routing.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/vector_stream.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::velkara::testing::Drain;
using ::velkara::testing::VectorStream;

// A clock that moves only when told to.
class FakeClock {
 public:
  // Locked because the routing reads the clock while a FakeLLM may be advancing it from inside a
  // call, possibly on another thread.
  absl::Time Now() const {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void Advance(absl::Duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }
  RoutingClock AsClock() {
    // Captures `this`, so the FakeClock must outlive the routing; every test declares the clock
    // before the routing for this reason.
    return [this] { return Now(); };
  }

 private:
  mutable std::mutex mu_;
  // Only differences from this starting point matter: cool-downs and attempt time offsets are
  // measured relative to earlier readings.
  absl::Time now_ = absl::FromUnixSeconds(1000);
};

// A member whose calls fail or succeed as told, and which records what it was given.
class FakeLLM : public LLMInterface {
 public:
  explicit FakeLLM(std::string id, absl::flat_hash_set<DeviceType> devices = {})
      : id_(std::move(id)), devices_(std::move(devices)) {}

  // Outcome of the next calls, in order; once used up, calls succeed with the text "<id>".
  void Fail(absl::Status status) {
    std::lock_guard<std::mutex> lock(mu_);
    outcomes_.push_back(std::move(status));
  }
  // An OK entry lets exactly one call succeed before any later queued failures are used.
  void Succeed() { Fail(absl::OkStatus()); }
  void SetMetadata(nlohmann::json metadata) {
    std::lock_guard<std::mutex> lock(mu_);
    metadata_ = std::move(metadata);
  }
  // How long each call takes on `clock`.
  void TakeTime(FakeClock* clock, absl::Duration duration) {
    // Each call advances `clock` before its outcome is chosen, so a failing call also takes up
    // time.
    clock_ = clock;
    call_duration_ = duration;
  }

  int calls() const { return calls_.load(); }
  // Exposes the address of the config the member received, so tests can check that the routing
  // passed the caller's object rather than a copy.
  const TextGenerationConfig* last_config() const { return last_config_.load(); }
  bool last_call_was_chat() const { return last_call_was_chat_.load(); }

  ModelProperties model_properties() const override { return {devices_, id_}; }

  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const std::string& prompt, OptionalConfig config) const override {
    last_call_was_chat_ = false;
    return Generate(prompt, config);
  }

  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const Messages& messages, OptionalConfig config) const override {
    last_call_was_chat_ = true;
    // The first message's "content" is the input; an empty list gives an empty input.
    return Generate(messages.empty() ? "" : messages[0].at("content"), config);
  }

  // A stop requested before the call ends it with Cancelled, as it ends a remote member's start.
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const std::string& prompt, OptionalConfig config, std::stop_token stop) const override {
    // A call after a stop counts but leaves the outcome queue untouched, so queued outcomes stay
    // for later calls.
    if (!stop.stop_requested()) return GenerateText(prompt, config);
    ++calls_;
    return absl::CancelledError("stopped");
  }

  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const Messages& messages, OptionalConfig config, std::stop_token stop) const override {
    if (!stop.stop_requested()) return GenerateText(messages, config);
    ++calls_;
    return absl::CancelledError("stopped");
  }

 private:
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> Generate(const std::string& input,
                                                                     OptionalConfig config) const {
    ++calls_;
    // The address of the referenced config is kept; nullopt is recorded as nullptr.
    last_config_ = config.has_value() ? &config->get() : nullptr;
    if (clock_ != nullptr) clock_->Advance(call_duration_);
    absl::Status outcome;
    nlohmann::json metadata;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // With an empty queue, `outcome` stays OK and the call succeeds.
      if (!outcomes_.empty()) {
        outcome = outcomes_.front();
        outcomes_.pop_front();
      }
      metadata = metadata_;
    }
    if (!outcome.ok()) return outcome;
    // The single piece is "<id>:<input>", for example "p5:p", and it carries the metadata set most
    // recently.
    return std::make_unique<VectorStream<std::string>>(
        std::vector<absl::StatusOr<std::string>>{id_ + ":" + input}, metadata);
  }

  const std::string id_;
  const absl::flat_hash_set<DeviceType> devices_;
  mutable std::mutex mu_;
  mutable std::deque<absl::Status> outcomes_;
  nlohmann::json metadata_;
  FakeClock* clock_ = nullptr;
  absl::Duration call_duration_;
  mutable std::atomic<int> calls_{0};
  mutable std::atomic<const TextGenerationConfig*> last_config_{nullptr};
  mutable std::atomic<bool> last_call_was_chat_{false};
};

// With min_errors 0 and zero cool-down, a member is always in rotation: the elapsed time since its
// last failure is always at least zero.
LLMEntry Entry(std::shared_ptr<LLMInterface> llm, int priority, int min_errors = 0,
               absl::Duration cooldown = absl::ZeroDuration()) {
  LLMRoutingConfig config;
  config.priority = priority;
  config.min_errors = min_errors;
  config.error_cooldown = cooldown;
  return {config, std::move(llm)};
}

// The text of the stream, or "error:" + message of the call's failure.
std::string Call(const LLMInterface& llm) {
  // Always sends prompt "p" with no config; only the first piece is kept.
  auto stream = llm.GenerateText("p", std::nullopt);
  if (!stream.ok()) return "error:" + std::string(stream.status().message());
  std::vector<std::string> pieces = Drain(**stream);
  return pieces.empty() ? "" : pieces[0];
}

TEST(LLMRoutingTest, CreateValidatesInOrder) {
  auto a = std::make_shared<FakeLLM>("a");
  EXPECT_EQ(LLMRouting::Create({}).status(),
            absl::InvalidArgumentError(
                "LLM routing configuration must contain at least one model configuration."));
  // Entries 0 and 2 also share priority 2, yet the null at index 1 is reported because null checks
  // come first.
  EXPECT_EQ(LLMRouting::Create({Entry(a, 2), Entry(nullptr, 2), Entry(a, 2)}).status(),
            absl::InvalidArgumentError(
                "Invalid LLM configuration at index 1: LLM pointer cannot be null."));
  // Priorities 2, 1, 3, 2: the clash is reported against index 3, the later of the two entries.
  EXPECT_EQ(LLMRouting::Create({Entry(a, 2), Entry(a, 1), Entry(a, 3), Entry(a, 2)}).status(),
            absl::InvalidArgumentError("Duplicate priority value 2 found for LLM entry at index 3. "
                                       "Each LLM must have a unique priority value."));
  EXPECT_TRUE(LLMRouting::Create({Entry(a, 7)}).ok());
}

TEST(LLMRoutingTest, TriesMembersHighestPriorityFirstAndFailsOverOnCallErrors) {
  auto p1 = std::make_shared<FakeLLM>("p1");
  auto p5 = std::make_shared<FakeLLM>("p5");
  auto p3 = std::make_shared<FakeLLM>("p3");
  // Given in the order 1, 5, 3; after sorting, the order tried is p5, p3, p1.
  auto routing = LLMRouting::Create({Entry(p1, 1), Entry(p5, 5), Entry(p3, 3)});
  ASSERT_TRUE(routing.ok());
  EXPECT_EQ(Call(**routing), "p5:p");

  p5->Fail(absl::UnavailableError("down"));
  EXPECT_EQ(Call(**routing), "p3:p");

  p5->Fail(absl::UnavailableError("down"));
  p3->Fail(absl::InternalError("broken"));
  p1->Fail(absl::ResourceExhaustedError("quota"));
  EXPECT_EQ(Call(**routing), "error:No available handlers to generate text in LLM routing.");
  // p5 was tried on all three calls, p3 on the second and third, and p1 only on the third.
  EXPECT_EQ(p5->calls(), 3);
  EXPECT_EQ(p3->calls(), 2);
  EXPECT_EQ(p1->calls(), 1);

  // With the default limits a failed member is tried again on the next call.
  EXPECT_EQ(Call(**routing), "p5:p");
  // The Messages form must reach the member's Messages form, not its prompt form.
  auto stream = (*routing)->GenerateText(LLMInterface::Messages{{{"content", "m"}}}, std::nullopt);
  ASSERT_TRUE(stream.ok());
  EXPECT_TRUE(p5->last_call_was_chat());
}

TEST(LLMRoutingTest, SingleMemberIsTriedOnEveryCall) {
  auto only = std::make_shared<FakeLLM>("only");
  auto routing = LLMRouting::Create({Entry(only, 0)});
  ASSERT_TRUE(routing.ok());
  for (int i = 0; i < 3; ++i) {
    only->Fail(absl::InternalError("x"));
    EXPECT_EQ((*routing)->GenerateText("p", std::nullopt).status(),
              absl::UnavailableError("No available handlers to generate text in LLM routing."));
  }
  // Three calls and three attempts: with the default limits the member is never taken out of
  // rotation.
  EXPECT_EQ(only->calls(), 3);
}

TEST(LLMRoutingTest, CoolDownRunsFromTheMostRecentFailureOnTheInjectedClock) {
  FakeClock clock;
  auto primary = std::make_shared<FakeLLM>("primary");
  auto backup = std::make_shared<FakeLLM>("backup");
  auto routing = LLMRouting::Create(
      {Entry(primary, 2, /*min_errors=*/2, absl::Seconds(10)), Entry(backup, 1)}, clock.AsClock());
  ASSERT_TRUE(routing.ok());

  struct Step {
    absl::Duration advance;  // Before the call.
    bool primary_fails;      // If the primary is tried.
    std::string expected;
  };
  const std::vector<Step> steps = {
      {absl::ZeroDuration(), true, "backup:p"},  // First failure at 0 s: still in rotation.
      {absl::Seconds(1), true, "backup:p"},      // Second failure at 1 s: out until 11 s.
      {absl::Seconds(5), false, "backup:p"},     // 6 s: skipped.
      {absl::Seconds(5) - absl::Nanoseconds(1), false, "backup:p"},  // Just before 11 s.
      {absl::Nanoseconds(1), true, "backup:p"},  // Exactly 11 s: back, count 0, fails (1).
      {absl::Seconds(20), false, "primary:p"},   // One failure only: still in rotation.
      {absl::ZeroDuration(), true, "backup:p"},  // Second failure since the reset: out.
      {absl::Seconds(9), false, "backup:p"},
  };
  int expected_primary_calls = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    clock.Advance(step.advance);
    // Only a call that reaches the primary increases its call count, whether that call fails or
    // answers. A skipped primary leaves the count unchanged, which the check below verifies. For
    // example, the counts after the steps are 1, 2, 2, 2, 3, 4, 5, 5.
    if (step.primary_fails) {
      primary->Fail(absl::UnavailableError("down"));
      ++expected_primary_calls;
    } else if (step.expected == "primary:p") {
      ++expected_primary_calls;
    }
    EXPECT_EQ(Call(**routing), step.expected);
    EXPECT_EQ(primary->calls(), expected_primary_calls);
  }
}

TEST(LLMRoutingTest, FailuresAccumulateAcrossSuccesses) {
  FakeClock clock;
  auto primary = std::make_shared<FakeLLM>("primary");
  auto backup = std::make_shared<FakeLLM>("backup");
  auto routing = LLMRouting::Create({Entry(primary, 2, 2, absl::Minutes(1)), Entry(backup, 1)},
                                    clock.AsClock());
  ASSERT_TRUE(routing.ok());
  // The primary is charged one failure, and the success that follows does not reset the count.
  primary->Fail(absl::UnavailableError("down"));
  EXPECT_EQ(Call(**routing), "backup:p");
  EXPECT_EQ(Call(**routing), "primary:p");
  primary->Fail(absl::UnavailableError("down"));
  // Second failure: the count reaches 2, so the primary is out for a minute and the fourth call
  // skips it, giving 3 calls in total.
  EXPECT_EQ(Call(**routing), "backup:p");
  EXPECT_EQ(Call(**routing), "backup:p");
  EXPECT_EQ(primary->calls(), 3);
}

TEST(LLMRoutingTest, AMemberThatNeverFailedIsInRotationWhateverItsCoolDown) {
  // A negative minimum puts the count at the limit from the start.
  FakeClock clock;
  auto member = std::make_shared<FakeLLM>("m");
  // A count of 0 is not below -1, but the time since the infinitely past "last failure" is
  // infinite, which exceeds 1000 hours, so the member is in rotation.
  auto routing = LLMRouting::Create({Entry(member, 0, -1, absl::Hours(1000))}, clock.AsClock());
  ASSERT_TRUE(routing.ok());
  EXPECT_EQ(Call(**routing), "m:p");
}

TEST(LLMRoutingTest, StreamErrorsAreNotCharged) {
  auto primary = std::make_shared<FakeLLM>("primary");
  // With min_errors 1, a single charge would lock the member out for an hour, so a later
  // successful call proves the end of the stream was not charged.
  auto routing = LLMRouting::Create({Entry(primary, 1, 1, absl::Hours(1))});
  ASSERT_TRUE(routing.ok());
  auto stream = (*routing)->GenerateText("p", std::nullopt);
  ASSERT_TRUE(stream.ok());
  EXPECT_THAT(Drain(**stream), ElementsAre("primary:p"));
  EXPECT_EQ((*stream)->Read().status(), absl::OutOfRangeError("End of stream."));
  EXPECT_EQ(Call(**routing), "primary:p");
}

TEST(LLMRoutingTest, AStoppedCallEndsAtOnceAndIsNotCharged) {
  auto primary = std::make_shared<FakeLLM>("primary");
  auto backup = std::make_shared<FakeLLM>("backup");
  auto routing =
      LLMRouting::Create({Entry(primary, 2, /*min_errors=*/1, absl::Hours(1)), Entry(backup, 1)});
  ASSERT_TRUE(routing.ok());
  std::stop_source stop;
  stop.request_stop();
  // The primary ends the call with Cancelled because of the stop; the backup is never tried.
  EXPECT_EQ((*routing)->GenerateText("p", std::nullopt, stop.get_token()).status(),
            absl::CancelledError("stopped"));
  EXPECT_EQ(
      (*routing)
          ->GenerateText(LLMInterface::Messages{{{"content", "p"}}}, std::nullopt, stop.get_token())
          .status(),
      absl::CancelledError("stopped"));
  EXPECT_EQ(primary->calls(), 2);
  EXPECT_EQ(backup->calls(), 0);
  // A charge would have locked the primary out for an hour (min_errors 1), so reaching it here
  // proves neither stopped call was charged.
  EXPECT_EQ(Call(**routing), "primary:p");  // Still in rotation.
}

TEST(LLMRoutingTest, PassesTheConfigOptionalUnchanged) {
  auto member = std::make_shared<FakeLLM>("m");
  auto routing = LLMRouting::Create({Entry(member, 0)});
  ASSERT_TRUE(routing.ok());
  TextGenerationConfig config;
  ASSERT_TRUE((*routing)->GenerateText("p", std::cref(config)).ok());
  // Equal addresses show that the member received a reference to the caller's own config.
  EXPECT_EQ(member->last_config(), &config);
  ASSERT_TRUE((*routing)->GenerateText("p", std::nullopt).ok());
  EXPECT_EQ(member->last_config(), nullptr);
}

TEST(LLMRoutingTest, MetadataListsTheAttemptsAndShiftsTheLatencies) {
  FakeClock clock;
  auto first = std::make_shared<FakeLLM>("first");
  auto second = std::make_shared<FakeLLM>("second");
  first->TakeTime(&clock, absl::Milliseconds(250));
  second->TakeTime(&clock, absl::Milliseconds(30));
  // The first member takes 250 ms and then fails, so the second starts at offset 250 ms.
  first->Fail(absl::UnavailableError("first is down"));
  second->SetMetadata({{"metrics",
                        {{"num_prompt_tokens", 3},
                         {"num_generated_tokens", 5},
                         {"first_token_latency_ms", 40},
                         {"e2e_generation_latency_ms", 100}}}});
  auto routing = LLMRouting::Create({Entry(first, 2), Entry(second, 1)}, clock.AsClock());
  ASSERT_TRUE(routing.ok());
  auto stream = (*routing)->GenerateText("p", std::nullopt);
  ASSERT_TRUE(stream.ok());
  Drain(**stream);
  // Each attempt keeps its member's own latencies. The top-level latencies are shifted by the
  // offset at which the answering member started: 40 + 250 = 290 and 100 + 250 = 350. Token counts
  // are unchanged, and the answering member's own 30 ms does not appear anywhere.
  EXPECT_EQ((*stream)->GetMetadata(), nlohmann::json::parse(R"({
    "attempts": [
      {"model_id": "first", "status": "UNAVAILABLE: first is down", "time_offset": 0},
      {"model_id": "second", "status": "OK", "first_token_latency_ms": 40,
       "e2e_generation_latency_ms": 100, "time_offset": 250}
    ],
    "metrics": {"num_prompt_tokens": 3, "num_generated_tokens": 5,
                "first_token_latency_ms": 290, "e2e_generation_latency_ms": 350}
  })"));
}

TEST(LLMRoutingTest, MetadataOfStreamsWithoutMetrics) {
  FakeClock clock;
  auto member = std::make_shared<FakeLLM>("m");
  auto routing = LLMRouting::Create({Entry(member, 0)}, clock.AsClock());
  ASSERT_TRUE(routing.ok());
  auto stream = (*routing)->GenerateText("p", std::nullopt);
  ASSERT_TRUE(stream.ok());
  // When the member returns no metrics, the metadata holds only the attempt list, and no latency
  // keys are added.
  EXPECT_EQ((*stream)->GetMetadata(),
            nlohmann::json::parse(
                R"({"attempts": [{"model_id": "m", "status": "OK", "time_offset": 0}]})"));

  // Odd metrics: only integer latencies are shifted; the rest passes through unchanged.
  member->SetMetadata(
      {{"metrics", {{"e2e_generation_latency_ms", "n/a"}, {"other", 1}}}, {"extra", true}});
  stream = (*routing)->GenerateText("p", std::nullopt);
  ASSERT_TRUE(stream.ok());
  nlohmann::json metadata = (*stream)->GetMetadata();
  EXPECT_EQ(metadata["metrics"], nlohmann::json::parse(R"({"e2e_generation_latency_ms": "n/a",
                                                           "other": 1})"));
  EXPECT_EQ(metadata["extra"], true);
  // The non-integer latency is copied into the attempt entry unchanged, and the absent first-token
  // latency is not invented.
  EXPECT_EQ(metadata["attempts"][0]["e2e_generation_latency_ms"], "n/a");
  EXPECT_FALSE(metadata["attempts"][0].contains("first_token_latency_ms"));
}

TEST(LLMRoutingTest, ModelPropertiesFollowTheFirstMemberInRotation) {
  FakeClock clock;
  auto gpu = std::make_shared<FakeLLM>("gpu", absl::flat_hash_set<DeviceType>{DeviceType::kCUDA});
  auto cpu = std::make_shared<FakeLLM>("cpu", absl::flat_hash_set<DeviceType>{DeviceType::kCPU});
  // Listed cpu first, but gpu has the higher priority, so gpu leads the rotation.
  auto routing = LLMRouting::Create(
      {Entry(cpu, 1, 1, absl::Minutes(1)), Entry(gpu, 2, 1, absl::Minutes(1))}, clock.AsClock());
  ASSERT_TRUE(routing.ok());
  ModelProperties properties = (*routing)->model_properties();
  EXPECT_EQ(properties.model_id, "velkara-llm-routing");
  EXPECT_THAT(properties.supported_devices, ElementsAre(DeviceType::kCUDA));

  gpu->Fail(absl::InternalError("x"));
  // With min_errors 1, gpu's failure takes it out for a minute; the clock does not move, so
  // properties now follow cpu.
  EXPECT_EQ(Call(**routing), "cpu:p");
  EXPECT_THAT((*routing)->model_properties().supported_devices, ElementsAre(DeviceType::kCPU));

  cpu->Fail(absl::InternalError("x"));
  EXPECT_EQ(Call(**routing), "error:No available handlers to generate text in LLM routing.");
  properties = (*routing)->model_properties();
  EXPECT_EQ(properties.model_id, "velkara-llm-routing");
  // With both members out, the properties fall back to the first member by priority, gpu, rather
  // than to the first entry given.
  EXPECT_THAT(properties.supported_devices, ElementsAre(DeviceType::kCUDA));
}

TEST(LLMRoutingTest, RoutingOverNoMemberHasNothingToOffer) {
  // The constructor skips Create's checks, so an empty member list can be built here directly.
  LLMRouting routing({});
  EXPECT_EQ(routing.model_properties().model_id, "velkara-llm-routing");
  EXPECT_TRUE(routing.model_properties().supported_devices.empty());
  EXPECT_EQ(routing.GenerateText("p", std::nullopt).status().code(),
            absl::StatusCode::kUnavailable);
}

TEST(LLMRoutingTest, ConcurrentCallsShareTheFailureCounts) {
  auto flaky = std::make_shared<FakeLLM>("flaky");
  auto steady = std::make_shared<FakeLLM>("steady");
  for (int i = 0; i < 200; ++i) flaky->Fail(absl::UnavailableError("x"));
  // 200 failures stay far below the limit of 1000, so flaky remains first in rotation for all 400
  // calls (8 threads of 50).
  auto routing = LLMRouting::Create({Entry(flaky, 2, 1000, absl::Hours(1)), Entry(steady, 1)});
  ASSERT_TRUE(routing.ok());
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (Call(**routing) == "steady:p") ++answered;
        (void)(*routing)->model_properties();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each of the 400 calls tries flaky first: 200 consume a queued failure and fall over to steady,
  // and the other 200 succeed on flaky.
  EXPECT_EQ(flaky->calls(), 400);
  EXPECT_EQ(answered.load(), 200);
}

}  // namespace
}  // namespace velkara::library

#ifndef VELKARA_LIBRARY_INTERNAL_ORVAK_STATE_MACHINE_FOR_TESTING_H_
#define VELKARA_LIBRARY_INTERNAL_ORVAK_STATE_MACHINE_FOR_TESTING_H_

// The state machine as the goal node builds it, and a shared model from the factory, for tests.

#include <memory>
#include <utility>

#include "gtest/gtest.h"
#include "library/internal/orvak/state_machine.h"
#include "library/llm/llm_factory.h"

namespace velkara::testing {

// A machine with the default configuration and the state-update predictor.
inline std::unique_ptr<library::StateMachine> MakeDefaultStateMachine() {
  absl::StatusOr<library::DefaultConfigProvider> provider =
      library::DefaultConfigProvider::Create();
  EXPECT_TRUE(provider.ok()) << provider.status();
  absl::StatusOr<std::unique_ptr<library::StateUpdatePredictor>> predictor =
      library::StateUpdatePredictor::Create(*std::move(provider));
  absl::StatusOr<std::unique_ptr<library::StateMachine>> machine =
      library::StateMachine::Create(*std::move(predictor));
  EXPECT_TRUE(machine.ok());
  return *std::move(machine);
}

// The factory's model for `config`, or null (with a test failure).
inline std::shared_ptr<const LLMInterface> MakeSharedLLM(const LLMCreationConfig& config) {
  LLMFactory factory;
  absl::StatusOr<std::unique_ptr<LLMInterface>> llm = factory.CreateLLM(config);
  EXPECT_TRUE(llm.ok()) << llm.status();
  if (!llm.ok()) return nullptr;
  return *std::move(llm);
}

}  // namespace velkara::testing

#endif  // VELKARA_LIBRARY_INTERNAL_ORVAK_STATE_MACHINE_FOR_TESTING_H_

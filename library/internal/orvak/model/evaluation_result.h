#ifndef VELKARA_LIBRARY_INTERNAL_ORVAK_MODEL_EVALUATION_RESULT_H_
#define VELKARA_LIBRARY_INTERNAL_ORVAK_MODEL_EVALUATION_RESULT_H_

// Whether a goal takes part in a turn's completion or activation evaluation, and why not.

#include <string>

#include "absl/container/flat_hash_set.h"

namespace velkara::library {

// Names of goals, such as the completed goals of a turn.
using GoalNameSet = absl::flat_hash_set<std::string>;

struct EvaluationResult {
  bool should_evaluate = false;
  // Why the goal is not evaluated; empty whenever `should_evaluate` is true.
  std::string reason;
  // True only when the condition's logical expression could not be evaluated; the caller records
  // `reason` as a warning too.
  bool is_warning = false;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_INTERNAL_ORVAK_MODEL_EVALUATION_RESULT_H_

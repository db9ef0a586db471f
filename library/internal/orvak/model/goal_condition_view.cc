#include "library/internal/orvak/model/goal_condition_view.h"

#include <cstdint>
#include <memory>
#include <string>

#include "absl/strings/str_replace.h"
#include "fmt/format.h"
#include "library/common/logging.h"
#include "library/common/text/prompts/compiler_cache.h"
#include "library/common/text/prompts/jinja_compiler.h"

namespace velkara::library {
namespace {

using ::ai::velkara::orvak::InteractionEvent;

// Room for every expression of a large goal set; an expression's template is compiled once while it
// stays among the most recently used. Failures are not cached, so each failing evaluation reports
// again.
constexpr uint64_t kExpressionCacheCapacity = 4096;

CompilerCache& ExpressionCache() {
  static CompilerCache* const cache = new CompilerCache(kExpressionCacheCapacity);
  return *cache;
}

}  // namespace

bool GoalConditionView::IsEmpty() const { return condition_->ByteSizeLong() == 0; }

bool GoalConditionView::IsAutoActivatable() const {
  if (IsEmpty()) return true;
  return condition_->trigger().empty() && condition_->detect().empty() &&
         condition_->intent().empty();
}

bool GoalConditionView::IsLlmCompatible() const { return !condition_->detect().empty(); }

bool GoalConditionView::MatchesTrigger(
    const ai::velkara::orvak::InteractionEvent_Trigger& trigger) const {
  return condition_->trigger() == trigger.trigger_name();
}

std::optional<std::string> GoalConditionView::MatchIntent(
    const ai::velkara::orvak::InteractionEvent_Query& query) const {
  for (const std::string& name : condition_->intent()) {
    for (const auto& matched : query.intents()) {
      if (matched.intent_name() == name) return name;
    }
  }
  return std::nullopt;
}

bool GoalConditionView::SatisfiesDependencyCriteria(const GoalNameSet& completed) const {
  for (const std::string& required : condition_->required_goals()) {
    if (!required.empty() && !completed.contains(required)) return false;
  }
  return true;
}

bool GoalConditionView::MatchesConditionCriteria(const InteractionEvent& event,
                                                 const GoalNameSet& completed) const {
  if (!SatisfiesDependencyCriteria(completed)) return false;
  if (event.has_trigger() && MatchesTrigger(event.trigger())) return true;
  if (event.has_query() && MatchIntent(event.query()).has_value()) return true;
  return condition_->intent().empty() && condition_->trigger().empty() &&
         condition_->detect().empty();
}

absl::StatusOr<bool> GoalConditionView::LogicalExpressionSatisfied(
    const BeliefState& belief) const {
  if (condition_->logical_expression().empty()) return true;
  // A plain textual rewrite: quoted text is rewritten too, and "a&&b" becomes the one name "aandb".
  const std::string expression = absl::StrReplaceAll(
      absl::StrReplaceAll(condition_->logical_expression(), {{"&&", "and"}}), {{"||", "or"}});
  const std::string template_text = fmt::format(kJinjaConditionalTemplate, expression);
  absl::StatusOr<std::shared_ptr<JinjaCompiler>> compiler =
      ExpressionCache().GetOrCreate(template_text);
  if (!compiler.ok()) return compiler.status();
  absl::StatusOr<std::string> rendered =
      (*compiler)->Build(nlohmann::ordered_json(belief.GetVariables()));
  if (!rendered.ok()) return rendered.status();
  if (*rendered == "true") return true;
  if (*rendered != "false") LOG(WARNING) << "Failed to evaluate logical expression: " << expression;
  return false;
}

}  // namespace velkara::library

/*
 * Answers questions about one goal condition proto by reading its fields directly.
 * `MatchesConditionCriteria` combines the dependency, trigger and intent checks.
 * `LogicalExpressionSatisfied` is separate and is the only one that can fail: it wraps the
 * expression in a Jinja `if` template, compiles it through a process-wide cache and renders it
 * against the belief state's template variables.
 */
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

// Room for every expression of a large goal set. The cache is keyed by the rewritten expression;
// an expression's template is compiled once while it stays among the most recently used. Failures
// are not cached, so each failing evaluation reports again.
constexpr uint64_t kExpressionCacheCapacity = 4096;

// Built on first call and never deleted, so it lives for the whole process; C++ makes
// initialization of a function-local static thread-safe. The factory formats each expression into
// `kJinjaConditionalTemplate` before compiling it.
CompilerCache& ExpressionCache() {
  static CompilerCache* const cache =
      new CompilerCache(kExpressionCacheCapacity, [](const std::string& expression) {
        return JinjaCompiler::Create(fmt::format(kJinjaConditionalTemplate, expression));
      });
  return *cache;
}

}  // namespace

// `ByteSizeLong` is 0 only when no field is set, so a list holding one empty string, as in
// "intent: ''", makes the condition non-empty.
bool GoalConditionView::IsEmpty() const { return condition_->ByteSizeLong() == 0; }

bool GoalConditionView::IsAutoActivatable() const {
  if (IsEmpty()) return true;
  return condition_->trigger().empty() && condition_->detect().empty() &&
         condition_->intent().empty();
}

// Only detect text counts; a trigger or intents alone do not make the condition LLM compatible.
bool GoalConditionView::IsLlmCompatible() const { return !condition_->detect().empty(); }

bool GoalConditionView::MatchesTrigger(
    const ai::velkara::orvak::InteractionEvent_Trigger& trigger) const {
  // An event trigger with an empty name equals the unset trigger of a condition that has none, so
  // "trigger {}" matches such conditions.
  return condition_->trigger() == trigger.trigger_name();
}

std::optional<std::string> GoalConditionView::MatchIntent(
    const ai::velkara::orvak::InteractionEvent_Query& query) const {
  // The outer loop runs over the condition's intents, which decides the winner. For condition "B",
  // "G" and query intents "G", "B" the result is "B".
  for (const std::string& name : condition_->intent()) {
    for (const auto& matched : query.intents()) {
      if (matched.intent_name() == name) return name;
    }
  }
  return std::nullopt;
}

bool GoalConditionView::SatisfiesDependencyCriteria(const GoalNameSet& completed) const {
  for (const std::string& required : condition_->required_goals()) {
    // Empty names are skipped, so "required_goals: ''" never blocks.
    if (!required.empty() && !completed.contains(required)) return false;
  }
  return true;
}

bool GoalConditionView::MatchesConditionCriteria(const InteractionEvent& event,
                                                 const GoalNameSet& completed) const {
  // Dependencies are checked first, so a missing required goal refuses even an event whose trigger
  // matches.
  if (!SatisfiesDependencyCriteria(completed)) return false;
  if (event.has_trigger() && MatchesTrigger(event.trigger())) return true;
  if (event.has_query() && MatchIntent(event.query()).has_value()) return true;
  // Fallback for events that matched neither trigger nor intent. Only a condition without a
  // trigger, intent or detect passes here, e.g. one holding only required goals or a logical
  // expression.
  return condition_->intent().empty() && condition_->trigger().empty() &&
         condition_->detect().empty();
}

absl::StatusOr<bool> GoalConditionView::LogicalExpressionSatisfied(
    const BeliefState& belief) const {
  // An empty expression is true without compiling or rendering anything.
  if (condition_->logical_expression().empty()) return true;
  // A plain textual rewrite: quoted text is rewritten too, and "a&&b" becomes the one name "aandb".
  const std::string& original = condition_->logical_expression();
  // The rewrite runs only when an operator is present, so most expressions skip the copy. The
  // cache key is the rewritten text, so "a && b" and "a and b" share one compiled template.
  const bool rewrite =
      original.find("&&") != std::string::npos || original.find("||") != std::string::npos;
  std::string rewritten;
  if (rewrite) {
    rewritten = absl::StrReplaceAll(absl::StrReplaceAll(original, {{"&&", "and"}}), {{"||", "or"}});
  }
  const std::string& expression = rewrite ? rewritten : original;
  absl::StatusOr<std::shared_ptr<JinjaCompiler>> compiler =
      ExpressionCache().GetOrCreate(expression);
  if (!compiler.ok()) return compiler.status();
  // Compile and render errors are returned as they come, and `GoalView` turns them into warnings.
  absl::StatusOr<std::string> rendered = (*compiler)->Build(belief.GetTemplateVariables());
  if (!rendered.ok()) return rendered.status();
  // Exact comparison; the template's trim markers strip surrounding whitespace. Any other text,
  // e.g. from an expression that closes the `if` early and adds text, is logged and counts as
  // false.
  if (*rendered == "true") return true;
  if (*rendered != "false") LOG(WARNING) << "Failed to evaluate logical expression: " << expression;
  return false;
}

}  // namespace velkara::library

/*
 * Keeps a thread-local pointer to the innermost `RenderScope`'s state. The counting functions
 * charge through that pointer and do nothing while it is null. Each scope saves the previous
 * pointer and restores it on destruction, so scopes on one thread nest in strict order.
 */
#include "library/common/text/prompts/internal/render_limits.h"

#include <stdexcept>

#include "absl/strings/str_cat.h"

namespace velkara::library::template_internal {
namespace {

thread_local RenderScope::State* t_render_state = nullptr;

}  // namespace

RenderScope::State* CurrentRenderState() { return t_render_state; }

uintptr_t StackPointer() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

void CountRenderStep() {
  RenderScope::State* state = t_render_state;
  if (state != nullptr && ++state->steps > kMaxRenderSteps) {
    throw std::runtime_error(
        absl::StrCat("Template rendering exceeded ", kMaxRenderSteps, " steps."));
  }
}

void ChargeRenderBytes(uint64_t bytes) {
  RenderScope::State* state = t_render_state;
  if (state == nullptr) return;
  state->bytes += bytes;
  if (state->bytes > kMaxRenderBytes) {
    throw std::runtime_error(
        absl::StrCat("Template rendering built more than ", kMaxRenderBytes, " bytes of values."));
  }
}

RenderScope::RenderScope() : previous_(t_render_state) {
  // The base is recorded at construction, so later `StackPointer()` readings measure stack use
  // relative to this render.
  state_.stack_base = StackPointer();
  t_render_state = &state_;
}

RenderScope::~RenderScope() { t_render_state = previous_; }

}  // namespace velkara::library::template_internal

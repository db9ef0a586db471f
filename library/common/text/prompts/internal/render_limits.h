#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_RENDER_LIMITS_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_RENDER_LIMITS_H_

// The counters behind the render limits: rendering steps, bytes of values built, nesting depth and
// stack, kept per thread for the render in progress. Every part of the template engine that renders
// charges them; this file depends on nothing else of the engine.
//
// Thread-safety: the counters are thread-local; a `RenderScope` belongs to the thread that made it.

#include <cstddef>
#include <cstdint>

namespace velkara::library::template_internal {

inline constexpr int64_t kMaxRenderSteps = 2000000;      // template nodes rendered by one render
inline constexpr uint64_t kMaxRenderBytes = 256 << 20;   // bytes of strings one render builds
inline constexpr int kMaxRenderDepth = 400;              // nested template nodes (macro recursion)
inline constexpr size_t kMaxRenderStackBytes = 1 << 20;  // stack one render may use

// Counts one rendering step (a template node or a loop iteration) against the current render's
// limit; throws once the limit is passed. Does nothing outside a `RenderScope`.
void CountRenderStep();

// Counts `bytes` of values built against the current render's limit on the bytes it may build
// in all (so that many copies of one large value cannot add up unbounded); throws once the limit
// is passed. Does nothing outside a `RenderScope`.
void ChargeRenderBytes(uint64_t bytes);

// The limits of one render on the current thread, from construction to destruction.
class RenderScope {
 public:
  RenderScope();
  ~RenderScope();
  RenderScope(const RenderScope&) = delete;
  RenderScope& operator=(const RenderScope&) = delete;

  // What one render has used so far.
  struct State {
    int depth = 0;
    int64_t steps = 0;
    uint64_t bytes = 0;
    uintptr_t stack_base = 0;
  };

 private:
  State state_;
  State* previous_;
};

// The state of the innermost render scope on this thread, or null outside any.
RenderScope::State* CurrentRenderState();

// The current stack position, to measure the stack a render uses.
uintptr_t StackPointer();

}  // namespace velkara::library::template_internal

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_RENDER_LIMITS_H_

#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_DIRECT_RENDERER_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_DIRECT_RENDERER_H_

// Renders a parsed template straight over its JSON variables, without building the engine's values
// or contexts. It covers the common shape of prompt templates: text, output, `if`/`elif`/`else`,
// `for` over lists, mappings and `range(...)` with the `loop` counters, `set`, attribute and
// index access, truth tests, `and`/`or`/`not`, comparisons, `is` tests, integer `+ - *` and the
// `length` filter. Its results are the engine's (as instrumented by `Instrument`) byte for byte.
//
// A template using anything else is not covered at all (`Create` returns null). A render that meets
// anything unusual (a value kind it does not handle, any fault, any render limit) gives up, and the
// caller renders with the engine, which produces the result or the error. Rendering has no side
// effects, so giving up part-way loses nothing.
//
// Example:
//   std::unique_ptr<DirectRenderer> direct = DirectRenderer::Create(*root);  // before Instrument
//   std::string out;
//   if (direct == nullptr || !direct->Render(&variables, out)) { /* render with the engine */ }
//
// Thread-safety: immutable after `Create`; `Render` may run on any number of threads at once.

#include <memory>
#include <string>

#include "nlohmann/json.hpp"

namespace minja {
class TemplateNode;
}  // namespace minja

namespace velkara::library::template_internal {

class DirectRenderer {
 public:
  // Compiles the engine's freshly parsed tree (before `Instrument` rewrites it); the tree is only
  // read. Null if the template uses anything not covered, or nests too deeply.
  static std::unique_ptr<DirectRenderer> Create(const minja::TemplateNode& root);

  DirectRenderer(const DirectRenderer&) = delete;
  DirectRenderer& operator=(const DirectRenderer&) = delete;
  ~DirectRenderer();

  // Appends the render with the members of `variables` (a JSON object already checked by the
  // caller, or null for none) to `out`. False if the engine must render instead; `out` then holds
  // an unspecified prefix.
  bool Render(const nlohmann::ordered_json* variables, std::string& out) const;

  // The compiled template (direct_program.h).
  struct Program;

 private:
  explicit DirectRenderer(std::unique_ptr<Program> program);

  const std::unique_ptr<Program> program_;
};

}  // namespace velkara::library::template_internal

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_DIRECT_RENDERER_H_

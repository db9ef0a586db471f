#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_JINJA_COMPILER_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_JINJA_COMPILER_H_

// Compiles a Jinja template once and renders it many times with JSON variables, with Python
// Jinja2's default settings (no `trim_blocks`, no `lstrip_blocks`, no loader for included or
// extended templates).
//
// Rendering is bounded: ranges, string and list sizes, output size, nesting depth and the number of
// rendering steps are limited, and arithmetic faults (division by zero, integer overflow) fail the
// render. Every failure of a render is an `Internal` status carrying the engine's error text.
//
// Example:
//   absl::StatusOr<std::unique_ptr<JinjaCompiler>> compiler =
//       JinjaCompiler::Create("Hello {{ name }}!");
//   if (!compiler.ok()) return compiler.status();
//   absl::StatusOr<std::string> text = (*compiler)->Build({{"name", "world"}});  // "Hello world!"
//
// Thread-safety: a compiler is immutable after `Create`; `Build` may run on any number of threads
// at once.

#include <cstddef>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "library/common/text/prompts/prompt_builder_interface.h"
#include "nlohmann/json.hpp"

namespace velkara::library::template_internal {
class TemplateNode;
}  // namespace velkara::library::template_internal

namespace velkara::library {

class JinjaCompiler : public PromptBuilderInterface {
 public:
  // Parses `template_text`. An empty text is `InvalidArgument` "Prompt template is empty!"; a text
  // that does not parse is `Internal` with the engine's error (also logged as a warning).
  static absl::StatusOr<std::unique_ptr<JinjaCompiler>> Create(const std::string& template_text);

  JinjaCompiler(const JinjaCompiler&) = delete;
  JinjaCompiler& operator=(const JinjaCompiler&) = delete;
  ~JinjaCompiler() override;

  // Renders the template with the members of `variables` as template variables. A null value, an
  // empty object or an empty array means no variables; any other value that is not an object is
  // `InvalidArgument`. A member holding binary data or a discarded value, at any depth, is
  // `InvalidArgument` "Unsupported variable type: " with "binary" or "discarded", and nothing is
  // rendered. A failing render is `Internal` with the engine's error (also logged as a warning).
  absl::StatusOr<std::string> Build(const nlohmann::ordered_json& variables) override;

 private:
  JinjaCompiler(std::shared_ptr<const template_internal::TemplateNode> root, size_t output_reserve);

  // Never changed after construction; rendering only reads it.
  const std::shared_ptr<const template_internal::TemplateNode> root_;
  // Bytes reserved for a render's output up front.
  const size_t output_reserve_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_JINJA_COMPILER_H_

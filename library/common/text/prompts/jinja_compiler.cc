/*
 * Turns template text into a reusable renderer. `Create` rejects empty text, then parses and
 * instruments the tree. Any exception the engine throws becomes an `Internal` status plus a
 * warning log. It stores the tree with an output size hint. `Build` accepts an object, or null or
 * an empty array as no variables, and checks every member's depth and kind. It then renders from
 * the stored tree, again turning engine exceptions into logged `Internal` statuses. The tree and
 * the hint are set once in the constructor and only read afterwards.
 */
#include "library/common/text/prompts/jinja_compiler.h"

#include <exception>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "library/common/text/prompts/internal/template_guard.h"
#include "library/common/text/prompts/internal/template_parser.h"
#include "library/common/text/prompts/internal/template_values.h"

namespace velkara::library {
namespace {

using nlohmann::ordered_json;

// Refuses what template values cannot hold: nesting deeper than the limit, binary data and
// discarded values. The first fault in document order is reported.
absl::Status CheckJsonValue(const ordered_json& value, int depth) {
  // `Build` passes 1 for each top-level member, and each enclosing array or object adds one. For
  // `{"v": [[1]]}`, `v` is checked at depth 1, the inner array at 2 and the `1` at 3. The depth is
  // tested before the type, so an over-deep scalar also fails.
  if (depth > template_internal::kMaxVariableDepth) {
    return absl::InvalidArgumentError(absl::StrCat("Template variables are nested more than ",
                                                   template_internal::kMaxVariableDepth,
                                                   " levels deep."));
  }
  switch (value.type()) {
    case ordered_json::value_t::array:
    case ordered_json::value_t::object:
      // Iterating an object yields its values, not its keys, so only values are checked.
      for (const auto& element : value) {
        // Returning on the first bad element reports the earliest fault in iteration order and
        // leaves the rest unvisited.
        if (absl::Status status = CheckJsonValue(element, depth + 1); !status.ok()) return status;
      }
      return absl::OkStatus();
    case ordered_json::value_t::binary:
      return absl::InvalidArgumentError("Unsupported variable type: binary");
    case ordered_json::value_t::discarded:
      return absl::InvalidArgumentError("Unsupported variable type: discarded");
    // Null, booleans, numbers and strings always pass.
    default:
      return absl::OkStatus();
  }
}

}  // namespace

absl::StatusOr<std::unique_ptr<JinjaCompiler>> JinjaCompiler::Create(
    const std::string& template_text) {
  // Tested before parsing, so an empty text gets `InvalidArgument` instead of going to the parser.
  if (template_text.empty()) return absl::InvalidArgumentError("Prompt template is empty!");
  std::shared_ptr<template_internal::TemplateNode> root;
  try {
    root = template_internal::ParseTemplate(template_text);
    // A throw from either parsing or instrumenting is caught below, and no compiler is made.
    template_internal::Instrument(root);
  } catch (const std::exception& e) {
    LOG(WARNING) << "Failed to load template: " << e.what();
    // The engine's message is passed on unchanged; tests match its start, such as "Unterminated
    // if".
    return absl::InternalError(e.what());
  }
  // Rendered prompts are mostly the template's own text.
  const size_t output_reserve = template_text.size() + template_text.size() / 2;
  // The reserve is 1.5 times the text, so a 1000-byte template reserves 1500 bytes. `new` is used
  // because the constructor is private.
  return std::unique_ptr<JinjaCompiler>(new JinjaCompiler(std::move(root), output_reserve));
}

// The tree is stored as pointer-to-const, so nothing after construction can modify it through
// `root_`.
JinjaCompiler::JinjaCompiler(std::shared_ptr<const template_internal::TemplateNode> root,
                             size_t output_reserve)
    : root_(std::move(root)), output_reserve_(output_reserve) {}

JinjaCompiler::~JinjaCompiler() = default;

absl::StatusOr<std::string> JinjaCompiler::Build(const nlohmann::ordered_json& variables) {
  // Stays null for null or empty-array input, which the renderer takes as no variables.
  const ordered_json* members = nullptr;
  // Every member is checked before any rendering, so a bad member yields no output at all.
  if (variables.is_object()) {
    for (const auto& value : variables) {
      if (absl::Status status = CheckJsonValue(value, 1); !status.ok()) return status;
    }
    members = &variables;
  } else if (!variables.is_null() && !(variables.is_array() && variables.empty())) {
    // Reached for a non-empty array, a string, a number or a boolean; an empty object goes through
    // the object branch.
    return absl::InvalidArgumentError("Template variables must be a JSON object.");
  }
  try {
    // Only reads `root_` and `output_reserve_`, which is what lets many threads call `Build` at
    // once.
    return template_internal::RenderInstrumented(*root_, members, output_reserve_);
  } catch (const std::exception& e) {
    LOG(WARNING) << "Failed to render template: " << e.what();
    // The compiler holds no per-render state, so later calls still work after this failure.
    return absl::InternalError(e.what());
  }
}

}  // namespace velkara::library

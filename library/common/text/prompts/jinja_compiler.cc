#include "library/common/text/prompts/jinja_compiler.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "library/common/text/prompts/internal/template_guard.h"
#include "library/common/text/prompts/internal/template_values.h"
#include "minja.hpp"

namespace velkara::library {
namespace {

using nlohmann::ordered_json;

// Brackets and blocks a template may nest. The engine parses recursively, so deeper nesting could
// overflow the stack while parsing.
constexpr int kMaxTemplateNesting = 128;

// Refuses what the engine's values cannot hold: nesting deeper than the limit, binary data and
// discarded values. The first fault in document order is reported.
absl::Status CheckJsonValue(const ordered_json& value, int depth) {
  if (depth > template_internal::kMaxVariableDepth) {
    return absl::InvalidArgumentError(absl::StrCat("Template variables are nested more than ",
                                                   template_internal::kMaxVariableDepth,
                                                   " levels deep."));
  }
  switch (value.type()) {
    case ordered_json::value_t::array:
    case ordered_json::value_t::object:
      for (const auto& element : value) {
        if (absl::Status status = CheckJsonValue(element, depth + 1); !status.ok()) return status;
      }
      return absl::OkStatus();
    case ordered_json::value_t::binary:
      return absl::InvalidArgumentError("Unsupported variable type: binary");
    case ordered_json::value_t::discarded:
      return absl::InvalidArgumentError("Unsupported variable type: discarded");
    default:
      return absl::OkStatus();
  }
}

// Operators one expression tag may hold. The engine parses and evaluates chains of operators and
// member accesses recursively, one level per operator.
constexpr int kMaxTagOperators = 500;

bool IsIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The statement keyword at `text[i]` (after `{%` and its whitespace control), or empty.
std::string_view KeywordAt(std::string_view text, size_t i) {
  size_t end = i;
  while (end < text.size() && IsIdentifierChar(text[end])) ++end;
  return text.substr(i, end - i);
}

// Refuses, in one pass over `text`, what the engine cannot take safely or would render unlike
// Python Jinja2: brackets and blocks nested too deeply (read coarsely: brackets in plain text count
// too), expression tags with too many operators, and the statements and markers the engine does
// not implement. Returns the reason, or an empty text.
std::string CheckTemplateText(std::string_view text) {
  static constexpr std::string_view kOpeners[] = {"if",     "for",  "macro",
                                                  "filter", "call", "generation"};
  static constexpr std::string_view kUnsupported[] = {"call", "raw", "endcall", "endraw"};
  static constexpr std::string_view kWordOperators[] = {"not", "and", "or", "is", "in", "if"};
  int brackets = 0, blocks = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' && i + 1 < text.size() && text[i + 1] == '#') {
      const size_t end = text.find("#}", i + 2);
      if (end == std::string_view::npos) return std::string();  // The engine reports it.
      i = end + 1;
      continue;
    }
    const bool statement = c == '{' && i + 1 < text.size() && text[i + 1] == '%';
    const bool expression = c == '{' && i + 1 < text.size() && text[i + 1] == '{';
    if (!statement && !expression) {
      if (c == '(' || c == '[' || c == '{') {
        if (++brackets + blocks > kMaxTemplateNesting) break;
      } else if ((c == ')' || c == ']' || c == '}') && brackets > 0) {
        --brackets;
      }
      continue;
    }
    size_t k = i + 2;
    if (k < text.size() && text[k] == '+') return "Whitespace control with '+' is not supported.";
    while (k < text.size() && (text[k] == '-' || std::isspace(static_cast<unsigned char>(text[k]))))
      ++k;
    std::string_view keyword = statement ? KeywordAt(text, k) : std::string_view();
    if (statement) {
      for (std::string_view unsupported : kUnsupported) {
        if (keyword == unsupported)
          return absl::StrCat("The '", std::string(keyword), "' statement is not supported.");
      }
      if (keyword.substr(0, 3) == "end" && blocks > 0) {
        --blocks;
      } else if (std::find(std::begin(kOpeners), std::end(kOpeners), keyword) !=
                 std::end(kOpeners)) {
        if (brackets + ++blocks > kMaxTemplateNesting) break;
      }
    }
    // The tag's body: operators counted, string literals skipped.
    const std::string_view closer = statement ? "%}" : "}}";
    int operators = 0;
    bool set_has_equals = false, set_has_comma = false, set_has_pipe = false;
    size_t j = k + keyword.size();
    for (; j < text.size(); ++j) {
      const char d = text[j];
      if (d == '\'' || d == '"') {
        const size_t close = text.find(d, j + 1);
        if (close == std::string_view::npos) return std::string();  // The engine reports it.
        j = close;
        continue;
      }
      if (text.substr(j, 2) == closer || (d == '-' && text.substr(j + 1, 2) == closer)) break;
      if (d == '+' && text.substr(j + 1, 2) == closer)
        return "Whitespace control with '+' is not supported.";
      if (std::string_view(".[(|+-*/%~<>!=").find(d) != std::string_view::npos) ++operators;
      if (d == '=' && brackets == 0) set_has_equals = true;
      if (d == ',' && !set_has_equals) set_has_comma = true;
      if (d == '|' && !set_has_equals) set_has_pipe = true;
      if (IsIdentifierChar(d) && (j == 0 || !IsIdentifierChar(text[j - 1]))) {
        std::string_view word = KeywordAt(text, j);
        if (std::find(std::begin(kWordOperators), std::end(kWordOperators), word) !=
            std::end(kWordOperators)) {
          ++operators;
        }
        j += word.size() - 1;
      }
      if (operators > kMaxTagOperators) {
        return absl::StrCat("A template tag holds more than ", kMaxTagOperators,
                            " operators or member accesses.");
      }
    }
    if (keyword == "set") {
      if (set_has_comma) return "Assigning several names in one 'set' is not supported.";
      if (!set_has_equals && set_has_pipe) return "A filtered 'set' block is not supported.";
    }
    i = j;
  }
  if (brackets + blocks > kMaxTemplateNesting) {
    return absl::StrCat("Template nests brackets or blocks more than ", kMaxTemplateNesting,
                        " levels deep.");
  }
  return std::string();
}

}  // namespace

absl::StatusOr<std::unique_ptr<JinjaCompiler>> JinjaCompiler::Create(
    const std::string& template_text) {
  if (template_text.empty()) return absl::InvalidArgumentError("Prompt template is empty!");
  if (std::string error = CheckTemplateText(template_text); !error.empty()) {
    LOG(WARNING) << "Failed to load template: " << error;
    return absl::InternalError(error);
  }
  std::shared_ptr<minja::TemplateNode> root;
  try {
    // Python Jinja2's defaults: no trim_blocks, no lstrip_blocks, the final line feed removed.
    minja::Options options{};
    root = minja::Parser::parse(template_text, options);
    template_internal::Instrument(root);
  } catch (const std::exception& e) {
    LOG(WARNING) << "Failed to load template: " << e.what();
    return absl::InternalError(e.what());
  }
  // Rendered prompts are mostly the template's own text.
  const size_t output_reserve = template_text.size() + template_text.size() / 2;
  return std::unique_ptr<JinjaCompiler>(new JinjaCompiler(std::move(root), output_reserve));
}

JinjaCompiler::JinjaCompiler(std::shared_ptr<const minja::TemplateNode> root, size_t output_reserve)
    : root_(std::move(root)), output_reserve_(output_reserve) {}

JinjaCompiler::~JinjaCompiler() = default;

absl::StatusOr<std::string> JinjaCompiler::Build(const nlohmann::ordered_json& variables) {
  const ordered_json* members = nullptr;
  if (variables.is_object()) {
    for (const auto& value : variables) {
      if (absl::Status status = CheckJsonValue(value, 1); !status.ok()) return status;
    }
    members = &variables;
  } else if (!variables.is_null() && !(variables.is_array() && variables.empty())) {
    return absl::InvalidArgumentError("Template variables must be a JSON object.");
  }
  try {
    return template_internal::RenderInstrumented(*root_, members, output_reserve_);
  } catch (const std::exception& e) {
    LOG(WARNING) << "Failed to render template: " << e.what();
    return absl::InternalError(e.what());
  }
}

}  // namespace velkara::library

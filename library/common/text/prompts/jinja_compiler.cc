#include "library/common/text/prompts/jinja_compiler.h"

#include <exception>
#include <sstream>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "library/common/text/prompts/internal/minja_member_access.h"
#include "library/common/text/prompts/internal/template_builtins.h"
#include "library/common/text/prompts/internal/template_guard.h"
#include "library/common/text/prompts/internal/template_values.h"
#include "minja.hpp"

namespace velkara::library {
namespace {

using nlohmann::ordered_json;
using ValueArray = std::vector<minja::Value>;

}  // namespace

namespace template_internal {
// The engine's values copy an item on `push_back`; its list is filled in place instead.
VELKARA_MINJA_MEMBER(ValueArrayMember, Value, std::shared_ptr<ValueArray>, array_);
#undef VELKARA_MINJA_MEMBER
}  // namespace template_internal

namespace {

using template_internal::ValueArrayMember;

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

// The engine's value of a JSON value that `CheckJsonValue` accepted.
minja::Value ConvertJsonValue(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::boolean:
      return minja::Value(value.get<bool>());
    case ordered_json::value_t::number_integer:
      return minja::Value(value.get<int64_t>());
    case ordered_json::value_t::number_unsigned:
      // The same 64 bits read as a signed integer.
      return minja::Value(static_cast<int64_t>(value.get<uint64_t>()));
    case ordered_json::value_t::number_float:
      return minja::Value(value.get<double>());
    case ordered_json::value_t::string:
      return minja::Value(value.get_ref<const std::string&>());
    case ordered_json::value_t::array: {
      auto list = minja::Value::array();
      ValueArray& items = *(list.*Member(ValueArrayMember{}));
      items.reserve(value.size());
      for (const auto& element : value) items.push_back(ConvertJsonValue(element));
      return list;
    }
    case ordered_json::value_t::object: {
      // Member names of a JSON object are unique: append without looking them up.
      auto map = std::make_shared<nlohmann::ordered_map<ordered_json, minja::Value>>();
      map->reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it)
        map->emplace_back(it.key(), ConvertJsonValue(it.value()));
      return minja::Value::object(std::move(map));
    }
    default:
      return minja::Value();
  }
}

// The deepest nesting of brackets and of block statements in `text`, read coarsely (brackets in
// plain text count too): enough to refuse texts the recursive parser cannot take.
int NestingDepth(const std::string& text) {
  static constexpr std::string_view kOpeners[] = {"if",     "for",  "macro",
                                                  "filter", "call", "generation"};
  int brackets = 0, blocks = 0, deepest = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '(' || c == '[' || c == '{') {
      ++brackets;
    } else if ((c == ')' || c == ']' || c == '}') && brackets > 0) {
      --brackets;
    }
    if (c == '{' && i + 1 < text.size() && text[i + 1] == '%') {
      size_t k = i + 2;
      while (k < text.size() && (text[k] == '-' || text[k] == '+' || text[k] == ' ' ||
                                 text[k] == '\n' || text[k] == '\t' || text[k] == '\r')) {
        ++k;
      }
      std::string_view rest = std::string_view(text).substr(k);
      if (rest.substr(0, 3) == "end" && blocks > 0) {
        --blocks;
      } else {
        for (std::string_view opener : kOpeners) {
          if (rest.substr(0, opener.size()) == opener &&
              (rest.size() == opener.size() ||
               !std::isalnum(static_cast<unsigned char>(rest[opener.size()])))) {
            ++blocks;
            break;
          }
        }
      }
    }
    deepest = std::max(deepest, brackets + blocks);
  }
  return deepest;
}

}  // namespace

absl::StatusOr<std::unique_ptr<JinjaCompiler>> JinjaCompiler::Create(
    const std::string& template_text) {
  if (template_text.empty()) return absl::InvalidArgumentError("Prompt template is empty!");
  if (NestingDepth(template_text) > kMaxTemplateNesting) {
    std::string error = absl::StrCat("Template nests brackets or blocks more than ",
                                     kMaxTemplateNesting, " levels deep.");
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
  // Member names of a JSON object are unique: append without looking them up.
  auto members = std::make_shared<nlohmann::ordered_map<ordered_json, minja::Value>>();
  if (variables.is_object()) {
    for (const auto& value : variables) {
      if (absl::Status status = CheckJsonValue(value, 1); !status.ok()) return status;
    }
    // Room for what the template sets at the top level: a key is copied, not moved, when the
    // members are reallocated.
    members->reserve(variables.size() + 4);
    for (auto it = variables.begin(); it != variables.end(); ++it)
      members->emplace_back(it.key(), ConvertJsonValue(it.value()));
  } else if (!variables.is_null() && !(variables.is_array() && variables.empty())) {
    return absl::InvalidArgumentError("Template variables must be a JSON object.");
  }
  try {
    auto context = std::make_shared<minja::Context>(minja::Value::object(std::move(members)),
                                                    template_internal::MakeBuiltinsContext());
    template_internal::RenderScope scope;
    // The output grows in one buffer sized for the whole template text, and is moved out of it.
    std::string buffer;
    buffer.reserve(output_reserve_);
    std::ostringstream out(std::move(buffer));
    root_->render(out, context);
    return std::move(out).str();
  } catch (const std::exception& e) {
    LOG(WARNING) << "Failed to render template: " << e.what();
    return absl::InternalError(e.what());
  }
}

}  // namespace velkara::library

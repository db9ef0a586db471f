// Compiles and renders arbitrary template text: nothing may crash, hang or trip a sanitizer,
// whatever the text. An input is the template, optionally followed by a NUL byte and the variables
// as JSON; without valid JSON the template renders with a fixed set of variables of every kind.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "library/common/text/prompts/jinja_compiler.h"
#include "nlohmann/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nlohmann::ordered_json;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string text = input.substr(0, split);
  ordered_json variables;
  if (split != std::string::npos) {
    variables = ordered_json::parse(input.substr(split + 1), nullptr, /*allow_exceptions=*/false);
  }
  if (!variables.is_object()) {
    variables = {{"name", "Ada"},
                 {"n", 3},
                 {"x", 2.5},
                 {"flag", true},
                 {"none", nullptr},
                 {"xs", {1, "two", 3.0, nullptr, {{"k", "v"}}}},
                 {"messages",
                  {{{"role", "system"}, {"content", "Be brief."}},
                   {{"role", "user"}, {"content", "Grüße 🌍"}}}},
                 {"d", {{"a", 1}, {"b", {1, 2}}}}};
  }
  auto compiler = velkara::library::JinjaCompiler::Create(text);
  if (!compiler.ok()) return 0;
  (void)(*compiler)->Build(variables);
  return 0;
}

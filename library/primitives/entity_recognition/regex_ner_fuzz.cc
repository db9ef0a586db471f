// Builds a dictionary from the input and scans the input's tail with it: creation either fails
// cleanly or gives a recogniser whose every scan ends, with matches that are pieces of the text.
//
// Input: forms separated by '\n' up to the first '\0', then the text. Every form becomes a rule of
// its own entity, all in one entity when the first byte is odd.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "library/primitives/entity_recognition/ner_factory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const absl::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const absl::string_view dictionary = input.substr(0, split);
  const std::string text(split == absl::string_view::npos ? absl::string_view()
                                                          : input.substr(split + 1));
  const bool one_entity = size > 0 && (data[0] & 1) != 0;

  velkara::NERCreationConfig config;
  int rule_number = 0;
  for (absl::string_view form : absl::StrSplit(dictionary, '\n')) {
    if (config.entities.empty() || !one_entity) {
      config.entities.push_back({absl::StrCat("e", config.entities.size()), {}});
    }
    velkara::DictionaryRule rule;
    rule.name = absl::StrCat("r", rule_number++);
    rule.display_name = std::string(form);
    rule.synonyms = {absl::StrCat(form, "s")};
    config.entities.back().rules.push_back(std::move(rule));
  }
  auto ner = velkara::NERFactory::CreateNER(config);
  if (!ner.ok()) return 0;
  auto matches = (*ner)->ExtractEntities(text);
  if (!matches.ok()) std::abort();
  std::size_t total = 0;
  for (const velkara::EntityMatch& match : *matches) {
    if (match.text.empty() || text.find(match.text) == std::string::npos) std::abort();
    total += match.text.size();
  }
  if (total > text.size()) std::abort();  // Matches never overlap.
  return 0;
}

/*
 * Picks the recogniser for a dictionary: one that finds nothing when no rule has a non-empty
 * display name or synonym, skipping RegexNER's name checks, else a RegexNER over all entities,
 * whose error is passed on.
 */
#include "library/primitives/entity_recognition/ner_factory.h"

#include <algorithm>
#include <string>
#include <utility>

#include "library/primitives/entity_recognition/empty_ner.h"
#include "library/primitives/entity_recognition/regex_ner.h"

namespace velkara {
namespace {

// False for no entities, no rules, or only empty forms; true at the first non-empty one.
bool HasSurfaceForm(const NERCreationConfig& config) {
  for (const Entity& entity : config.entities) {
    for (const DictionaryRule& rule : entity.rules) {
      if (!rule.display_name.empty() ||
          std::any_of(rule.synonyms.begin(), rule.synonyms.end(),
                      [](const std::string& synonym) { return !synonym.empty(); })) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

absl::StatusOr<std::unique_ptr<NERInterface>> NERFactory::CreateNER(
    const NERCreationConfig& config) {
  if (!HasSurfaceForm(config)) return std::make_unique<library::EmptyNER>();
  auto ner = library::RegexNER::Create(config.entities);
  if (!ner.ok()) return ner.status();
  return std::unique_ptr<NERInterface>(*std::move(ner));
}

}  // namespace velkara

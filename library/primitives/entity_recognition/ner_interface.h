#ifndef VELKARA_LIBRARY_PRIMITIVES_ENTITY_RECOGNITION_NER_INTERFACE_H_
#define VELKARA_LIBRARY_PRIMITIVES_ENTITY_RECOGNITION_NER_INTERFACE_H_

// Entity recognition: finds in a text the words and phrases that a dictionary names. Each entity
// has named rules; each rule lists its surface forms (a display name and synonyms), matched
// without regard to ASCII case, at word boundaries, with an optional plural "s" or "es".
//
// Example:
//   NERCreationConfig config;
//   config.entities = {{"city", {{"nyc", "New York", {"NYC", "Big Apple"}}}}};
//   auto ner = NERFactory::CreateNER(config);
//   auto matches = (*ner)->ExtractEntities("I love new york");  // {"city", "nyc", "new york"}

#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace velkara {

struct DictionaryRule {
  // An identifier: one or more of A-Z, a-z, 0-9 and underscore.
  std::string name;
  // The main surface form.
  std::string display_name;
  // Further surface forms.
  std::vector<std::string> synonyms;
};

struct Entity {
  // An identifier, as a rule's name.
  std::string name;
  std::vector<DictionaryRule> rules;
};

struct EntityMatch {
  std::string entity_name;
  std::string rule_name;
  // The matched text exactly as in the input, plural suffix included.
  std::string text;
};

struct NERCreationConfig {
  std::vector<Entity> entities;
};

// `ExtractEntities` is const and thread-safe.
class NERInterface {
 public:
  virtual ~NERInterface() = default;

  // Every match in the order found, left to right, never overlapping.
  virtual absl::StatusOr<std::vector<EntityMatch>> ExtractEntities(
      const std::string& text) const = 0;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_PRIMITIVES_ENTITY_RECOGNITION_NER_INTERFACE_H_

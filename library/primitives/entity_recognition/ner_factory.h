#ifndef VELKARA_LIBRARY_PRIMITIVES_ENTITY_RECOGNITION_NER_FACTORY_H_
#define VELKARA_LIBRARY_PRIMITIVES_ENTITY_RECOGNITION_NER_FACTORY_H_

// Creates entity recognisers from a dictionary.
//
// Example:
//   absl::StatusOr<std::unique_ptr<NERInterface>> ner = NERFactory::CreateNER(config);
//
// Thread-safety: stateless.

#include <memory>

#include "absl/status/statusor.h"
#include "library/primitives/entity_recognition/ner_interface.h"

namespace velkara {

class NERFactory {
 public:
  // A recogniser that finds nothing when no rule has a non-empty surface form (names are then not
  // checked); otherwise `RegexNER::Create` over every entity and rule.
  static absl::StatusOr<std::unique_ptr<NERInterface>> CreateNER(const NERCreationConfig& config);
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_PRIMITIVES_ENTITY_RECOGNITION_NER_FACTORY_H_

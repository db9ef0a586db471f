#ifndef VELKARA_LIBRARY_PRIMITIVES_ENTITY_RECOGNITION_EMPTY_NER_H_
#define VELKARA_LIBRARY_PRIMITIVES_ENTITY_RECOGNITION_EMPTY_NER_H_

// The recogniser of a dictionary that names nothing: finds nothing in any text.
//
// Thread-safety: stateless.

#include <string>
#include <vector>

#include "library/primitives/entity_recognition/ner_interface.h"

namespace velkara::library {

class EmptyNER : public NERInterface {
 public:
  absl::StatusOr<std::vector<EntityMatch>> ExtractEntities(const std::string&) const override {
    return std::vector<EntityMatch>();
  }
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_ENTITY_RECOGNITION_EMPTY_NER_H_

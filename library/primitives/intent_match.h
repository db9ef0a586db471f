#ifndef VELKARA_LIBRARY_PRIMITIVES_INTENT_MATCH_H_
#define VELKARA_LIBRARY_PRIMITIVES_INTENT_MATCH_H_

#include <string>

namespace velkara {

// One matched intent: its name and how well the input matched it.
struct IntentMatch {
  std::string intent_name;
  float score = 0.0f;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_PRIMITIVES_INTENT_MATCH_H_

#ifndef VELKARA_LIBRARY_CORE_MODEL_INTERFACE_H_
#define VELKARA_LIBRARY_CORE_MODEL_INTERFACE_H_

// What every model client of the library (LLM, text embedder, speech recognition, speech synthesis,
// voice-activity detection) reports about itself.
//
// Example:
//   ModelProperties properties = llm->model_properties();
//   LOG(INFO) << properties.model_id;

#include <string>

#include "absl/container/flat_hash_set.h"
#include "library/core/hardware/device.h"

namespace velkara {

// A plain value: the device kinds a client can run on and the model's id. Both empty by default.
struct ModelProperties {
  absl::flat_hash_set<DeviceType> supported_devices;
  std::string model_id;
};

// Base of every model client. Thread-safe: `model_properties` may be called from any thread.
class ModelInterface {
 public:
  virtual ~ModelInterface() = default;

  // A fresh copy of the client's properties; never fails.
  virtual ModelProperties model_properties() const = 0;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_CORE_MODEL_INTERFACE_H_

#ifndef VELKARA_LIBRARY_BACKENDS_ONNX_LOCAL_MODEL_FACTORY_H_
#define VELKARA_LIBRARY_BACKENDS_ONNX_LOCAL_MODEL_FACTORY_H_

// Picks the backend of a local model from its file's extension. ".onnx" (exactly, in lower case) is
// the one backend: ONNX Runtime with one operator thread per hardware thread.
//
// Example:
//   LocalModelFactory factory;
//   absl::StatusOr<std::unique_ptr<const LocalModelInterface>> model =
//       factory.CreateLocalModel({.model_path = "/models/vad.onnx"});
//
// Thread-safety: the factory has no state; any thread may use it.

#include <memory>

#include "absl/status/statusor.h"
#include "library/core/local_model/local_model_interface.h"

namespace velkara {

class LocalModelFactory {
 public:
  virtual ~LocalModelFactory() = default;

  // Fails with InvalidArgument "Model path is not specified!" for an empty path and "Unsupported
  // model type: [EXT]. Only ONNX (.onnx) and Torch (.pt) are supported." for any other extension;
  // otherwise returns what loading the model gives.
  virtual absl::StatusOr<std::unique_ptr<const LocalModelInterface>> CreateLocalModel(
      const LocalModelCreationConfig& config) const;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_BACKENDS_ONNX_LOCAL_MODEL_FACTORY_H_

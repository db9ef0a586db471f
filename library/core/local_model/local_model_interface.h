#ifndef VELKARA_LIBRARY_CORE_LOCAL_MODEL_LOCAL_MODEL_INTERFACE_H_
#define VELKARA_LIBRARY_CORE_LOCAL_MODEL_LOCAL_MODEL_INTERFACE_H_

// A neural model run on the host: a list of input tensors in, a list of output tensors out.
//
// Example:
//   std::vector<std::unique_ptr<TensorInterface>> inputs;
//   inputs.push_back(*CreateTensor("x", {1, 4}, DataType::kFloat32, data, false));
//   absl::StatusOr<std::vector<std::unique_ptr<TensorInterface>>> outputs =
//       model->Forward(inputs);
//
// Thread-safety: `Forward` may be called from several threads at once.

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/core/hardware/device.h"
#include "library/core/local_model/tensor.h"

namespace velkara {

struct LocalModelCreationConfig {
  std::string model_path;
  Device device = DeviceType::kCPU;
};

class LocalModelInterface {
 public:
  virtual ~LocalModelInterface() = default;

  // Runs the model once. Inputs bind to the model's inputs by position, not by name, and are lent:
  // they must stay alive and unchanged until the call returns. Outputs come in the model's output
  // order, named "tensor_0", "tensor_1" and so on.
  virtual absl::StatusOr<std::vector<std::unique_ptr<TensorInterface>>> Forward(
      std::vector<std::unique_ptr<TensorInterface>>& inputs) const = 0;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_CORE_LOCAL_MODEL_LOCAL_MODEL_INTERFACE_H_

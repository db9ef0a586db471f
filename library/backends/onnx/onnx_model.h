#ifndef VELKARA_LIBRARY_BACKENDS_ONNX_ONNX_MODEL_H_
#define VELKARA_LIBRARY_BACKENDS_ONNX_ONNX_MODEL_H_

// A local model on ONNX Runtime: converts tensors to and from the runtime's values around one
// inference session. Input buffers are handed to the runtime without a copy; each output is copied
// once into a new tensor, a `FloatTensor` for float32 outputs.
//
// Example:
//   absl::StatusOr<std::unique_ptr<OnnxModel>> model =
//       OnnxModel::Create("/models/vad.onnx", 4, DeviceType::kCPU);
//
// Thread-safety: `Forward` may be called from several threads at once.

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/backends/onnx/ort_model.h"
#include "library/core/local_model/local_model_interface.h"
#include "onnxruntime_cxx_api.h"

namespace velkara::library {

class OnnxModel : public LocalModelInterface {
 public:
  // Loads the model (see `OrtModel::Create`, whose failures are returned unchanged) with
  // `intra_op_num_threads` operator threads on `device`.
  static absl::StatusOr<std::unique_ptr<OnnxModel>> Create(const std::string& model_path,
                                                           int intra_op_num_threads,
                                                           const Device& device);

  // `ort_model` must not be null.
  OnnxModel(std::unique_ptr<OrtModelInterface> ort_model, Ort::MemoryInfo memory_info);
  ~OnnxModel() override;

  // Fails with InvalidArgument "Unsupported internal tensor data type: N." for an input of unknown
  // type, "Unsupported ONNX data type: N." for an output the tensors cannot hold, and with the
  // tensor's own error for an output they refuse (for example a zero dimension).
  absl::StatusOr<std::vector<std::unique_ptr<TensorInterface>>> Forward(
      std::vector<std::unique_ptr<TensorInterface>>& inputs) const override;

 private:
  std::unique_ptr<OrtModelInterface> ort_model_;
  Ort::MemoryInfo memory_info_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_BACKENDS_ONNX_ONNX_MODEL_H_

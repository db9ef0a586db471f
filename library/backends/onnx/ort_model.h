#ifndef VELKARA_LIBRARY_BACKENDS_ONNX_ORT_MODEL_H_
#define VELKARA_LIBRARY_BACKENDS_ONNX_ORT_MODEL_H_

// One ONNX Runtime inference session over a model file, run on runtime values.
//
// Example:
//   absl::StatusOr<std::unique_ptr<OrtModel>> model =
//       OrtModel::Create("/models/vad.onnx", {.intra_op_num_threads = 4});
//   absl::StatusOr<std::vector<Ort::Value>> outputs = (*model)->Forward(inputs);
//
// No runtime exception leaves this class: every failure is a status. Thread-safety: `Forward` may
// be called from several threads at once.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/core/hardware/device.h"
#include "onnxruntime_cxx_api.h"

namespace velkara::library {

class OrtModelInterface {
 public:
  virtual ~OrtModelInterface() = default;

  // One value per model input, in the model's input order; returns one value per model output, in
  // its output order.
  virtual absl::StatusOr<std::vector<Ort::Value>> Forward(
      const std::vector<Ort::Value>& inputs) const = 0;
};

class OrtModel : public OrtModelInterface {
 public:
  struct InferenceOptions {
    std::int32_t intra_op_num_threads = 0;
    Device device = DeviceType::kCPU;
  };

  // Loads the model into a new session. Fails with InvalidArgument "|model_weights_file| is
  // empty!", NotFound "|model_weights_file| not found!", InvalidArgument "Unsupported device type
  // [N]!", Internal "CUDAExecutionProvider is not available although |device| is set to CUDA!",
  // InvalidArgument when an input or output of the model is not a tensor, Internal on inconsistent
  // names or shapes, and Internal with the runtime's message when the runtime refuses the file.
  static absl::StatusOr<std::unique_ptr<OrtModel>> Create(const std::string& model_weights_file,
                                                          const InferenceOptions& options);

  OrtModel(std::unique_ptr<Ort::Session> session, std::vector<std::string> input_names,
           std::vector<std::string> output_names, Ort::Env env);
  ~OrtModel() override;

  // Binds the i-th value to the i-th model input and asks for every output. More values than the
  // model has inputs is InvalidArgument; a runtime failure (fewer values, wrong types or shapes) is
  // Internal with the runtime's message.
  absl::StatusOr<std::vector<Ort::Value>> Forward(
      const std::vector<Ort::Value>& inputs) const override;

  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }

 private:
  std::unique_ptr<Ort::Session> session_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  // The names as the runtime takes them, pointing into the two lists above, so that a run makes no
  // lists of its own.
  std::vector<const char*> input_name_pointers_;
  std::vector<const char*> output_name_pointers_;
  Ort::Env env_;
};

// The CUDA provider's "device_id" option for `device`: its index in decimal, 0 for a device without
// an index (-1), which the provider would reject.
std::string CudaDeviceIdOption(const Device& device);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_BACKENDS_ONNX_ORT_MODEL_H_

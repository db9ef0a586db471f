#include "library/backends/onnx/onnx_model.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"

namespace velkara::library {
namespace {

std::optional<ONNXTensorElementDataType> ToOnnxType(DataType type) {
  switch (type) {
    case DataType::kFloat16:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
    case DataType::kFloat32:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case DataType::kFloat64:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
    case DataType::kInt32:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    case DataType::kInt64:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  }
  return std::nullopt;
}

std::optional<DataType> FromOnnxType(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return DataType::kFloat32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return DataType::kInt32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return DataType::kInt64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return DataType::kFloat16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return DataType::kFloat64;
    default:
      return std::nullopt;
  }
}

// Wraps each tensor's own buffer in a runtime value: nothing is copied.
absl::StatusOr<std::vector<Ort::Value>> WrapInputs(
    const Ort::MemoryInfo& memory_info, std::vector<std::unique_ptr<TensorInterface>>& inputs) {
  std::vector<Ort::Value> values;
  values.reserve(inputs.size());
  for (std::unique_ptr<TensorInterface>& tensor : inputs) {
    CHECK(tensor != nullptr) << "input tensor";
    std::optional<ONNXTensorElementDataType> onnx_type = ToOnnxType(tensor->type());
    if (!onnx_type.has_value()) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Unsupported internal tensor data type: ", static_cast<int>(tensor->type()), "."));
    }
    absl::StatusOr<std::size_t> element_size = GetDataTypeSize(tensor->type());
    if (!element_size.ok()) return element_size.status();
    const std::vector<std::int64_t>& shape = tensor->shape();
    values.push_back(Ort::Value::CreateTensor(memory_info, tensor->GetRawData(),
                                              tensor->numel() * *element_size, shape.data(),
                                              shape.size(), *onnx_type));
  }
  return values;
}

// "tensor_" and the output's index: made once for the first outputs, so that most models' calls
// only copy a short name.
std::string OutputName(std::size_t index) {
  static constexpr std::size_t kMade = 8;
  static const auto* const names = [] {
    auto* made = new std::vector<std::string>();
    made->reserve(kMade);
    for (std::size_t i = 0; i < kMade; ++i) made->push_back(absl::StrCat("tensor_", i));
    return made;
  }();
  return index < kMade ? (*names)[index] : absl::StrCat("tensor_", index);
}

// Copies each output once into a tensor of its own, named "tensor_" and its index. The type and
// shape are read in place from the runtime's value, and the shape is built once and handed to the
// tensor: no descriptor or shape list is made only to be copied and freed.
absl::StatusOr<std::vector<std::unique_ptr<TensorInterface>>> CopyOutputs(
    std::vector<Ort::Value>& values) {
  std::vector<std::unique_ptr<TensorInterface>> outputs;
  outputs.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    Ort::Value& value = values[i];
    // Models with outputs other than tensors are refused at load time.
    CHECK(value.IsTensor()) << "output " << i << " is not a tensor";
    ONNXTensorElementDataType onnx_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    Ort::detail::Shape dimensions{};
    value.GetTensorElementTypeAndShapeDataReference(onnx_type, dimensions);
    std::optional<DataType> type = FromOnnxType(onnx_type);
    if (!type.has_value()) {
      return absl::InvalidArgumentError(
          absl::StrCat("Unsupported ONNX data type: ", static_cast<int>(onnx_type), "."));
    }
    std::vector<std::int64_t> shape(dimensions.shape, dimensions.shape + dimensions.shape_len);
    // The runtime gives an empty output no buffer at all; the tensor then refuses the shape itself
    // rather than the missing data.
    alignas(std::max_align_t) static constexpr std::byte kNoData{};
    const bool empty = std::find(shape.begin(), shape.end(), 0) != shape.end();
    const void* data = empty ? &kNoData : value.GetTensorMutableRawData();
    std::string name = OutputName(i);
    // Float outputs (audio, above all) keep their copy in a vector the caller may take whole.
    if (*type != DataType::kFloat32) {
      absl::StatusOr<std::unique_ptr<TensorInterface>> tensor =
          CreateTensor(name, shape, *type, data, /*is_scalar=*/false);
      if (!tensor.ok()) return tensor.status();
      outputs.push_back(std::move(*tensor));
      continue;
    }
    absl::StatusOr<std::unique_ptr<FloatTensor>> tensor =
        FloatTensor::Create(std::move(name), std::move(shape), static_cast<const float*>(data));
    if (!tensor.ok()) return tensor.status();
    outputs.push_back(*std::move(tensor));
  }
  return outputs;
}

}  // namespace

absl::StatusOr<std::unique_ptr<OnnxModel>> OnnxModel::Create(const std::string& model_path,
                                                             int intra_op_num_threads,
                                                             const Device& device) {
  absl::StatusOr<std::unique_ptr<OrtModel>> ort_model = OrtModel::Create(
      model_path, {.intra_op_num_threads = intra_op_num_threads, .device = device});
  if (!ort_model.ok()) return ort_model.status();
  try {
    Ort::MemoryInfo memory_info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    return std::make_unique<OnnxModel>(std::move(*ort_model), std::move(memory_info));
  } catch (const std::exception& e) {
    return absl::InternalError(e.what());
  }
}

OnnxModel::OnnxModel(std::unique_ptr<OrtModelInterface> ort_model, Ort::MemoryInfo memory_info)
    : ort_model_(std::move(ort_model)), memory_info_(std::move(memory_info)) {
  CHECK(ort_model_ != nullptr) << "ort_model";
}

OnnxModel::~OnnxModel() {
  // The memory descriptor goes first, then the session.
  memory_info_ = Ort::MemoryInfo{nullptr};
}

absl::StatusOr<std::vector<std::unique_ptr<TensorInterface>>> OnnxModel::Forward(
    std::vector<std::unique_ptr<TensorInterface>>& inputs) const {
  try {
    absl::StatusOr<std::vector<Ort::Value>> values = WrapInputs(memory_info_, inputs);
    if (!values.ok()) return values.status();
    absl::StatusOr<std::vector<Ort::Value>> outputs = ort_model_->Forward(*values);
    if (!outputs.ok()) return outputs.status();
    return CopyOutputs(*outputs);
  } catch (const std::exception& e) {
    return absl::InternalError(e.what());
  }
}

}  // namespace velkara::library

/*
 * Builds tensors behind TensorInterface. CheckTensor validates name, data, shape and type and
 * derives the element count and byte size. Each Create calls it first, and then Tensor copies the
 * bytes into its own buffer, TensorView keeps the caller's pointer, and FloatTensor copies floats
 * into a vector. Allocation exceptions become Internal statuses.
 */
#include "library/core/local_model/tensor.h"

#include <cstring>
#include <exception>
#include <utility>

namespace velkara {

// The switch has no default, so any value outside the enum falls through to the error below.
absl::StatusOr<std::size_t> GetDataTypeSize(DataType type) {
  switch (type) {
    case DataType::kFloat16:
      return 2;
    case DataType::kFloat32:
    case DataType::kInt32:
      return 4;
    case DataType::kFloat64:
    case DataType::kInt64:
      return 8;
  }
  return absl::InvalidArgumentError("Unsupported data type.");
}

absl::StatusOr<std::unique_ptr<TensorInterface>> CreateTensor(
    std::string name, const std::vector<std::int64_t>& shape, DataType type, const void* data,
    bool is_scalar) {
  // Delegates to Tensor::Create and converts the result to the interface pointer, passing failures
  // on unchanged.
  absl::StatusOr<std::unique_ptr<library::Tensor>> tensor =
      library::Tensor::Create(name, shape, type, data, is_scalar);
  if (!tensor.ok()) return tensor.status();
  return std::unique_ptr<TensorInterface>(std::move(*tensor));
}

namespace library {

absl::StatusOr<TensorExtent> CheckTensor(const std::string& name,
                                         const std::vector<std::int64_t>& shape, DataType type,
                                         const void* data, bool is_scalar) {
  // The checks run in a fixed order, so an input with several faults reports the earliest one.
  if (data == nullptr) return absl::InvalidArgumentError("Data is null.");
  if (name.empty()) return absl::InvalidArgumentError("Name is empty.");
  // Only a scalar must have an empty shape. A non-scalar with an empty shape also passes and holds
  // one element, because numel starts at 1.
  if (is_scalar && !shape.empty()) return absl::InvalidArgumentError("Scalar cannot have shape.");
  absl::StatusOr<std::size_t> element_size = GetDataTypeSize(type);
  if (!element_size.ok()) return absl::InvalidArgumentError("Type is unsupported.");

  // A negative dimension would otherwise wrap to an enormous count, and a product of two of them
  // could even look small and valid.
  for (std::int64_t dimension : shape) {
    if (dimension < 0) {
      return absl::InvalidArgumentError("Tensor dimensions must not be negative.");
    }
  }
  // Zeros are rejected in a separate pass after negatives, so a shape like {-1, 0} reports the
  // negative dimension.
  for (std::int64_t dimension : shape) {
    if (dimension == 0) return absl::InvalidArgumentError("Tensor can't contain zero dimensions.");
  }
  std::uint64_t numel = 1;
  for (std::int64_t dimension : shape) {
    // The builtin returns true when the product wraps; for example, {1<<32, 1<<32} exceeds 64 bits
    // and is rejected.
    if (__builtin_mul_overflow(numel, static_cast<std::uint64_t>(dimension), &numel)) {
      return absl::InvalidArgumentError("Tensor is too large.");
    }
  }
  std::uint64_t bytes = 0;
  // Bytes are also capped at PTRDIFF_MAX. On a 64-bit host, 2^61 float32 elements make 2^63 bytes,
  // which passes the overflow test but is still rejected.
  if (__builtin_mul_overflow(numel, *element_size, &bytes) ||
      bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
    return absl::InvalidArgumentError("Tensor is too large.");
  }
  // The cast to size_t cannot truncate, because bytes was capped at PTRDIFF_MAX above.
  return TensorExtent{numel, static_cast<std::size_t>(bytes)};
}

namespace {

absl::Status CreationError(const std::exception& e) {
  return absl::InternalError(std::string("An error occurred while creating tensor: ") + e.what());
}

}  // namespace

absl::StatusOr<std::unique_ptr<Tensor>> Tensor::Create(const std::string& name,
                                                       const std::vector<std::int64_t>& shape,
                                                       DataType type, const void* data,
                                                       bool is_scalar) {
  absl::StatusOr<TensorExtent> extent = CheckTensor(name, shape, type, data, is_scalar);
  if (!extent.ok()) return extent.status();
  try {
    // The buffer is left uninitialised because memcpy fills every byte right away. A failed
    // allocation throws and is caught below.
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(extent->bytes);
    std::memcpy(buffer.get(), data, extent->bytes);
    return std::make_unique<Tensor>(name, shape, type, extent->numel, std::move(buffer), is_scalar);
  } catch (const std::exception& e) {
    return CreationError(e);
  }
}

// The initialisers follow the members' declaration order.
Tensor::Tensor(std::string name, std::vector<std::int64_t> shape, DataType type,
               std::uint64_t numel, std::unique_ptr<std::byte[]> data, bool is_scalar)
    : name_(std::move(name)),
      type_(type),
      shape_(std::move(shape)),
      numel_(numel),
      data_(std::move(data)),
      is_scalar_(is_scalar) {}

absl::StatusOr<std::unique_ptr<TensorView>> TensorView::Create(const std::string& name,
                                                               std::vector<std::int64_t> shape,
                                                               DataType type, const void* data,
                                                               bool is_scalar) {
  absl::StatusOr<TensorExtent> extent = CheckTensor(name, shape, type, data, is_scalar);
  if (!extent.ok()) return extent.status();
  // Nothing is copied: the view stores the caller's pointer, so that buffer must outlive the view.
  return std::make_unique<TensorView>(name, std::move(shape), type, extent->numel, data, is_scalar);
}

TensorView::TensorView(std::string name, std::vector<std::int64_t> shape, DataType type,
                       std::uint64_t numel, const void* data, bool is_scalar)
    : name_(std::move(name)),
      type_(type),
      shape_(std::move(shape)),
      numel_(numel),
      // Only read: see the class comment.
      data_(const_cast<void*>(data)),
      is_scalar_(is_scalar) {}

absl::StatusOr<std::unique_ptr<FloatTensor>> FloatTensor::Create(std::string name,
                                                                 std::vector<std::int64_t> shape,
                                                                 const float* data) {
  absl::StatusOr<TensorExtent> extent =
      CheckTensor(name, shape, DataType::kFloat32, data, /*is_scalar=*/false);
  if (!extent.ok()) return extent.status();
  try {
    // Reads exactly numel floats from data. CheckTensor already proved that this count times 4
    // bytes cannot overflow.
    std::vector<float> elements(data, data + extent->numel);
    return std::make_unique<FloatTensor>(std::move(name), std::move(shape), std::move(elements));
  } catch (const std::exception& e) {
    return CreationError(e);
  }
}

// numel_ is declared before data_, so it is initialised from the vector's size before the vector
// is moved out.
FloatTensor::FloatTensor(std::string name, std::vector<std::int64_t> shape, std::vector<float> data)
    : name_(std::move(name)),
      shape_(std::move(shape)),
      numel_(data.size()),
      data_(std::move(data)) {}

}  // namespace library
}  // namespace velkara

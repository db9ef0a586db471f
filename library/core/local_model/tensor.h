#ifndef VELKARA_LIBRARY_CORE_LOCAL_MODEL_TENSOR_H_
#define VELKARA_LIBRARY_CORE_LOCAL_MODEL_TENSOR_H_

// Named, typed tensors: what a local model takes and gives. A `Tensor` owns a copy of its data; a
// `TensorView` lends a buffer its creator keeps; a `FloatTensor` keeps float32 elements in a vector
// its owner can take whole.
//
// Example:
//   std::vector<float> window(512);
//   absl::StatusOr<std::unique_ptr<TensorInterface>> input =
//       CreateTensor("input", {1, 512}, DataType::kFloat32, window.data(), /*is_scalar=*/false);
//
// Thread-safety: a tensor is not synchronised; one thread uses it at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"

namespace velkara {

enum class DataType : std::int32_t {
  kFloat16 = 0,
  kFloat32 = 1,
  kFloat64 = 2,
  kInt32 = 3,
  kInt64 = 4,
};

// The size of one element: 2, 4, 8, 4, 8 for the types above; InvalidArgument
// "Unsupported data type." for any other value.
absl::StatusOr<std::size_t> GetDataTypeSize(DataType type);

// Read-only apart from its data.
class TensorInterface {
 public:
  virtual ~TensorInterface() = default;

  virtual const std::string& name() const = 0;
  virtual DataType type() const = 0;
  // Empty for a scalar.
  virtual const std::vector<std::int64_t>& shape() const = 0;
  virtual std::uint64_t numel() const = 0;
  virtual bool IsScalar() const = 0;
  // The first element; the data holds numel() elements of type().
  virtual void* GetRawData() = 0;
  virtual const void* GetRawData() const = 0;
};

// Copies numel(shape) elements of `type` from `data` into a new tensor; see `Tensor::Create`.
absl::StatusOr<std::unique_ptr<TensorInterface>> CreateTensor(
    std::string name, const std::vector<std::int64_t>& shape, DataType type, const void* data,
    bool is_scalar);

namespace library {

// The element count and byte size of a tensor that passed the checks of `Tensor::Create`.
struct TensorExtent {
  std::uint64_t numel;
  std::size_t bytes;
};

// The checks of `Tensor::Create`, in its order and with its messages, without building anything.
absl::StatusOr<TensorExtent> CheckTensor(const std::string& name,
                                         const std::vector<std::int64_t>& shape, DataType type,
                                         const void* data, bool is_scalar);

class Tensor : public TensorInterface {
 public:
  // Checks, in this order, each failing with InvalidArgument: `data` is not null ("Data is null."),
  // `name` is not empty ("Name is empty."); a scalar has an empty shape ("Scalar cannot have
  // shape."); the type is known ("Type is unsupported."); no dimension is negative ("Tensor
  // dimensions must not be negative."); no dimension is zero ("Tensor can't contain zero
  // dimensions."); the byte size fits in 64 bits ("Tensor is too large."). A scalar, and a tensor
  // of empty shape, hold one element. A failed allocation gives Internal "An error occurred while
  // creating tensor: " + what.
  static absl::StatusOr<std::unique_ptr<Tensor>> Create(const std::string& name,
                                                        const std::vector<std::int64_t>& shape,
                                                        DataType type, const void* data,
                                                        bool is_scalar);

  Tensor(std::string name, std::vector<std::int64_t> shape, DataType type, std::uint64_t numel,
         std::unique_ptr<std::byte[]> data, bool is_scalar);

  const std::string& name() const override { return name_; }
  DataType type() const override { return type_; }
  const std::vector<std::int64_t>& shape() const override { return shape_; }
  std::uint64_t numel() const override { return numel_; }
  bool IsScalar() const override { return is_scalar_; }
  void* GetRawData() override { return data_.get(); }
  const void* GetRawData() const override { return data_.get(); }

 private:
  std::string name_;
  DataType type_;
  std::vector<std::int64_t> shape_;
  std::uint64_t numel_;
  std::unique_ptr<std::byte[]> data_;
  bool is_scalar_;
};

// A tensor over a buffer that its creator keeps: nothing is copied. The buffer must outlive the
// view and stay unchanged while a model reads it. Models only read their inputs, so a view over
// read-only data may be lent to `Forward`; nothing may write through such a view.
class TensorView : public TensorInterface {
 public:
  // The checks and messages of `Tensor::Create`; `shape` is moved into the view.
  static absl::StatusOr<std::unique_ptr<TensorView>> Create(const std::string& name,
                                                            std::vector<std::int64_t> shape,
                                                            DataType type, const void* data,
                                                            bool is_scalar);

  TensorView(std::string name, std::vector<std::int64_t> shape, DataType type, std::uint64_t numel,
             const void* data, bool is_scalar);

  const std::string& name() const override { return name_; }
  DataType type() const override { return type_; }
  const std::vector<std::int64_t>& shape() const override { return shape_; }
  std::uint64_t numel() const override { return numel_; }
  bool IsScalar() const override { return is_scalar_; }
  void* GetRawData() override { return data_; }
  const void* GetRawData() const override { return data_; }

 private:
  std::string name_;
  DataType type_;
  std::vector<std::int64_t> shape_;
  std::uint64_t numel_;
  void* data_;
  bool is_scalar_;
};

// A float32 tensor (not a scalar) that owns a copy of its elements in a vector, so that its owner
// can take them whole with `TakeData` instead of copying them again.
class FloatTensor : public TensorInterface {
 public:
  // The checks and messages of `Tensor::Create` for `DataType::kFloat32`; `name` and `shape` are
  // moved into the tensor.
  static absl::StatusOr<std::unique_ptr<FloatTensor>> Create(std::string name,
                                                             std::vector<std::int64_t> shape,
                                                             const float* data);

  FloatTensor(std::string name, std::vector<std::int64_t> shape, std::vector<float> data);

  const std::string& name() const override { return name_; }
  DataType type() const override { return DataType::kFloat32; }
  const std::vector<std::int64_t>& shape() const override { return shape_; }
  std::uint64_t numel() const override { return numel_; }
  bool IsScalar() const override { return false; }
  void* GetRawData() override { return data_.data(); }
  const void* GetRawData() const override { return data_.data(); }

  // Moves the elements out. The tensor then holds no data and may only be destroyed.
  std::vector<float> TakeData() { return std::move(data_); }

 private:
  std::string name_;
  std::vector<std::int64_t> shape_;
  std::uint64_t numel_;
  std::vector<float> data_;
};

}  // namespace library
}  // namespace velkara

#endif  // VELKARA_LIBRARY_CORE_LOCAL_MODEL_TENSOR_H_

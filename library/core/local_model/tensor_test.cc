/*
 * Tests how owned tensors, borrowed views and float tensors are created. The refusal cases pin the
 * order in which `Create` checks its arguments, the status and message for each check, and that
 * all three kinds refuse a bad tensor with the same status. The success cases check the name,
 * type, shape, element count and scalar flag. They also check whether the data is copied or
 * borrowed, and that a float tensor hands its copy over by move. Element sizes per data type are
 * checked last.
 */
#include "library/core/local_model/tensor.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/sanitizers.h"

namespace velkara {
namespace {

using ::testing::ElementsAre;

TEST(TensorTest, RefusalsComeInOrder) {
  // A non-null buffer, so every case except the first gets past the null check.
  const float data[4] = {};
  // 2^62, so the product of two such dimensions (2^124) cannot fit in 64 bits.
  constexpr std::int64_t kHuge = std::int64_t{1} << 62;
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::int64_t> shape;
    int type;
    const void* data;
    bool is_scalar;
    absl::StatusCode code;
    std::string message;
  };
  // Several cases break two rules at once, and the expected message names the rule checked first:
  // null data before an empty name, a scalar's shape before its type, and a negative dimension
  // before a zero one.
  const Case cases[] = {
      {"null data before empty name",
       "",
       {2},
       1,
       nullptr,
       false,
       absl::StatusCode::kInvalidArgument,
       "Data is null."},
      {"empty name", "", {2}, 1, data, false, absl::StatusCode::kInvalidArgument, "Name is empty."},
      {"scalar with a shape",
       "s",
       {1},
       1,
       data,
       true,
       absl::StatusCode::kInvalidArgument,
       "Scalar cannot have shape."},
      {"scalar shape before type",
       "s",
       {1},
       5,
       data,
       true,
       absl::StatusCode::kInvalidArgument,
       "Scalar cannot have shape."},
      {"scalar of unknown type",
       "s",
       {},
       5,
       data,
       true,
       absl::StatusCode::kInvalidArgument,
       "Type is unsupported."},
      {"unknown type",
       "t",
       {2},
       5,
       data,
       false,
       absl::StatusCode::kInvalidArgument,
       "Type is unsupported."},
      {"zero dimension",
       "t",
       {2, 0, 3},
       1,
       data,
       false,
       absl::StatusCode::kInvalidArgument,
       "Tensor can't contain zero dimensions."},
      // Two negative dimensions multiply to a small positive count.
      {"negative dimensions",
       "t",
       {-1, -2},
       1,
       data,
       false,
       absl::StatusCode::kInvalidArgument,
       "Tensor dimensions must not be negative."},
      {"negative before zero",
       "t",
       {0, -1},
       1,
       data,
       false,
       absl::StatusCode::kInvalidArgument,
       "Tensor dimensions must not be negative."},
      {"count overflows",
       "t",
       {kHuge, kHuge},
       1,
       data,
       false,
       absl::StatusCode::kInvalidArgument,
       "Tensor is too large."},
      {"bytes overflow",
       "t",
       {kHuge, 4},
       4,
       data,
       false,
       absl::StatusCode::kInvalidArgument,
       "Tensor is too large."},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case's description, since every case runs in one loop.
    SCOPED_TRACE(c.what);
    // `type` is an int, so the unlisted enum value 5 can be formed for the unsupported-type cases.
    const auto type = static_cast<DataType>(c.type);
    absl::StatusOr<std::unique_ptr<library::Tensor>> tensor =
        library::Tensor::Create(c.name, c.shape, type, c.data, c.is_scalar);
    // ASSERT returns from the whole test, so a case that is wrongly accepted ends the loop there.
    ASSERT_FALSE(tensor.ok());
    EXPECT_EQ(tensor.status().code(), c.code);
    EXPECT_EQ(tensor.status().message(), c.message);
    // Views and float tensors refuse the same tensors the same way.
    absl::StatusOr<std::unique_ptr<library::TensorView>> view =
        library::TensorView::Create(c.name, c.shape, type, c.data, c.is_scalar);
    ASSERT_FALSE(view.ok());
    // Compares the whole status, code and message together.
    EXPECT_EQ(view.status(), tensor.status());
    // `FloatTensor::Create` takes no type or scalar flag, so only non-scalar float32 cases apply
    // to it.
    if (type == DataType::kFloat32 && !c.is_scalar) {
      absl::StatusOr<std::unique_ptr<library::FloatTensor>> floats =
          library::FloatTensor::Create(c.name, c.shape, static_cast<const float*>(c.data));
      ASSERT_FALSE(floats.ok());
      EXPECT_EQ(floats.status(), tensor.status());
    }
  }
}

TEST(TensorTest, AnImpossibleAllocationIsAnInternalError) {
#if defined(VELKARA_ADDRESS_SANITIZER) || defined(VELKARA_THREAD_SANITIZER)
  GTEST_SKIP() << "The sanitizers' allocators stop the process instead of throwing std::bad_alloc.";
#endif
  // Non-null, so the null check passes and the only remaining failure is the allocation.
  const float data = 0;
  // 2^60 floats fit in 64 bits of bytes but in no memory.
  absl::StatusOr<std::unique_ptr<library::Tensor>> tensor =
      library::Tensor::Create("t", {std::int64_t{1} << 60}, DataType::kFloat32, &data, false);
  ASSERT_FALSE(tensor.ok());
  EXPECT_EQ(tensor.status().code(), absl::StatusCode::kInternal);
  // Only the prefix is checked.
  EXPECT_THAT(std::string(tensor.status().message()),
              ::testing::StartsWith("An error occurred while creating tensor: "));
}

TEST(TensorTest, EmptyShapesHoldOneElement) {
  const std::int64_t value = 42;
  // An empty shape counts as one element whether or not the tensor is marked scalar.
  for (bool is_scalar : {true, false}) {
    absl::StatusOr<std::unique_ptr<TensorInterface>> tensor =
        CreateTensor("one", {}, DataType::kInt64, &value, is_scalar);
    ASSERT_TRUE(tensor.ok()) << tensor.status();
    EXPECT_EQ((*tensor)->numel(), 1u);
    EXPECT_EQ((*tensor)->IsScalar(), is_scalar);
    EXPECT_TRUE((*tensor)->shape().empty());
    // The single element was copied or lent intact.
    EXPECT_EQ(*static_cast<const std::int64_t*>((*tensor)->GetRawData()), 42);
  }
}

TEST(TensorTest, CopiesExactlyTheElementsOfItsShape) {
  // A heap block of exactly 48 bytes: reading one byte more is an AddressSanitizer report.
  auto data = std::make_unique<float[]>(12);
  for (int i = 0; i < 12; ++i) data[i] = static_cast<float>(i);
  absl::StatusOr<std::unique_ptr<library::Tensor>> tensor =
      library::Tensor::Create("m", {3, 4}, DataType::kFloat32, data.get(), false);
  ASSERT_TRUE(tensor.ok()) << tensor.status();
  data[0] = 100.0f;  // The tensor has its own copy.
  EXPECT_EQ((*tensor)->name(), "m");
  EXPECT_EQ((*tensor)->type(), DataType::kFloat32);
  EXPECT_THAT((*tensor)->shape(), ElementsAre(3, 4));
  EXPECT_EQ((*tensor)->numel(), 12u);
  EXPECT_FALSE((*tensor)->IsScalar());
  const float* copy = static_cast<const float*>((*tensor)->GetRawData());
  // A different address shows that the data was copied rather than lent.
  EXPECT_NE(copy, data.get());
  // Still 0 although the caller wrote 100 into its own element 0 after creation.
  EXPECT_EQ(copy[0], 0.0f);
  // The last of the 12 elements arrived, so the whole 3×4 shape was taken.
  EXPECT_EQ(copy[11], 11.0f);
}

TEST(TensorTest, ViewLendsTheCallersBufferWithoutACopy) {
  std::vector<std::int64_t> ids = {7, 8, 9};
  absl::StatusOr<std::unique_ptr<library::TensorView>> view =
      library::TensorView::Create("ids", {1, 3}, DataType::kInt64, ids.data(), false);
  ASSERT_TRUE(view.ok()) << view.status();
  EXPECT_EQ((*view)->name(), "ids");
  EXPECT_EQ((*view)->type(), DataType::kInt64);
  EXPECT_THAT((*view)->shape(), ElementsAre(1, 3));
  EXPECT_EQ((*view)->numel(), 3u);
  EXPECT_FALSE((*view)->IsScalar());
  // Same address: the view keeps the caller's pointer.
  EXPECT_EQ((*view)->GetRawData(), ids.data());
  ids[2] = 90;  // The view sees the caller's buffer as it is now.
  EXPECT_EQ(static_cast<const std::int64_t*>((*view)->GetRawData())[2], 90);

  // A scalar view with an empty shape, which must outlive the view just as `ids` does.
  const double alpha = 0.5;
  absl::StatusOr<std::unique_ptr<library::TensorView>> scalar =
      library::TensorView::Create("alpha", {}, DataType::kFloat64, &alpha, true);
  ASSERT_TRUE(scalar.ok()) << scalar.status();
  EXPECT_EQ((*scalar)->numel(), 1u);
  EXPECT_TRUE((*scalar)->IsScalar());
}

TEST(TensorTest, FloatTensorCopiesOnceAndHandsItsElementsOver) {
  auto data = std::make_unique<float[]>(6);
  // Halves give 0, 0.5, 1, 1.5, 2, 2.5, which float holds exactly, so exact comparison works.
  for (int i = 0; i < 6; ++i) data[i] = static_cast<float>(i) / 2;
  absl::StatusOr<std::unique_ptr<library::FloatTensor>> tensor =
      library::FloatTensor::Create("audio", {2, 3}, data.get());
  ASSERT_TRUE(tensor.ok()) << tensor.status();
  data[0] = 100.0f;  // The tensor has its own copy.
  EXPECT_EQ((*tensor)->type(), DataType::kFloat32);
  EXPECT_THAT((*tensor)->shape(), ElementsAre(2, 3));
  EXPECT_EQ((*tensor)->numel(), 6u);
  EXPECT_FALSE((*tensor)->IsScalar());
  // Saved before `TakeData` so the moved buffer can be compared with it.
  const void* held = (*tensor)->GetRawData();
  EXPECT_NE(held, data.get());
  std::vector<float> taken = (*tensor)->TakeData();
  EXPECT_EQ(taken.data(), held);  // Moved out, not copied again.
  EXPECT_THAT(taken, ElementsAre(0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f));
}

TEST(TensorTest, DataTypeSizes) {
  EXPECT_EQ(*GetDataTypeSize(DataType::kFloat16), 2u);
  EXPECT_EQ(*GetDataTypeSize(DataType::kFloat32), 4u);
  EXPECT_EQ(*GetDataTypeSize(DataType::kFloat64), 8u);
  EXPECT_EQ(*GetDataTypeSize(DataType::kInt32), 4u);
  EXPECT_EQ(*GetDataTypeSize(DataType::kInt64), 8u);
  // The same unlisted value 5 used in the refusal cases; this function's message differs from the
  // "Type is unsupported." that `Create` returns.
  absl::StatusOr<std::size_t> unknown = GetDataTypeSize(static_cast<DataType>(5));
  EXPECT_EQ(unknown.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(unknown.status().message(), "Unsupported data type.");
}

}  // namespace
}  // namespace velkara

/*
 * Checks the local ONNX model path from end to end against small model files read from the folder
 * named by VELKARA_TEST_MODELS. It covers the factory's refusal of paths, OrtModel's creation and
 * input-count errors, and OnnxModel's conversion of tensors in and out. The helpers build
 * one-dimensional tensors from vectors, read a tensor's elements back into a vector, and gather
 * tensors into an ordered list, since inputs bind by position. Models load through
 * LocalModelFactory, or through OrtModel directly when a test must wrap the session or call its
 * raw Forward.
 */
#include "library/backends/onnx/onnx_model.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/backends/onnx/local_model_factory.h"
#include "library/backends/onnx/ort_model.h"

namespace velkara {
namespace {

using library::OnnxModel;
using library::OrtModel;
using library::OrtModelInterface;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Tensors = std::vector<std::unique_ptr<TensorInterface>>;

// EXPECT rather than ASSERT, so a path is still returned: with the variable unset it becomes "/"
// plus the name plus ".onnx", and the caller's load then fails as well.
std::string ModelPath(const std::string& name) {
  const char* dir = std::getenv("VELKARA_TEST_MODELS");
  EXPECT_NE(dir, nullptr) << "VELKARA_TEST_MODELS is not set";
  return std::string(dir == nullptr ? "" : dir) + "/" + name + ".onnx";
}

// Goes through the factory, which chooses the backend from the path. On failure it records the
// status and returns null, so every caller asserts non-null before use.
std::unique_ptr<const LocalModelInterface> Load(const std::string& name) {
  absl::StatusOr<std::unique_ptr<const LocalModelInterface>> model =
      LocalModelFactory().CreateLocalModel({.model_path = ModelPath(name)});
  EXPECT_TRUE(model.ok()) << model.status();
  return model.ok() ? std::move(*model) : nullptr;
}

// One dimension of values.size() elements, never marked scalar; T must have the byte width of
// `type`, since the buffer is read as that type.
template <typename T>
std::unique_ptr<TensorInterface> MakeTensor(const std::string& name, DataType type,
                                            const std::vector<T>& values) {
  absl::StatusOr<std::unique_ptr<TensorInterface>> tensor =
      CreateTensor(name, {static_cast<std::int64_t>(values.size())}, type, values.data(), false);
  EXPECT_TRUE(tensor.ok()) << tensor.status();
  return std::move(*tensor);
}

// Reinterprets the raw buffer as T and copies numel() elements, so T must match the tensor's type;
// a half-precision tensor is read as std::uint16_t bit patterns.
template <typename T>
std::vector<T> Values(const TensorInterface& tensor) {
  const T* data = static_cast<const T*>(tensor.GetRawData());
  return std::vector<T>(data, data + tensor.numel());
}

// A fold over the comma operator pushes in argument order, which fixes the input positions. It is
// needed because an initializer list holds const elements, and a unique_ptr cannot be moved out of
// one.
template <typename... Ts>
Tensors List(Ts... tensors) {
  Tensors list;
  (list.push_back(std::move(tensors)), ...);
  return list;
}

// Only a path whose file name ends in lowercase ".onnx" is taken. The bracket shows the file
// name's extension: "/models.onnx/vad" shows nothing because its dot lies in a folder name, and
// ".ONNX" is refused because case counts.
TEST(LocalModelFactoryTest, RefusesAnythingButTheOnnxExtension) {
  struct Case {
    std::string path;
    std::string shown;  // Between the brackets.
  };
  const Case cases[] = {
      {"/models/vad.ONNX", ".ONNX"},
      {"/models/vad.pt", ".pt"},
      {"/models/vad", ""},
      {"/models/.onnx", ""},
      {"vad.onnx.bak", ".bak"},
      {"/models.onnx/vad", ""},
      {"vad.", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    absl::StatusOr<std::unique_ptr<const LocalModelInterface>> model =
        LocalModelFactory().CreateLocalModel({.model_path = c.path});
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(model.status().message(), "Unsupported model type: [" + c.shown +
                                            "]. Only ONNX (.onnx) and Torch (.pt) are supported.");
  }
  // Options with no path fail with their own message, before any extension is looked at.
  absl::StatusOr<std::unique_ptr<const LocalModelInterface>> model =
      LocalModelFactory().CreateLocalModel({});
  EXPECT_EQ(model.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(model.status().message(), "Model path is not specified!");
}

// The inexact cases match a part of the runtime's text. For the folder the part is empty and
// matches anything, so only the non-empty check below constrains that case.
TEST(OrtModelTest, CreationFailuresAreStatuses) {
  const std::string dir = std::filesystem::path(ModelPath("garbage")).parent_path().string();
  struct Case {
    const char* what;
    std::string path;
    Device device;
    absl::StatusCode code;
    std::string message;  // Exact, or a part of the runtime's own text.
    bool exact;
  };
  // The number in brackets is the device enum's integer value, as the cast to 7 shows.
  const Case cases[] = {
      {"empty path", "", DeviceType::kCPU, absl::StatusCode::kInvalidArgument,
       "|model_weights_file| is empty!", true},
      {"missing file", ModelPath("missing"), DeviceType::kCPU, absl::StatusCode::kNotFound,
       "|model_weights_file| not found!", true},
      {"Metal", ModelPath("add_float"), DeviceType::kMetal, absl::StatusCode::kInvalidArgument,
       "Unsupported device type [2]!", true},
      {"unknown device", ModelPath("add_float"), static_cast<DeviceType>(7),
       absl::StatusCode::kInvalidArgument, "Unsupported device type [7]!", true},
      // The provider check comes before the runtime ever reads the (unloadable) file.
      {"CUDA on a CPU-only runtime", ModelPath("garbage"), Device(DeviceType::kCUDA, 0, {}),
       absl::StatusCode::kInternal,
       "CUDAExecutionProvider is not available although |device| is set to CUDA!", true},
      // The runtime throws for these; the exception must become a status.
      {"not a model", ModelPath("garbage"), DeviceType::kCPU, absl::StatusCode::kInternal,
       "garbage.onnx", false},
      {"a folder", dir, DeviceType::kCPU, absl::StatusCode::kInternal, "", false},
      {"sequence output", ModelPath("sequence_output"), DeviceType::kCPU,
       absl::StatusCode::kInvalidArgument, "Model output 'seq' is not a tensor.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    absl::StatusOr<std::unique_ptr<OrtModel>> model =
        OrtModel::Create(c.path, {.intra_op_num_threads = 1, .device = c.device});
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.status().code(), c.code) << model.status();
    if (c.exact) {
      EXPECT_EQ(model.status().message(), c.message);
    } else {
      EXPECT_THAT(std::string(model.status().message()), HasSubstr(c.message));
      EXPECT_FALSE(model.status().message().empty());
    }
  }
}

// A CUDA device built without an id gets the same option text as id 0.
TEST(OrtModelTest, CudaDeviceIdIsNeverNegative) {
  EXPECT_EQ(library::CudaDeviceIdOption(Device(DeviceType::kCUDA)), "0");
  EXPECT_EQ(library::CudaDeviceIdOption(Device(DeviceType::kCUDA, 0, {})), "0");
  EXPECT_EQ(library::CudaDeviceIdOption(Device(DeviceType::kCUDA, 3, {})), "3");
}

// OrtModel rejects too many values itself with InvalidArgument. Too few pass that check, and the
// runtime's exception becomes an Internal status.
TEST(OrtModelTest, ForwardChecksTheNumberOfValues) {
  absl::StatusOr<std::unique_ptr<OrtModel>> model =
      OrtModel::Create(ModelPath("add_float"), {.intra_op_num_threads = 1});
  ASSERT_TRUE(model.ok()) << model.status();
  EXPECT_THAT((*model)->input_names(), ElementsAre("a", "b"));
  EXPECT_THAT((*model)->output_names(), ElementsAre("sum"));

  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  float data[2] = {1, 2};
  const std::int64_t shape[] = {2};
  // Each value wraps the same two-element array without a copy, so `data` must outlive every
  // value; the sum's second element is 2 + 2 = 4.
  auto make_values = [&](int count) {
    std::vector<Ort::Value> values;
    for (int i = 0; i < count; ++i) {
      values.push_back(Ort::Value::CreateTensor<float>(memory, data, 2, shape, 1));
    }
    return values;
  };
  absl::StatusOr<std::vector<Ort::Value>> too_many = (*model)->Forward(make_values(3));
  EXPECT_EQ(too_many.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(too_many.status().message(), "Model takes 2 inputs, but got 3.");

  absl::StatusOr<std::vector<Ort::Value>> too_few = (*model)->Forward(make_values(1));
  EXPECT_EQ(too_few.status().code(), absl::StatusCode::kInternal);
  EXPECT_FALSE(too_few.status().message().empty());

  absl::StatusOr<std::vector<Ort::Value>> sum = (*model)->Forward(make_values(2));
  ASSERT_TRUE(sum.ok()) << sum.status();
  ASSERT_EQ(sum->size(), 1u);
  EXPECT_EQ((*sum)[0].GetTensorData<float>()[1], 4.0f);
}

TEST(OnnxModelTest, AddsEveryElementTypeOverADynamicDimension) {
  // The vectors are taken by value, so the resizes below shorten this call's copies only. The
  // second pass runs length 1 through the same session to show that the dimension is not fixed.
  auto check = [](const std::string& model_name, DataType type, auto a, auto b, auto expected) {
    SCOPED_TRACE(model_name);
    std::unique_ptr<const LocalModelInterface> model = Load(model_name);
    ASSERT_NE(model, nullptr);
    // Two lengths through the same session: the dimension is dynamic.
    for (std::size_t length : {a.size(), std::size_t{1}}) {
      a.resize(length);
      b.resize(length);
      expected.resize(length);
      Tensors inputs = List(MakeTensor("lhs", type, a), MakeTensor("rhs", type, b));
      absl::StatusOr<Tensors> outputs = model->Forward(inputs);
      ASSERT_TRUE(outputs.ok()) << outputs.status();
      ASSERT_EQ(outputs->size(), 1u);
      const TensorInterface& sum = *(*outputs)[0];
      EXPECT_EQ(sum.name(), "tensor_0");
      EXPECT_EQ(sum.type(), type);
      EXPECT_THAT(sum.shape(), ElementsAre(static_cast<std::int64_t>(length)));
      EXPECT_FALSE(sum.IsScalar());
      // The element type for reading back is taken from `expected`, so each call of the lambda
      // reads its own type.
      EXPECT_EQ(Values<typename decltype(expected)::value_type>(sum), expected);
    }
  };
  check("add_float", DataType::kFloat32, std::vector<float>{1.5f, 2, 3},
        std::vector<float>{0.25f, -2, 10}, std::vector<float>{1.75f, 0, 13});
  // 1e300 + 1e300 stays finite in double, and 0.1 + 0.2 is compared exactly because the expected
  // value comes from the same double addition.
  check("add_double", DataType::kFloat64, std::vector<double>{1e300, 0.1},
        std::vector<double>{1e300, 0.2}, std::vector<double>{2e300, 0.1 + 0.2});
  // 1 << 40 lies outside the 32-bit range, so a matching sum shows the values were not narrowed.
  check("add_int64", DataType::kInt64, std::vector<std::int64_t>{std::int64_t{1} << 40, -7},
        std::vector<std::int64_t>{1, 7}, std::vector<std::int64_t>{(std::int64_t{1} << 40) + 1, 0});
  check("add_int32", DataType::kInt32, std::vector<std::int32_t>{5, -5},
        std::vector<std::int32_t>{6, 5}, std::vector<std::int32_t>{11, 0});
  // Half precision bit patterns: 1.0 + 2.0 = 3.0, 0.5 + 0.5 = 1.0.
  check("add_float16", DataType::kFloat16, std::vector<std::uint16_t>{0x3C00, 0x3800},
        std::vector<std::uint16_t>{0x4000, 0x3800}, std::vector<std::uint16_t>{0x4200, 0x3C00});
}

// The three outputs come back as the input, twice it and its negation, named by position alone.
TEST(OnnxModelTest, OutputsAreNamedByPositionAndInputsBindByPosition) {
  std::unique_ptr<const LocalModelInterface> model = Load("three_outputs");
  ASSERT_NE(model, nullptr);
  // The model's input is called "x"; the tensor's own name plays no part.
  Tensors inputs = List(MakeTensor("not_x", DataType::kFloat32, std::vector<float>{1, -2}));
  absl::StatusOr<Tensors> outputs = model->Forward(inputs);
  ASSERT_TRUE(outputs.ok()) << outputs.status();
  ASSERT_EQ(outputs->size(), 3u);
  EXPECT_EQ((*outputs)[0]->name(), "tensor_0");
  EXPECT_EQ((*outputs)[1]->name(), "tensor_1");
  EXPECT_EQ((*outputs)[2]->name(), "tensor_2");
  EXPECT_THAT(Values<float>(*(*outputs)[0]), ElementsAre(1, -2));
  EXPECT_THAT(Values<float>(*(*outputs)[1]), ElementsAre(2, -4));
  EXPECT_THAT(Values<float>(*(*outputs)[2]), ElementsAre(-1, 2));
  // The inputs are lent, not consumed.
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_THAT(Values<float>(*inputs[0]), ElementsAre(1, -2));
}

// An empty shape has one element, the product of no dimensions. The copy marks no output as
// scalar, whatever its shape.
TEST(OnnxModelTest, ScalarOutputHasAnEmptyShapeAndOneElement) {
  std::unique_ptr<const LocalModelInterface> model = Load("reduce_sum");
  ASSERT_NE(model, nullptr);
  Tensors inputs = List(MakeTensor("x", DataType::kFloat32, std::vector<float>{1, 2, 3.5f}));
  absl::StatusOr<Tensors> outputs = model->Forward(inputs);
  ASSERT_TRUE(outputs.ok()) << outputs.status();
  ASSERT_EQ(outputs->size(), 1u);
  EXPECT_TRUE((*outputs)[0]->shape().empty());
  EXPECT_EQ((*outputs)[0]->numel(), 1u);
  EXPECT_FALSE((*outputs)[0]->IsScalar());
  EXPECT_THAT(Values<float>(*(*outputs)[0]), ElementsAre(6.5f));
}

// A tensor of a type outside the enumeration, as a caller's own implementation might hold.
class OddTensor : public TensorInterface {
 public:
  const std::string& name() const override { return name_; }
  // 9 has no case in the conversion to ONNX types, so wrapping such an input fails before the
  // runtime sees it.
  DataType type() const override { return static_cast<DataType>(9); }
  const std::vector<std::int64_t>& shape() const override { return shape_; }
  std::uint64_t numel() const override { return 1; }
  bool IsScalar() const override { return false; }
  void* GetRawData() override { return &value_; }
  const void* GetRawData() const override { return &value_; }

 private:
  std::string name_ = "odd";
  std::vector<std::int64_t> shape_ = {1};
  float value_ = 0;
};

// Each case loads its own model and builds fresh inputs. An empty expected message means only the
// status code is checked.
TEST(OnnxModelTest, ForwardFailures) {
  struct Case {
    const char* model;
    std::function<Tensors()> inputs;
    absl::StatusCode code;
    std::string message;  // Empty: any text.
  };
  // Makes a new tensor on each call, because each case needs its own unique_ptr inputs.
  auto floats = [] { return MakeTensor("x", DataType::kFloat32, std::vector<float>{1, 2}); };
  // zero_length yields an output with a zero dimension that the tensor refuses. string_output
  // yields a type the conversion back has no case for. The two odd tensors fail in the wrapping of
  // the first one. Three inputs hit OrtModel's count check. One input, or an int64 where float is
  // expected, makes the runtime throw, and that becomes Internal.
  const Case cases[] = {
      {"zero_length", [&] { return List(floats()); }, absl::StatusCode::kInvalidArgument,
       "Tensor can't contain zero dimensions."},
      {"string_output", [&] { return List(floats()); }, absl::StatusCode::kInvalidArgument,
       "Unsupported ONNX data type: 8."},
      {"add_float",
       [] { return List(std::make_unique<OddTensor>(), std::make_unique<OddTensor>()); },
       absl::StatusCode::kInvalidArgument, "Unsupported internal tensor data type: 9."},
      {"add_float", [&] { return List(floats(), floats(), floats()); },
       absl::StatusCode::kInvalidArgument, "Model takes 2 inputs, but got 3."},
      {"add_float", [&] { return List(floats()); }, absl::StatusCode::kInternal, ""},
      {"add_float",
       [&] {
         return List(floats(), MakeTensor("y", DataType::kInt64, std::vector<std::int64_t>{1, 2}));
       },
       absl::StatusCode::kInternal, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    std::unique_ptr<const LocalModelInterface> model = Load(c.model);
    ASSERT_NE(model, nullptr);
    Tensors inputs = c.inputs();
    absl::StatusOr<Tensors> outputs = model->Forward(inputs);
    ASSERT_FALSE(outputs.ok());
    EXPECT_EQ(outputs.status().code(), c.code) << outputs.status();
    if (!c.message.empty()) {
      EXPECT_EQ(outputs.status().message(), c.message);
    }
  }
}

// Passes runtime values on to a real session after noting where their data lives.
class RecordingOrtModel : public OrtModelInterface {
 public:
  explicit RecordingOrtModel(std::unique_ptr<OrtModel> model) : model_(std::move(model)) {}

  absl::StatusOr<std::vector<Ort::Value>> Forward(
      const std::vector<Ort::Value>& inputs) const override {
    for (const Ort::Value& value : inputs) seen_.push_back(value.GetTensorRawData());
    return model_->Forward(inputs);
  }

  mutable std::vector<const void*> seen_;

 private:
  std::unique_ptr<OrtModel> model_;
};

// OnnxModel is built directly so that the recorder can sit in front of the real session.
// `recorder` stays valid while `model` owns it.
TEST(OnnxModelTest, InputsReachTheRuntimeWithoutACopy) {
  absl::StatusOr<std::unique_ptr<OrtModel>> ort_model =
      OrtModel::Create(ModelPath("add_float"), {.intra_op_num_threads = 1});
  ASSERT_TRUE(ort_model.ok()) << ort_model.status();
  auto recording = std::make_unique<RecordingOrtModel>(std::move(*ort_model));
  RecordingOrtModel* recorder = recording.get();
  OnnxModel model(std::move(recording),
                  Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault));

  // The second input lends the caller's own buffer.
  const std::vector<float> lent = {4, 5, 6};
  // The view points at `lent` rather than copying it, so `lent` must outlive the Forward call.
  absl::StatusOr<std::unique_ptr<library::TensorView>> view =
      library::TensorView::Create("b", {3}, DataType::kFloat32, lent.data(), false);
  ASSERT_TRUE(view.ok()) << view.status();
  Tensors inputs =
      List(MakeTensor("a", DataType::kFloat32, std::vector<float>{1, 2, 3}), *std::move(view));
  absl::StatusOr<Tensors> outputs = model.Forward(inputs);
  ASSERT_TRUE(outputs.ok()) << outputs.status();
  // Equal pointers show that both the owned tensor's buffer and the lent buffer reached the
  // session as they were.
  EXPECT_THAT(recorder->seen_, ElementsAre(inputs[0]->GetRawData(), lent.data()));
  EXPECT_THAT(Values<float>(*(*outputs)[0]), ElementsAre(5, 7, 9));
  EXPECT_THAT(lent, ElementsAre(4, 5, 6));
  // The output is a copy that owns its memory, apart from every input, and a float output can be
  // taken out of its tensor without another copy.
  const void* output = (*outputs)[0]->GetRawData();
  EXPECT_NE(output, inputs[0]->GetRawData());
  EXPECT_NE(output, lent.data());
  // Float32 outputs are built as FloatTensor. TakeData hands over the vector itself, so its data
  // pointer is the tensor's.
  auto* floats = dynamic_cast<library::FloatTensor*>((*outputs)[0].get());
  ASSERT_NE(floats, nullptr);
  std::vector<float> taken = floats->TakeData();
  EXPECT_EQ(taken.data(), output);
  EXPECT_THAT(taken, ElementsAre(5, 7, 9));
}

// Four threads make 25 calls each on one model, every call with its own base: thread 2, call 3
// gives base 2003 and expects {2004, 2004}. Each thread counts failures in its own slot, and the
// slots are read only after every join.
TEST(OnnxModelTest, ConcurrentForwardCallsShareOneSession) {
  std::unique_ptr<const LocalModelInterface> model = Load("add_float");
  ASSERT_NE(model, nullptr);
  constexpr int kThreads = 4;
  constexpr int kCalls = 25;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int call = 0; call < kCalls; ++call) {
        const float base = static_cast<float>(t * 1000 + call);
        Tensors inputs = List(MakeTensor("a", DataType::kFloat32, std::vector<float>{base, 1}),
                              MakeTensor("b", DataType::kFloat32, std::vector<float>{1, base}));
        absl::StatusOr<Tensors> outputs = model->Forward(inputs);
        if (!outputs.ok() ||
            Values<float>(*(*outputs)[0]) != std::vector<float>{base + 1, base + 1}) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(failures, ::testing::Each(0));
}

}  // namespace
}  // namespace velkara

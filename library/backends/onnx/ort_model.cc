/*
 * Builds an ONNX Runtime session from a model file and runs it on runtime values. Create checks
 * the path and the device type, then calls CreateSession inside one try block. CreateSession makes
 * an environment and session options, adds the CUDA provider when asked, and loads the session. It
 * then reads each input's and output's name and shape with ReadPorts, logs them and hands the
 * session, the names and the environment to the constructor. The constructor keeps pointers into
 * the stored names, which Forward passes to Session::Run, and the destructor releases the session
 * before the environment.
 */
#include "library/backends/onnx/ort_model.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "library/backends/onnx/ort_environment.h"
#include "library/common/logging.h"

namespace velkara::library {
namespace {

constexpr char kCudaProvider[] = "CUDAExecutionProvider";

// Deleter for the options that CreateCUDAProviderOptions allocates, so they are released both when
// AppendCudaProvider returns and when a later runtime call throws.
struct CudaOptionsReleaser {
  void operator()(OrtCUDAProviderOptionsV2* options) const {
    Ort::GetApi().ReleaseCUDAProviderOptions(options);
  }
};

// Asks for the CUDA execution provider on `device`. Returns an error status when the runtime lacks
// it; the runtime's own refusals are thrown.
absl::Status AppendCudaProvider(const Device& device, Ort::SessionOptions& session_options) {
  // The providers built into the loaded runtime; checking this list first gives a runtime without
  // CUDA the status below before any options are made.
  const std::vector<std::string> providers = Ort::GetAvailableProviders();
  if (std::find(providers.begin(), providers.end(), kCudaProvider) == providers.end()) {
    return absl::InternalError(
        "CUDAExecutionProvider is not available although |device| is set to CUDA!");
  }
  OrtCUDAProviderOptionsV2* raw_options = nullptr;
  Ort::ThrowOnError(Ort::GetApi().CreateCUDAProviderOptions(&raw_options));
  std::unique_ptr<OrtCUDAProviderOptionsV2, CudaOptionsReleaser> cuda_options(raw_options);
  // For example, index 2 gives "2" and index -1 gives "0".
  const std::string device_id = CudaDeviceIdOption(device);
  const char* keys[] = {"device_id"};
  const char* values[] = {device_id.c_str()};
  // One key and one value, so the count is 1; the count has to match the length of both arrays.
  Ort::ThrowOnError(Ort::GetApi().UpdateCUDAProviderOptions(cuda_options.get(), keys, values, 1));
  Ort::ThrowOnError(Ort::GetApi().SessionOptionsAppendExecutionProvider_CUDA_V2(
      session_options, cuda_options.get()));
  return absl::OkStatus();
}

// The name and shape of one model input or output, with one entry in dims per axis, exactly as
// GetShape returns them.
struct TensorPort {
  std::string name;
  std::vector<std::int64_t> dims;
};

// Reads the names and shapes of the session's inputs (`inputs` true) or outputs. A port that is not
// a tensor (a sequence, a map, an optional) has no shape to read and is refused.
absl::StatusOr<std::vector<TensorPort>> ReadPorts(const Ort::Session& session, bool inputs) {
  Ort::AllocatorWithDefaultOptions allocator;
  const std::size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
  std::vector<TensorPort> ports;
  ports.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    TensorPort port;
    // The allocated name is copied into a std::string before the temporary that owns it is
    // destroyed at the end of this statement.
    port.name = (inputs ? session.GetInputNameAllocated(i, allocator)
                        : session.GetOutputNameAllocated(i, allocator))
                    .get();
    Ort::TypeInfo type_info = inputs ? session.GetInputTypeInfo(i) : session.GetOutputTypeInfo(i);
    // Checked before GetTensorTypeAndShapeInfo, which only applies to tensor ports.
    if (type_info.GetONNXType() != ONNX_TYPE_TENSOR) {
      return absl::InvalidArgumentError(absl::StrCat("Model ", inputs ? "input" : "output", " '",
                                                     port.name, "' is not a tensor."));
    }
    port.dims = type_info.GetTensorTypeAndShapeInfo().GetShape();
    ports.push_back(std::move(port));
  }
  return ports;
}

// Writes one line per port; for example, name "x" with dims {1,-1,80} becomes " - x: [1,-1,80]"
// followed by a newline. No ports give an empty string.
std::string DescribePorts(const std::vector<TensorPort>& ports) {
  std::string text;
  for (const TensorPort& port : ports) {
    absl::StrAppend(&text, " - ", port.name, ": [", absl::StrJoin(port.dims, ","), "]\n");
  }
  return text;
}

absl::StatusOr<std::unique_ptr<OrtModel>> CreateSession(const std::string& model_weights_file,
                                                        const OrtModel::InferenceOptions& options,
                                                        absl::Time start) {
  // Each model gets a fresh environment, which is moved into the OrtModel so it lives as long as
  // the session created in it.
  Ort::Env env = NewOrtEnvironment("OrtModel");
  Ort::SessionOptions session_options;
  session_options.SetIntraOpNumThreads(options.intra_op_num_threads);
  session_options.SetExecutionMode(ExecutionMode::ORT_PARALLEL);
  const bool cuda = options.device.type == DeviceType::kCUDA;
  if (cuda) {
    // The provider has to be in the session options before the session is constructed below,
    // because construction reads them.
    if (absl::Status status = AppendCudaProvider(options.device, session_options); !status.ok()) {
      return status;
    }
  }
  session_options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_EXTENDED);
  // Loads and optimises the graph; any refusal here throws, and Create turns it into a status.
  auto session = std::make_unique<Ort::Session>(env, model_weights_file.c_str(), session_options);

  absl::StatusOr<std::vector<TensorPort>> inputs = ReadPorts(*session, /*inputs=*/true);
  if (!inputs.ok()) return inputs.status();
  absl::StatusOr<std::vector<TensorPort>> outputs = ReadPorts(*session, /*inputs=*/false);
  if (!outputs.ok()) return outputs.status();
  // Every port carries a name and a shape, so the two lists of each side always agree in length;
  // a model without inputs or without outputs is what these checks catch.
  if (inputs->empty() || outputs->empty()) {
    return absl::InternalError("|input_names| or |output_names| is empty!");
  }

  // `start` is taken in Create before any runtime object exists, so the logged duration covers the
  // environment, the options and the load.
  VLOG(1) << "Loaded ONNX model to [" << (cuda ? "CUDA" : "CPU") << "]-device from ["
          << model_weights_file << "] in [" << absl::FormatDuration(absl::Now() - start)
          << "]. Input tensor names and dimensions:\n"
          << DescribePorts(*inputs) << "Output tensor names and dimensions:\n"
          << DescribePorts(*outputs);

  // The names are moved out of the ports, which are not read again.
  std::vector<std::string> input_names;
  for (TensorPort& port : *inputs) input_names.push_back(std::move(port.name));
  std::vector<std::string> output_names;
  for (TensorPort& port : *outputs) output_names.push_back(std::move(port.name));
  return std::make_unique<OrtModel>(std::move(session), std::move(input_names),
                                    std::move(output_names), std::move(env));
}

}  // namespace

// std::max clamps every negative index to 0; for example, 3 gives "3" and -1 gives "0".
std::string CudaDeviceIdOption(const Device& device) {
  return std::to_string(std::max<int>(device.index, 0));
}

absl::StatusOr<std::unique_ptr<OrtModel>> OrtModel::Create(const std::string& model_weights_file,
                                                           const InferenceOptions& options) {
  // The cheap checks come first (empty path, existence, device type), before any runtime object is
  // made.
  if (model_weights_file.empty()) {
    return absl::InvalidArgumentError("|model_weights_file| is empty!");
  }
  std::error_code error;
  // The error_code overload does not throw, and a failed status query is reported as NotFound in
  // the same way as a missing file.
  const std::filesystem::file_status status = std::filesystem::status(model_weights_file, error);
  if (error || !std::filesystem::exists(status)) {
    return absl::NotFoundError("|model_weights_file| not found!");
  }
  if (options.device.type != DeviceType::kCPU && options.device.type != DeviceType::kCUDA) {
    return absl::InvalidArgumentError(
        absl::StrCat("Unsupported device type [", static_cast<int>(options.device.type), "]!"));
  }
  const absl::Time start = absl::Now();
  // The runtime's wrapper reports every failure (an unreadable or invalid file, a folder, a device
  // id the provider rejects) by throwing; none of that may reach the caller.
  try {
    // The status or model from CreateSession is passed through unchanged.
    return CreateSession(model_weights_file, options, start);
  } catch (const std::exception& e) {
    return absl::InternalError(e.what());
  }
}

OrtModel::OrtModel(std::unique_ptr<Ort::Session> session, std::vector<std::string> input_names,
                   std::vector<std::string> output_names, Ort::Env env)
    : session_(std::move(session)),
      input_names_(std::move(input_names)),
      output_names_(std::move(output_names)),
      env_(std::move(env)) {
  CHECK(session_ != nullptr) << "session";
  // Filled after the members are moved in, so the pointers refer to the strings this object owns;
  // nothing shown changes input_names_ or output_names_ later, which keeps the pointers valid.
  for (const std::string& name : input_names_) input_name_pointers_.push_back(name.c_str());
  for (const std::string& name : output_names_) output_name_pointers_.push_back(name.c_str());
}

OrtModel::~OrtModel() {
  // The session must go before the environment it was created in.
  session_.reset();
}

absl::StatusOr<std::vector<Ort::Value>> OrtModel::Forward(
    const std::vector<Ort::Value>& inputs) const {
  // More values than names would make Run read past the end of input_name_pointers_; fewer values
  // are passed on, and the runtime decides what to do with them.
  if (inputs.size() > input_names_.size()) {
    return absl::InvalidArgumentError(
        absl::StrCat("Model takes ", input_names_.size(), " inputs, but got ", inputs.size(), "."));
  }
  try {
    // The first inputs.size() names bind the values in order.
    return session_->Run(Ort::RunOptions{nullptr}, input_name_pointers_.data(), inputs.data(),
                         inputs.size(), output_name_pointers_.data(), output_name_pointers_.size());
  } catch (const std::exception& e) {
    // The runtime's message becomes the status message.
    return absl::InternalError(e.what());
  }
}

}  // namespace velkara::library

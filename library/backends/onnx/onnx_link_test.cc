// Proves that ONNX Runtime links and runs: one step of the Silero VAD model through the C API, in
// the library's environment.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gtest/gtest.h"
#include "library/backends/onnx/ort_environment.h"
#include "onnxruntime_c_api.h"

namespace {

// Turns a failing C API status into a nonfatal test failure carrying the runtime's message, then
// releases the status; a null status means success. The test goes on after a failure, so the
// assertions that follow catch the null handles it leaves.
class OrtCheck {
 public:
  explicit OrtCheck(const OrtApi* api) : api_(api) {}
  void operator()(OrtStatus* status) const {
    if (status == nullptr) return;
    ADD_FAILURE() << api_->GetErrorMessage(status);
    api_->ReleaseStatus(status);
  }

 private:
  const OrtApi* api_;
};

TEST(OnnxRuntimeTest, RunsTheVadModel) {
  const char* model_path = std::getenv("VELKARA_VAD_MODEL");
  ASSERT_NE(model_path, nullptr);
  // Null when the linked runtime does not offer the API version these headers were built for.
  const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  ASSERT_NE(api, nullptr);
  OrtCheck check(api);

  // The environment comes from the library's own factory. owned_env holds it to the end of the
  // test, past the session released below.
  Ort::Env owned_env = velkara::library::NewOrtEnvironment("velkara-test");
  OrtEnv* env = owned_env;
  OrtSessionOptions* options = nullptr;
  check(api->CreateSessionOptions(&options));
  check(api->SetIntraOpNumThreads(options, 1));
  OrtSession* session = nullptr;
  check(api->CreateSession(env, model_path, options, &session));
  ASSERT_NE(session, nullptr);

  OrtMemoryInfo* memory = nullptr;
  check(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
  std::vector<float> audio(512, 0.0f);
  std::vector<float> state(2 * 1 * 128, 0.0f);
  std::int64_t sample_rate = 16000;
  const std::int64_t audio_shape[] = {1, 512};
  const std::int64_t state_shape[] = {2, 1, 128};
  OrtValue* inputs[3] = {};
  // Each tensor wraps its vector's buffer without a copy, so audio, state and sample_rate must
  // outlive the values released at the end. The rate is a scalar, given no shape and zero
  // dimensions.
  check(api->CreateTensorWithDataAsOrtValue(memory, audio.data(), audio.size() * sizeof(float),
                                            audio_shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                            &inputs[0]));
  check(api->CreateTensorWithDataAsOrtValue(memory, state.data(), state.size() * sizeof(float),
                                            state_shape, 3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                            &inputs[1]));
  check(api->CreateTensorWithDataAsOrtValue(memory, &sample_rate, sizeof(sample_rate), nullptr, 0,
                                            ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[2]));
  const char* input_names[] = {"input", "state", "sr"};
  const char* output_names[] = {"output", "stateN"};
  OrtValue* outputs[2] = {};
  // Inputs and outputs bind by these names. Both outputs are requested, and only the first is
  // checked.
  check(api->Run(session, nullptr, input_names, inputs, 3, output_names, 2, outputs));
  ASSERT_NE(outputs[0], nullptr);
  float* probability = nullptr;
  check(api->GetTensorMutableData(outputs[0], reinterpret_cast<void**>(&probability)));
  EXPECT_GE(*probability, 0.0f);
  EXPECT_LT(*probability, 0.5f);  // Silence.

  for (OrtValue* v : outputs) api->ReleaseValue(v);
  for (OrtValue* v : inputs) api->ReleaseValue(v);
  api->ReleaseMemoryInfo(memory);
  api->ReleaseSession(session);
  api->ReleaseSessionOptions(options);
}

}  // namespace

/*
 * Builds a voice-activity detector from a creation config. It accepts only the local alternative,
 * then requires a non-empty model path, then a CPU device, and passes the local default config and
 * path to `library::OnnxSileroVad::Create`. Each failed check returns InvalidArgument before any
 * model is loaded.
 */
#include "library/speech/vad/vad_factory.h"

#include <sstream>
#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "library/common/logging.h"
#include "library/speech/vad/local/onnx_silero_vad.h"

namespace velkara {

absl::StatusOr<std::unique_ptr<VADInterface>> VADFactory::CreateVAD(
    const VADCreationConfig& config) const {
  VLOG(1) << "VADFactory::CreateVAD: Creating VAD instance.";
  const absl::Time start = absl::Now();
  // `std::get_if` yields null for any other alternative of the variant, so those configs fail
  // here.
  const auto* local = std::get_if<LocalVADConfig>(&config);
  if (local == nullptr) return absl::InvalidArgumentError("Local VAD is not configured!");
  VLOG(1) << "CreateLocalVAD: Creating local VAD with model path: " << local->model_path << ".";
  if (local->model_path.empty()) return absl::InvalidArgumentError("Model path is not specified!");
  // This is checked after the path, so an empty path on a non-CPU device reports the path error.
  if (local->device.type != DeviceType::kCPU) {
    std::ostringstream device;
    device << local->device;
    return absl::InvalidArgumentError(
        absl::StrCat("Local VAD can only be created on CPU! Got: ", device.str()));
  }
  VLOG(1) << "CreateLocalVAD: Creating ONNX Silero VAD on CPU.";
  absl::StatusOr<std::unique_ptr<library::OnnxSileroVad>> vad =
      library::OnnxSileroVad::Create(local->default_config, local->model_path);
  if (!vad.ok()) return vad.status();
  VLOG(1) << "VADFactory::CreateVAD: Successfully created VAD instance in ["
          << absl::ToDoubleSeconds(absl::Now() - start) << "] seconds.";
  // Converts the concrete detector pointer to the interface pointer.
  return std::unique_ptr<VADInterface>(*std::move(vad));
}

}  // namespace velkara

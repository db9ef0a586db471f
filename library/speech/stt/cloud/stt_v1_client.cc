#include "library/speech/stt/cloud/stt_v1_client.h"

#include <optional>
#include <utility>

#include "library/common/logging.h"
#include "library/core/remote_call.h"
#include "library/speech/remote_speech_call.h"
#include "library/speech/stt/cloud/stt_v1_stream_reader_writer.h"

namespace velkara::library {

absl::StatusOr<std::unique_ptr<SttV1Client>> SttV1Client::Create(
    const std::string& api_key, const SpeechRecognitionConfig& default_config) {
  VLOG(1) << "SttV1Client::Create: Creating STT v1 client.";
  if (api_key.empty()) return absl::InvalidArgumentError("Velkara API key is empty!");
  return std::make_unique<SttV1Client>(
      SpeechToTextService::NewStub(CreateRemoteServiceChannel(kDefaultSpeechEndpoint)), api_key,
      default_config);
}

SttV1Client::SttV1Client(std::unique_ptr<SpeechToTextService::StubInterface> stub,
                         const std::string& api_key, const SpeechRecognitionConfig& default_config)
    : stub_(std::move(stub)), api_key_(api_key), default_config_(default_config) {
  CHECK(stub_ != nullptr) << "stub";
  VLOG(1) << "SttV1Client: Successfully created STT v1 client with API key length: "
          << api_key_.size() << ".";
}

ModelProperties SttV1Client::model_properties() const { return ModelProperties(); }

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> SttV1Client::RecognizeSpeech(
    AudioChunk&& audio, OptionalConfig /*config*/) const {
  VLOG(1) << "SttV1Client::RecognizeSpeech: Processing audio chunk with size: " << audio.data.size()
          << " samples, sample rate: " << audio.sample_rate << ".";
  if (audio.data.empty()) return absl::InvalidArgumentError("Audio chunk is empty.");

  VLOG(2) << "SttV1Client::RecognizeSpeech: Creating gRPC context with timeout: "
          << kStreamTranscribeTimeout << ".";
  std::unique_ptr<grpc::ClientContext> context =
      NewRemoteCallContext(api_key_, kStreamTranscribeTimeout);

  VLOG(2) << "SttV1Client::RecognizeSpeech: Creating stream reader writer.";
  std::unique_ptr<SttV1StreamReaderWriter::ReaderWriter> reader_writer =
      stub_->StreamTranscribe(context.get());
  if (reader_writer == nullptr) return absl::InternalError("Failed to create reader writer.");

  VLOG(2) << "SttV1Client::RecognizeSpeech: Writing configuration with language code: "
          << static_cast<int>(kDefaultLanguageCode) << ".";
  SttV1StreamReaderWriter::StreamTranscribeRequest request;
  request.mutable_config()->set_language_code(kDefaultLanguageCode);
  if (!reader_writer->Write(request)) return absl::InternalError("Failed to write configuration.");

  VLOG(1) << "SttV1Client::RecognizeSpeech: Creating stream reader writer wrapper.";
  auto stream =
      std::make_unique<SttV1StreamReaderWriter>(std::move(reader_writer), std::move(context));
  if (!stream->Write(std::move(audio))) {
    return absl::InternalError("Failed to write audio content.");
  }
  stream->Close();
  return stream;
}

}  // namespace velkara::library

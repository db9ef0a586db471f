/*
 * Remote speech-recognition client. RecognizeSpeech opens one bidirectional StreamTranscribe call,
 * through ParsingReaderWriter when the client has a channel or through the stub otherwise. It
 * sends a configuration request, writes the whole audio, closes the writing side and returns the
 * stream for reading.
 */
#include "library/speech/stt/cloud/stt_v1_client.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "library/common/logging.h"
#include "library/core/remote_call.h"
#include "library/speech/remote_speech_call.h"
#include "library/speech/stt/cloud/stt_v1_stream_reader_writer.h"

namespace velkara::library {
namespace {

using StreamTranscribeRequest = SttV1StreamReaderWriter::StreamTranscribeRequest;
using StreamTranscribeResponse = SttV1StreamReaderWriter::StreamTranscribeResponse;

// The call with its responses left as bytes.
using RawCall = grpc::ClientReaderWriter<StreamTranscribeRequest, grpc::ByteBuffer>;
using RawCallFactory =
    grpc::internal::ClientReaderWriterFactory<StreamTranscribeRequest, grpc::ByteBuffer>;

constexpr char kStreamTranscribeMethod[] =
    "/ai.velkara.speech_to_text.v1alpha.SpeechToTextService/StreamTranscribe";

// A `StreamTranscribe` call whose responses arrive as bytes and are parsed here, so that a
// response that cannot be parsed ends the call with an error (see `ResponseParser`).
class ParsingReaderWriter final : public SttV1StreamReaderWriter::ReaderWriter {
 public:
  // Starts the call; `context` must outlive it.
  ParsingReaderWriter(grpc::ChannelInterface* channel, const grpc::internal::RpcMethod& method,
                      grpc::ClientContext* context)
      : call_(RawCallFactory::Create(channel, method, context)), parser_(context) {}

  void WaitForInitialMetadata() override { call_->WaitForInitialMetadata(); }

  bool NextMessageSize(std::uint32_t* size) override { return call_->NextMessageSize(size); }

  // Read and Finish go through the parser, so an unparsable response cancels the call and becomes
  // Finish's status. Every other member forwards straight to the raw call.
  bool Read(StreamTranscribeResponse* response) override { return parser_.Read(*call_, response); }

  bool Write(const StreamTranscribeRequest& request, grpc::WriteOptions options) override {
    return call_->Write(request, options);
  }

  bool WritesDone() override { return call_->WritesDone(); }

  grpc::Status Finish() override { return parser_.Finish(call_->Finish()); }

 private:
  const std::unique_ptr<RawCall> call_;
  ResponseParser<StreamTranscribeResponse> parser_;
};

}  // namespace

absl::StatusOr<std::unique_ptr<SttV1Client>> SttV1Client::Create(
    const std::string& api_key, const SpeechRecognitionConfig& default_config) {
  VLOG(1) << "SttV1Client::Create: Creating STT v1 client.";
  // An empty key is rejected before any channel is made.
  if (api_key.empty()) return absl::InvalidArgumentError("Velkara API key is empty!");
  return std::make_unique<SttV1Client>(CreateRemoteServiceChannel(kDefaultSpeechEndpoint), api_key,
                                       default_config);
}

// A null channel aborts in CheckedChannel. A client built this way has a non-null channel_, so
// each RecognizeSpeech call goes through ParsingReaderWriter and stream_transcribe_, not the stub.
SttV1Client::SttV1Client(std::shared_ptr<grpc::ChannelInterface> channel,
                         const std::string& api_key, const SpeechRecognitionConfig& default_config)
    : stub_(SpeechToTextService::NewStub(CheckedChannel(channel))),
      channel_(std::move(channel)),
      stream_transcribe_(std::make_unique<const grpc::internal::RpcMethod>(
          kStreamTranscribeMethod, grpc::internal::RpcMethod::BIDI_STREAMING, channel_)),
      api_key_(api_key),
      default_config_(default_config) {
  VLOG(1) << "SttV1Client: Successfully created STT v1 client with API key length: "
          << api_key_.size() << ".";
}

// This constructor leaves channel_ empty, so RecognizeSpeech falls back to the stub's own
// StreamTranscribe. A null stub aborts.
SttV1Client::SttV1Client(std::unique_ptr<SpeechToTextService::StubInterface> stub,
                         const std::string& api_key, const SpeechRecognitionConfig& default_config)
    : stub_(std::move(stub)), api_key_(api_key), default_config_(default_config) {
  CHECK(stub_ != nullptr) << "stub";
  VLOG(1) << "SttV1Client: Successfully created STT v1 client with API key length: "
          << api_key_.size() << ".";
}

ModelProperties SttV1Client::model_properties() const { return ModelProperties(); }

// The per-call config is ignored, and the language code always comes from kDefaultLanguageCode.
absl::StatusOr<std::unique_ptr<InputStream<std::string>>> SttV1Client::RecognizeSpeech(
    AudioChunk&& audio, OptionalConfig /*config*/) const {
  VLOG(1) << "SttV1Client::RecognizeSpeech: Processing audio chunk with size: " << audio.data.size()
          << " samples, sample rate: " << audio.sample_rate << ".";
  // Empty audio fails before any context or call is created.
  if (audio.data.empty()) return absl::InvalidArgumentError("Audio chunk is empty.");

  VLOG(2) << "SttV1Client::RecognizeSpeech: Creating gRPC context with timeout: "
          << kStreamTranscribeTimeout << ".";
  // The reader-writer gets only context.get(), so the context is later moved into the stream,
  // which must keep it alive for as long as the call runs.
  std::unique_ptr<grpc::ClientContext> context =
      NewRemoteCallContext(api_key_, kStreamTranscribeTimeout);

  VLOG(2) << "SttV1Client::RecognizeSpeech: Creating stream reader writer.";
  std::unique_ptr<SttV1StreamReaderWriter::ReaderWriter> reader_writer;
  if (channel_ != nullptr) {
    reader_writer =
        std::make_unique<ParsingReaderWriter>(channel_.get(), *stream_transcribe_, context.get());
  } else {
    reader_writer = stub_->StreamTranscribe(context.get());
  }
  // Only the stub path can yield null here.
  if (reader_writer == nullptr) return absl::InternalError("Failed to create reader writer.");

  VLOG(2) << "SttV1Client::RecognizeSpeech: Writing configuration with language code: "
          << static_cast<int>(kDefaultLanguageCode) << ".";
  // The first request carries only the configuration; the audio follows in a later write.
  StreamTranscribeRequest request;
  request.mutable_config()->set_language_code(kDefaultLanguageCode);
  if (!reader_writer->Write(request)) return absl::InternalError("Failed to write configuration.");

  VLOG(1) << "SttV1Client::RecognizeSpeech: Creating stream reader writer wrapper.";
  auto stream =
      std::make_unique<SttV1StreamReaderWriter>(std::move(reader_writer), std::move(context));
  // All audio goes in one write. Close then ends the writing side so the service can finish the
  // transcript, which leaves the caller only reading.
  if (!stream->Write(std::move(audio))) {
    return absl::InternalError("Failed to write audio content.");
  }
  stream->Close();
  return stream;
}

}  // namespace velkara::library

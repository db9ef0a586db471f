#ifndef VELKARA_TESTS_FAKES_FAKE_SPEECH_TO_TEXT_SERVICE_H_
#define VELKARA_TESTS_FAKES_FAKE_SPEECH_TO_TEXT_SERVICE_H_

// A scriptable stand-in for the remote speech-to-text service, served by a `LoopbackServer`. By
// default a call reads every request until the client closes its side, then answers.
// `RawSpeechToTextService` serves the same call but answers with bytes the test chooses, which
// need not be a valid response message.
//
// Example:
//   FakeSpeechToTextService service;
//   service.stream_transcribe.Enqueue({.responses = {final_result}});
//   RawSpeechToTextService raw;
//   raw.stream_transcribe.Enqueue({.responses = {RawBytes(final_result.SerializeAsString()),
//                                                RawBytes("\xff")}});
//
// Thread safety: thread-safe, as its `ScriptedMethod` is.

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/method_handler.h>

#include <string>

#include "ai/velkara/speech_to_text/v1alpha/speech_to_text.grpc.pb.h"
#include "tests/fakes/scripted_method.h"

namespace velkara::testing {

class FakeSpeechToTextService final
    : public ai::velkara::speech_to_text::v1alpha::SpeechToTextService::Service {
 public:
  using StreamTranscribeRequest = ai::velkara::speech_to_text::v1alpha::StreamTranscribeRequest;
  using StreamTranscribeResponse = ai::velkara::speech_to_text::v1alpha::StreamTranscribeResponse;

  grpc::Status StreamTranscribe(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<StreamTranscribeResponse, StreamTranscribeRequest>* stream)
      override {
    return stream_transcribe.HandleBidiStreaming(context, stream);
  }

  ScriptedMethod<StreamTranscribeRequest, StreamTranscribeResponse> stream_transcribe;
};

// Answers `StreamTranscribe` with raw bytes: a response message's serialized form, or bytes that
// are not one, as a faulty service or a corrupted transfer would send.
class RawSpeechToTextService final : public grpc::Service {
 public:
  using StreamTranscribeRequest = ai::velkara::speech_to_text::v1alpha::StreamTranscribeRequest;

  RawSpeechToTextService() {
    AddMethod(new grpc::internal::RpcServiceMethod(
        "/ai.velkara.speech_to_text.v1alpha.SpeechToTextService/StreamTranscribe",
        grpc::internal::RpcMethod::BIDI_STREAMING,
        new grpc::internal::BidiStreamingHandler<RawSpeechToTextService, StreamTranscribeRequest,
                                                 grpc::ByteBuffer>(
            [](RawSpeechToTextService* service, grpc::ServerContext* context,
               grpc::ServerReaderWriter<grpc::ByteBuffer, StreamTranscribeRequest>* stream) {
              return service->stream_transcribe.HandleBidiStreaming(context, stream);
            },
            this)));
  }

  ScriptedMethod<StreamTranscribeRequest, grpc::ByteBuffer> stream_transcribe;
};

}  // namespace velkara::testing

#endif  // VELKARA_TESTS_FAKES_FAKE_SPEECH_TO_TEXT_SERVICE_H_

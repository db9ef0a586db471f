#ifndef VELKARA_TESTS_FAKES_FAKE_SPEECH_TO_TEXT_SERVICE_H_
#define VELKARA_TESTS_FAKES_FAKE_SPEECH_TO_TEXT_SERVICE_H_

// A scriptable stand-in for the remote speech-to-text service, served by a `LoopbackServer`. By
// default a call reads every request until the client closes its side, then answers.
//
// Example:
//   FakeSpeechToTextService service;
//   service.stream_transcribe.Enqueue({.responses = {final_result}});
//
// Thread safety: thread-safe, as its `ScriptedMethod` is.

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

}  // namespace velkara::testing

#endif  // VELKARA_TESTS_FAKES_FAKE_SPEECH_TO_TEXT_SERVICE_H_

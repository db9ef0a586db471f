#ifndef VELKARA_TESTS_FAKES_FAKE_TEXT_TO_SPEECH_SERVICE_H_
#define VELKARA_TESTS_FAKES_FAKE_TEXT_TO_SPEECH_SERVICE_H_

// A scriptable stand-in for the remote text-to-speech service, served by a `LoopbackServer`.
// `RawTextToSpeechService` serves the same synthesis call but answers with bytes the test chooses,
// which need not be a valid response message.
//
// Example:
//   FakeTextToSpeechService service;
//   service.synthesize_speech.Enqueue({.responses = {chunk1, chunk2}});
//   RawTextToSpeechService raw;
//   raw.synthesize_speech.Enqueue({.responses = {RawBytes(chunk1.SerializeAsString()),
//                                                RawBytes("\xff")}});
//
// Thread safety: thread-safe, as its `ScriptedMethod`s are.

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/method_handler.h>

#include "ai/velkara/tts/v1alpha/text_to_speech_v1alpha.grpc.pb.h"
#include "tests/fakes/scripted_method.h"

namespace velkara::testing {

class FakeTextToSpeechService final : public ai::velkara::tts::v1alpha::TextToSpeech::Service {
 public:
  using ListVoicesRequest = ai::velkara::tts::v1alpha::ListVoicesRequest;
  using ListVoicesResponse = ai::velkara::tts::v1alpha::ListVoicesResponse;
  using SynthesizeSpeechRequest = ai::velkara::tts::v1alpha::SynthesizeSpeechRequest;
  using SynthesizeSpeechResponse = ai::velkara::tts::v1alpha::SynthesizeSpeechResponse;

  grpc::Status ListVoices(grpc::ServerContext* context, const ListVoicesRequest* request,
                          ListVoicesResponse* response) override {
    return list_voices.HandleUnary(context, *request, response);
  }
  grpc::Status SyncSynthesizeSpeech(grpc::ServerContext* context,
                                    const SynthesizeSpeechRequest* request,
                                    SynthesizeSpeechResponse* response) override {
    return sync_synthesize_speech.HandleUnary(context, *request, response);
  }
  grpc::Status SynthesizeSpeech(grpc::ServerContext* context,
                                const SynthesizeSpeechRequest* request,
                                grpc::ServerWriter<SynthesizeSpeechResponse>* writer) override {
    return synthesize_speech.HandleServerStreaming(context, *request, writer);
  }

  ScriptedMethod<ListVoicesRequest, ListVoicesResponse> list_voices;
  ScriptedMethod<SynthesizeSpeechRequest, SynthesizeSpeechResponse> sync_synthesize_speech;
  ScriptedMethod<SynthesizeSpeechRequest, SynthesizeSpeechResponse> synthesize_speech;
};

// Answers `SynthesizeSpeech` with raw bytes: a response message's serialized form, or bytes that
// are not one, as a faulty service or a corrupted transfer would send.
class RawTextToSpeechService final : public grpc::Service {
 public:
  using SynthesizeSpeechRequest = ai::velkara::tts::v1alpha::SynthesizeSpeechRequest;

  RawTextToSpeechService() {
    AddMethod(new grpc::internal::RpcServiceMethod(
        "/ai.velkara.tts.v1alpha.TextToSpeech/SynthesizeSpeech",
        grpc::internal::RpcMethod::SERVER_STREAMING,
        new grpc::internal::ServerStreamingHandler<RawTextToSpeechService, SynthesizeSpeechRequest,
                                                   grpc::ByteBuffer>(
            [](RawTextToSpeechService* service, grpc::ServerContext* context,
               const SynthesizeSpeechRequest* request,
               grpc::ServerWriter<grpc::ByteBuffer>* writer) {
              return service->synthesize_speech.HandleServerStreaming(context, *request, writer);
            },
            this)));
  }

  ScriptedMethod<SynthesizeSpeechRequest, grpc::ByteBuffer> synthesize_speech;
};

}  // namespace velkara::testing

#endif  // VELKARA_TESTS_FAKES_FAKE_TEXT_TO_SPEECH_SERVICE_H_

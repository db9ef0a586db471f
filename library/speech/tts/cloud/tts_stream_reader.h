#ifndef VELKARA_LIBRARY_SPEECH_TTS_CLOUD_TTS_STREAM_READER_H_
#define VELKARA_LIBRARY_SPEECH_TTS_CLOUD_TTS_STREAM_READER_H_

// The reading end of one remote synthesis call: each response with audio becomes one `SpeechChunk`
// (16-bit PCM turned into floats, with the service's phoneme timings), pulled as the consumer asks.
// The stream ends at the first response without audio, or when the call ends.
//
// Example:
//   while (stream->HasNext()) {
//     absl::StatusOr<SpeechChunk> chunk = stream->Read();
//     ...
//   }
//   stream->GetMetadata();  // {"metrics": {"num_prompt_characters", "first_chunk_latency_ms",
//   ...}}
//
// Thread-safety: one consumer thread at a time.

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/sync_stream.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "ai/velkara/tts/v1alpha/text_to_speech_v1alpha.pb.h"
#include "library/core/stream.h"
#include "library/speech/speech_types.h"

namespace velkara::library {

class TtsStreamReader : public InputStream<SpeechChunk> {
 public:
  using Response = ai::velkara::tts::v1alpha::SynthesizeSpeechResponse;

  // Takes over the call; `reader` and `context` must not be null.
  TtsStreamReader(std::unique_ptr<grpc::ClientReaderInterface<Response>> reader,
                  std::unique_ptr<grpc::ClientContext> context, int sample_rate);
  // An unfinished call is cancelled and released before its context.
  ~TtsStreamReader() override;

  bool HasNext() override;
  // The next chunk; after a normal end InvalidArgument "No more tokens to read."; after a failed
  // call Internal "gRPC read failed: ..." (again on every later call).
  absl::StatusOr<SpeechChunk> Read() override;
  nlohmann::json GetMetadata() const override;

 private:
  bool ReadNextChunk();
  // The samples of `size` bytes of 16-bit PCM that follow the bytes already decoded. The service
  // may split a sample between two responses: an odd last byte is kept and completed by the first
  // byte of the next response, so that no sample is lost and none after it is shifted.
  std::vector<float> DecodeCarryingOddByte(const char* data, std::size_t size);
  // Ends the call and records its status. With `cancel`, the call is cancelled first: the stream
  // stops early, and the cancellation it caused is not an error.
  void Finish(bool cancel);

  // Declared first so that it is destroyed last, after the call that uses it.
  std::unique_ptr<grpc::ClientContext> context_;
  std::unique_ptr<grpc::ClientReaderInterface<Response>> reader_;
  bool finished_ = false;
  bool closed_ = false;
  std::optional<SpeechChunk> pending_chunk_;
  // The first byte of a sample whose second byte has not arrived yet.
  std::optional<char> carried_byte_;
  const int32_t sample_rate_;
  int32_t processed_characters_ = 0;
  bool audio_seen_ = false;
  absl::Duration first_chunk_latency_ = absl::ZeroDuration();
  absl::Duration e2e_latency_ = absl::ZeroDuration();
  const absl::Time start_time_;
  absl::Status status_;
};

// The samples of little-endian signed 16-bit PCM scaled by 2^-15; an odd last byte is not decoded.
std::vector<float> Pcm16ToFloat(const char* data, std::size_t size);

// True iff `audio` begins with a RIFF/WAVE header of 44 bytes.
bool HasWavHeader(const std::string& audio);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_TTS_CLOUD_TTS_STREAM_READER_H_

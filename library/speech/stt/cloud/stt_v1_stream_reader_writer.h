#ifndef VELKARA_LIBRARY_SPEECH_STT_CLOUD_STT_V1_STREAM_READER_WRITER_H_
#define VELKARA_LIBRARY_SPEECH_STT_CLOUD_STT_V1_STREAM_READER_WRITER_H_

// One `StreamTranscribe` call of the remote speech-recognition service, seen as a recognition
// stream: audio goes in through `Write` (resampled to 16 kHz and sent as 16-bit PCM in pieces of at
// most 15360 bytes), `Close` sends the end-of-stream marker and half-closes the call, and reading
// yields the transcript of the first final result the service sends, as one item. The service's
// interim results are never delivered.
//
// Example:
//   SttV1StreamReaderWriter stream(std::move(call), std::move(context));
//   stream.Write(std::move(audio));
//   stream.Close();
//   while (stream.HasNext()) transcript += stream.Read().value_or("");
//
// The first final result is the whole transcript: once it arrives the call is cancelled, without
// reading the responses after it and without waiting for the service to end the call, so a service
// that keeps the call open cannot hold the stream until the deadline. The call's status after that
// point, ours or the service's, is not looked at. A call that ends with an error before any final
// result gives one more item, the error `Internal` "gRPC failed: <message>".
//
// Thread-safety: every public method is thread-safe. Each holds the stream's mutex for its whole
// duration, also while blocked in gRPC, except that `Cancel` first cancels the call without the
// mutex, so that it returns promptly while another thread waits for the service.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "ai/velkara/speech_to_text/v1alpha/speech_to_text.grpc.pb.h"
#include "library/speech/speech_interfaces.h"

namespace velkara::library {

class SttV1StreamReaderWriter : public InputOutputSTTStream {
 public:
  using StreamTranscribeRequest = ai::velkara::speech_to_text::v1alpha::StreamTranscribeRequest;
  using StreamTranscribeResponse = ai::velkara::speech_to_text::v1alpha::StreamTranscribeResponse;
  using ReaderWriter =
      grpc::ClientReaderWriterInterface<StreamTranscribeRequest, StreamTranscribeResponse>;

  // The largest audio payload of one message: 7680 samples, 0.48 s at 16 kHz.
  static constexpr std::size_t kMaxAudioPieceBytes = 15360;
  static constexpr int kTargetSampleRate = 16000;

  // Takes over a started call and its context; neither may be null.
  SttV1StreamReaderWriter(std::unique_ptr<ReaderWriter> reader_writer,
                          std::unique_ptr<grpc::ClientContext> context);

  // Abandons a call that has not ended: cancels it without waiting for its final status.
  ~SttV1StreamReaderWriter() override;

  bool HasNext() override;
  absl::StatusOr<std::string> Read() override;
  nlohmann::json GetMetadata() const override;

  // Ends the call and gives up any transcript still to come. What was found before stays readable.
  void Cancel() override;

  // Sends all of `audio`. Returns false, sending nothing more, when the writing side is closed, the
  // audio cannot be resampled or a piece cannot be sent (which ends the call).
  bool Write(AudioChunk&& audio) override;

  // Sends the end-of-stream marker and half-closes the call; does nothing once the writing side is
  // closed.
  void Close() override;

  // As `Close()`; the status is ignored.
  void Close(absl::Status status) override;

 private:
  enum class State : std::int32_t { kOpen = 0, kHalfClosed = 1, kCallEnded = 2, kDone = 3 };

  // Ends the call and collects its final status, which a failure other than our own cancelling
  // turns into the stream's error.
  void CancelInternal() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Cancels the call once the transcript is in hand and collects its final status, which is
  // immediate after the cancel and never becomes the stream's error.
  void EndCallAfterFinal() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Reads responses until a final result, then ends the call. Returns true iff a transcript was
  // found.
  bool ReadNextChunk() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool HasNextInternal() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // The context must outlive the call it carries, so it is declared first and destroyed last.
  const std::unique_ptr<grpc::ClientContext> context_;
  const std::unique_ptr<ReaderWriter> reader_writer_;

  // Set before this side cancels the call, so that the CANCELLED status that follows is known to be
  // our own doing rather than a failure.
  std::atomic<bool> cancelled_by_client_{false};

  mutable std::mutex mu_;
  State state_ ABSL_GUARDED_BY(mu_) = State::kOpen;
  std::optional<std::string> pending_transcript_ ABSL_GUARDED_BY(mu_);
  absl::Status status_ ABSL_GUARDED_BY(mu_);
  const absl::Time start_time_;
  std::int32_t recognized_chunks_ ABSL_GUARDED_BY(mu_) = 0;
  absl::Duration first_chunk_latency_ ABSL_GUARDED_BY(mu_) = absl::ZeroDuration();
  absl::Duration e2e_latency_ ABSL_GUARDED_BY(mu_) = absl::ZeroDuration();
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_STT_CLOUD_STT_V1_STREAM_READER_WRITER_H_

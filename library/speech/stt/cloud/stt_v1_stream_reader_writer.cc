/*
 * Turns one bidirectional `StreamTranscribe` call into a stream that takes audio and yields a
 * single transcript. `Write` resamples each chunk to the target rate, converts it to 16-bit PCM
 * and sends it in size-capped pieces. `Close` sends the end-of-stream marker and half-closes the
 * call. Reading pulls responses until the first final result, keeps it as the pending transcript,
 * and then cancels and finishes the call, so later responses and any later service error are
 * dropped. `state_` only moves forward (kOpen, kHalfClosed, kCallEnded, kDone); the private
 * helpers expect `mu_` to be held, and `Finish` runs at most once.
 */
#include "library/speech/stt/cloud/stt_v1_stream_reader_writer.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "library/common/audio_utils.h"
#include "library/common/logging.h"
#include "library/speech/stt/cloud/pcm_converter.h"

namespace velkara::library {

// `start_time_` is taken before any audio is written, so both latencies in `GetMetadata` include
// the time spent sending.
SttV1StreamReaderWriter::SttV1StreamReaderWriter(std::unique_ptr<ReaderWriter> reader_writer,
                                                 std::unique_ptr<grpc::ClientContext> context)
    : context_(std::move(context)),
      reader_writer_(std::move(reader_writer)),
      start_time_(absl::Now()) {
  // CHECK aborts on a null argument; every other method dereferences both pointers without testing
  // them.
  CHECK(reader_writer_ != nullptr) << "reader_writer";
  CHECK(context_ != nullptr) << "context";
  VLOG(1) << "SttV1StreamReaderWriter: Successfully created stream reader writer.";
}

SttV1StreamReaderWriter::~SttV1StreamReaderWriter() {
  std::lock_guard<std::mutex> lock(mu_);
  // In kCallEnded or kDone, `Finish` has already run, so only a call still in progress is
  // cancelled here.
  if (state_ == State::kOpen || state_ == State::kHalfClosed) {
    // Abandoned without waiting for the final status; the call itself is released before its
    // context.
    cancelled_by_client_ = true;
    context_->TryCancel();
  }
}

bool SttV1StreamReaderWriter::Write(AudioChunk&& audio) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != State::kOpen) {
    VLOG(2) << "SttV1StreamReaderWriter::Write: Stream is closed.";
    return false;
  }
  VLOG(2) << "SttV1StreamReaderWriter::Write: Resampling audio to target rate: "
          << kTargetSampleRate << ".";
  // A rate that cannot be resampled, such as 0, returns false without touching the call, and the
  // stream stays open.
  if (!Resample(audio.sample_rate, kTargetSampleRate, &audio.data).ok()) {
    VLOG(1) << "SttV1StreamReaderWriter::Write: Failed to resample audio to target rate.";
    return false;
  }
  VLOG(2) << "SttV1StreamReaderWriter::Write: Converting audio to PCM16 format.";
  const std::vector<std::uint8_t> bytes = ConvertRawToPCM16(audio.data);
  VLOG(2) << "SttV1StreamReaderWriter::Write: Writing audio data in chunks, total size: "
          << bytes.size() << " bytes.";
  StreamTranscribeRequest request;
  // Example: one second at 16 kHz is 32000 bytes; with 15360-byte pieces it goes out as 15360,
  // 15360 and 1280. The one request is reused, and each `set_content` replaces the previous piece.
  for (std::size_t offset = 0; offset < bytes.size(); offset += kMaxAudioPieceBytes) {
    const std::size_t size = std::min(kMaxAudioPieceBytes, bytes.size() - offset);
    request.mutable_audio()->set_content(bytes.data() + offset, size);
    if (!reader_writer_->Write(request)) {
      // Ends the call and records its final status as the stream's error, unless that status is OK
      // or comes from the client's own cancel.
      CancelInternal();
      return false;
    }
  }
  return true;
}

void SttV1StreamReaderWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != State::kOpen) {
    VLOG(2) << "SttV1StreamReaderWriter::Close: Stream is closed.";
    return;
  }
  VLOG(2) << "SttV1StreamReaderWriter::Close: Writing end of stream marker.";
  // Set before the write, so a repeated `Close` does nothing even when this write fails.
  state_ = State::kHalfClosed;
  StreamTranscribeRequest request;
  request.mutable_end_of_stream();
  if (reader_writer_->Write(request)) {
    reader_writer_->WritesDone();
  } else {
    CancelInternal();
  }
}

// The status is discarded; closing with an error ends the writing side exactly as `Close()` does.
void SttV1StreamReaderWriter::Close(absl::Status /*status*/) { Close(); }

void SttV1StreamReaderWriter::Cancel() {
  // Cancelling first, without the mutex, wakes a reader blocked in gRPC under the mutex; cancelling
  // a call that has already ended does nothing.
  cancelled_by_client_ = true;
  context_->TryCancel();
  std::lock_guard<std::mutex> lock(mu_);
  // Under the lock, finishes the call; its CANCELLED status is not recorded because
  // `cancelled_by_client_` is set.
  CancelInternal();
}

void SttV1StreamReaderWriter::CancelInternal() {
  // Moving to kCallEnded before `Finish` makes repeat calls no-ops, so `Finish` runs once per
  // call.
  if (state_ == State::kCallEnded || state_ == State::kDone) {
    VLOG(2) << "SttV1StreamReaderWriter::CancelInternal: Stream already canceled.";
    return;
  }
  state_ = State::kCallEnded;
  VLOG(2) << "SttV1StreamReaderWriter::CancelInternal: Cancelling stream.";
  const grpc::Status status = reader_writer_->Finish();
  if (status.ok()) return;
  // Example: `Cancel` from another thread makes `Finish` return CANCELLED, and the stream ends
  // without error; a deadline instead stores "gRPC failed: Deadline Exceeded".
  if (status.error_code() == grpc::StatusCode::CANCELLED && cancelled_by_client_) {
    VLOG(2) << "SttV1StreamReaderWriter::CancelInternal: Call cancelled by the client.";
    return;
  }
  status_ = absl::InternalError(absl::StrCat("gRPC failed: ", status.error_message()));
}

void SttV1StreamReaderWriter::EndCallAfterFinal() {
  VLOG(2) << "SttV1StreamReaderWriter::EndCallAfterFinal: Ending the call after the final result.";
  // Reached only from kOpen or kHalfClosed with `mu_` held, so this is the call's only `Finish`.
  state_ = State::kCallEnded;
  cancelled_by_client_ = true;
  context_->TryCancel();
  // The cancelled call's status is at hand at once. It is ours (CANCELLED) or, when the service
  // ended the call first, the service's; either way it says nothing about the transcript.
  const grpc::Status status = reader_writer_->Finish();
  if (!status.ok()) {
    VLOG(2) << "SttV1StreamReaderWriter::EndCallAfterFinal: Status after the final result: "
            << status.error_message();
  }
}

bool SttV1StreamReaderWriter::ReadNextChunk() {
  if (state_ == State::kCallEnded || state_ == State::kDone) {
    VLOG(2) << "SttV1StreamReaderWriter::ReadNextChunk: Stream already finished.";
    return false;
  }
  StreamTranscribeResponse response;
  while (true) {
    VLOG(2) << "SttV1StreamReaderWriter::ReadNextChunk: Reading next chunk from stream.";
    // `Read` returns false at the call's end and also after a cancel or deadline; the `Finish`
    // status in `CancelInternal` tells these apart.
    if (!reader_writer_->Read(&response)) {
      VLOG(2) << "SttV1StreamReaderWriter::ReadNextChunk: Stream exhausted before final chunk.";
      CancelInternal();
      return false;
    }
    if (response.transcription_results().empty()) {
      VLOG(2) << "SttV1StreamReaderWriter::ReadNextChunk: Empty transcription results, continuing.";
      continue;
    }
    VLOG(2) << "SttV1StreamReaderWriter::ReadNextChunk: Processing "
            << response.transcription_results_size() << " transcription results.";
    // Results are scanned in order and only the first final one is taken; a response with none
    // final sends the loop on to the next `Read`.
    for (const auto& result : response.transcription_results()) {
      if (!result.is_final()) {
        VLOG(1) << "SttV1StreamReaderWriter::ReadNextChunk: Ignoring non-final result.";
        continue;
      }
      std::string transcript;
      // A final result with no alternatives yields an empty transcript, which still counts as
      // recognized.
      if (result.alternatives_size() > 0) {
        transcript = result.alternatives(0).transcript();
        VLOG(1) << "SttV1StreamReaderWriter::ReadNextChunk: Got final transcript: " << transcript
                << ".";
      } else {
        VLOG(1) << "SttV1StreamReaderWriter::ReadNextChunk: Got empty transcript.";
      }
      pending_transcript_ = std::move(transcript);
      ++recognized_chunks_;
      // Both latencies come from back-to-back clock reads, because the single final result is both
      // the first chunk and the end of generation.
      first_chunk_latency_ = absl::Now() - start_time_;
      e2e_latency_ = absl::Now() - start_time_;
      EndCallAfterFinal();
      return true;
    }
  }
}

bool SttV1StreamReaderWriter::HasNextInternal() {
  if (state_ == State::kDone) {
    VLOG(2) << "SttV1StreamReaderWriter::HasNextInternal: Stream is finished.";
    return false;
  }
  // A stored error reports true so that the next `Read` can return it.
  if (!status_.ok() || pending_transcript_.has_value()) {
    VLOG(1) << "SttV1StreamReaderWriter::HasNextInternal: Has pending chunk or error.";
    return true;
  }
  VLOG(2) << "SttV1StreamReaderWriter::HasNextInternal: Attempting to read next chunk.";
  if (ReadNextChunk()) {
    VLOG(1) << "SttV1StreamReaderWriter::HasNextInternal: Successfully read next chunk.";
    return true;
  }
  VLOG(2) << "SttV1StreamReaderWriter::HasNextInternal: No more chunks, error status: "
          << (status_.ok() ? "none" : "present") << ".";
  // When the call ended with OK or the client's own cancel, `status_` stays OK and the stream
  // reports no more items.
  return !status_.ok();
}

bool SttV1StreamReaderWriter::HasNext() {
  std::lock_guard<std::mutex> lock(mu_);
  return HasNextInternal();
}

absl::StatusOr<std::string> SttV1StreamReaderWriter::Read() {
  std::lock_guard<std::mutex> lock(mu_);
  VLOG(2) << "SttV1StreamReaderWriter::Read: Reading next chunk.";
  // The result is ignored; the call only fills `pending_transcript_` or `status_`.
  HasNextInternal();
  // A transcript found before an error is delivered first.
  if (pending_transcript_.has_value()) {
    VLOG(1) << "SttV1StreamReaderWriter::Read: Returning pending chunk: " << *pending_transcript_
            << ".";
    std::string transcript = std::move(*pending_transcript_);
    pending_transcript_.reset();
    return transcript;
  }
  if (!status_.ok()) {
    VLOG(1) << "SttV1StreamReaderWriter::Read: Returning error status.";
    // kDone stops any further reading of the call, but `status_` is kept, so every later `Read`
    // returns the same error.
    state_ = State::kDone;
    return status_;
  }
  VLOG(2) << "SttV1StreamReaderWriter::Read: Stream is empty and reading is done.";
  // Returned on each `Read` once the call has ended without error.
  return absl::InvalidArgumentError("No more tokens to read!");
}

// Latencies are truncated to whole milliseconds.
nlohmann::json SttV1StreamReaderWriter::GetMetadata() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {{"metrics",
           {{"num_chunks_recognized", recognized_chunks_},
            {"first_chunk_latency_ms", absl::ToInt64Milliseconds(first_chunk_latency_)},
            {"e2e_generation_latency_ms", absl::ToInt64Milliseconds(e2e_latency_)}}}};
}

}  // namespace velkara::library

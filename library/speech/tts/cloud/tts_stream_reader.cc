/*
 * Decodes the audio of one server-streaming synthesis call into float SpeechChunks, one for each
 * response with audio. HasNext reads at most one response ahead through ReadNextChunk into
 * pending_chunk_, and Read hands that chunk over. A response without audio, or the end of the
 * call, runs Finish, which collects the call's status once and leaves either an error in status_
 * or the end-to-end latency. Split samples are carried between responses, and GetMetadata reports
 * the counts and latencies gathered along the way.
 */
#include "library/speech/tts/cloud/tts_stream_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "library/common/logging.h"

namespace velkara::library {
namespace {

constexpr std::size_t kWavHeaderSize = 44;

// Bytes pass through unsigned char so a high bit is not sign-extended, and the pair is then read
// as signed and scaled. For example, low 0x00 and high 0x40 give 16384, which is 0.5; 0xFF and
// 0xFF give -1, which is -1/32768.
float Pcm16Sample(char low, char high) {
  const auto lo = static_cast<uint16_t>(static_cast<unsigned char>(low));
  const auto hi = static_cast<uint16_t>(static_cast<unsigned char>(high));
  return static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)))) *
         (1.0f / 32768.0f);
}

}  // namespace

std::vector<float> Pcm16ToFloat(const char* data, std::size_t size) {
  // An odd last byte is dropped: 5 bytes give 2 samples.
  std::vector<float> samples(size / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = Pcm16Sample(data[2 * i], data[2 * i + 1]);
  return samples;
}

bool HasWavHeader(const std::string& audio) {
  // Only the two tags are compared, and a response shorter than 44 bytes is never taken for a
  // header.
  return audio.size() >= kWavHeaderSize && audio.compare(0, 4, "RIFF") == 0 &&
         audio.compare(8, 4, "WAVE") == 0;
}

TtsStreamReader::TtsStreamReader(std::unique_ptr<grpc::ClientReaderInterface<Response>> reader,
                                 std::unique_ptr<grpc::ClientContext> context, int sample_rate)
    : context_(std::move(context)),
      reader_(std::move(reader)),
      sample_rate_(sample_rate),
      start_time_(absl::Now()) {
  CHECK(reader_ != nullptr) << "reader";
  CHECK(context_ != nullptr) << "context";
  VLOG(1) << "TtsStreamReader: Successfully created stream reader with sample rate: " << sample_rate
          << ".";
}

TtsStreamReader::~TtsStreamReader() {
  if (!finished_) context_->TryCancel();
  reader_.reset();
}

std::vector<float> TtsStreamReader::DecodeCarryingOddByte(const char* data, std::size_t size) {
  std::vector<float> samples;
  // For example, one carried byte plus 3 new bytes reserves room for 2 samples.
  samples.reserve((size + (carried_byte_.has_value() ? 1 : 0)) / 2);
  std::size_t i = 0;
  // A byte carried from the previous response pairs with the first new byte. For example,
  // responses A B C and then D E F decode as (A,B) with C carried, then (C,D) and (E,F). With no
  // new bytes, the carried byte is kept.
  if (carried_byte_.has_value() && size > 0) {
    samples.push_back(Pcm16Sample(*carried_byte_, data[0]));
    carried_byte_.reset();
    i = 1;
  }
  for (; i + 1 < size; i += 2) samples.push_back(Pcm16Sample(data[i], data[i + 1]));
  if (i < size) carried_byte_ = data[i];
  return samples;
}

bool TtsStreamReader::ReadNextChunk() {
  if (finished_) {
    VLOG(2) << "TtsStreamReader::ReadNextChunk: Stream already finished.";
    return false;
  }
  VLOG(2) << "TtsStreamReader::ReadNextChunk: Reading next chunk from stream.";
  Response response;
  if (!reader_->Read(&response)) {
    VLOG(2) << "TtsStreamReader::ReadNextChunk: Failed to read response from stream.";
    Finish(/*cancel=*/false);
    return false;
  }
  const std::string& audio = response.audio_content();
  if (audio.empty()) {
    VLOG(2) << "TtsStreamReader::ReadNextChunk: Received empty audio content.";
    // The service may still be sending: stop the call rather than wait for its end.
    Finish(/*cancel=*/true);
    return false;
  }
  VLOG(2) << "TtsStreamReader::ReadNextChunk: Processing audio content of size: " << audio.size()
          << " bytes.";
  std::size_t offset = 0;
  // Only a real header is dropped: later responses usually carry bare samples.
  if (HasWavHeader(audio)) {
    VLOG(1) << "TtsStreamReader::ReadNextChunk: Removing WAV header of size: " << kWavHeaderSize
            << " bytes.";
    offset = kWavHeaderSize;
  }
  SpeechChunk chunk;
  chunk.waveform = DecodeCarryingOddByte(audio.data() + offset, audio.size() - offset);
  VLOG(2) << "TtsStreamReader::ReadNextChunk: Converted PCM to float, size: "
          << chunk.waveform.size() << " samples.";
  // Measured up to the first response with audio, even if that response holds only a header and so
  // no samples.
  if (!audio_seen_) {
    audio_seen_ = true;
    first_chunk_latency_ = absl::Now() - start_time_;
  }
  if (response.has_phoneme_timing_info()) {
    for (const auto& entry : response.phoneme_timing_info().phoneme_timestamps()) {
      // For example, 1 s and 250000000 ns give 1.25 s, which is then narrowed to float.
      const double seconds = static_cast<double>(entry.start_time().seconds()) +
                             static_cast<double>(entry.start_time().nanos()) * 1e-9;
      chunk.phoneme_timestamps.push_back({entry.phoneme(), static_cast<float>(seconds)});
    }
    VLOG(2) << "TtsStreamReader::ReadNextChunk: Processed " << chunk.phoneme_timestamps.size()
            << " phoneme timestamps.";
  }
  // The counts come from the service: their sum is held at the counter's limits rather than
  // overflowing it.
  const std::int64_t characters =
      static_cast<std::int64_t>(processed_characters_) + response.num_processed_characters();
  // For example, 2147483000 plus 1000 is held at 2147483647.
  processed_characters_ = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(characters, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max()));
  chunk.sample_rate = sample_rate_;
  // HasNext calls ReadNextChunk only when no chunk is pending, so a pending chunk is not
  // overwritten.
  pending_chunk_ = std::move(chunk);
  return true;
}

void TtsStreamReader::Finish(bool cancel) {
  if (finished_) {
    VLOG(2) << "TtsStreamReader::Finish: Stream already finished.";
    return;
  }
  VLOG(2) << "TtsStreamReader::Finish: Finishing stream.";
  finished_ = true;
  // Cancelling first keeps Finish from waiting out the rest of the stream.
  if (cancel) context_->TryCancel();
  const grpc::Status status = reader_->Finish();
  // On failure, e2e_latency_ stays zero and status_ holds the error that HasNext and Read report.
  if (!status.ok() && !(cancel && status.error_code() == grpc::StatusCode::CANCELLED)) {
    status_ = absl::InternalError(absl::StrCat("gRPC read failed: ", status.error_message()));
    return;
  }
  e2e_latency_ = absl::Now() - start_time_;
}

bool TtsStreamReader::HasNext() {
  if (closed_) {
    VLOG(2) << "TtsStreamReader::HasNext: Stream is closed.";
    return false;
  }
  if (pending_chunk_.has_value()) {
    VLOG(2) << "TtsStreamReader::HasNext: Chunk is available.";
    return true;
  }
  // A pending error counts as a next item, so that the following Read reports it.
  if (ReadNextChunk()) return true;
  VLOG(2) << "TtsStreamReader::HasNext: No more chunks, error status: "
          << (status_.ok() ? "none" : "present") << ".";
  return !status_.ok();
}

absl::StatusOr<SpeechChunk> TtsStreamReader::Read() {
  // HasNext returning true with no chunk pending means an error is waiting.
  if (HasNext() && pending_chunk_.has_value()) {
    VLOG(2) << "TtsStreamReader::Read: Returning pending chunk.";
    SpeechChunk chunk = std::move(*pending_chunk_);
    pending_chunk_.reset();
    return chunk;
  }
  if (status_.ok()) return absl::InvalidArgumentError("No more tokens to read.");
  VLOG(1) << "TtsStreamReader::Read: Returning error status.";
  // From here on HasNext returns false, yet Read keeps returning status_, which is never cleared.
  closed_ = true;
  return status_;
}

nlohmann::json TtsStreamReader::GetMetadata() const {
  return {{"metrics",
           {{"num_prompt_characters", processed_characters_},
            {"first_chunk_latency_ms", absl::ToInt64Milliseconds(first_chunk_latency_)},
            {"e2e_generation_latency_ms", absl::ToInt64Milliseconds(e2e_latency_)}}}};
}

}  // namespace velkara::library

#include "library/speech/tts/blocking_tts_stream.h"

#include <utility>

#include "library/common/logging.h"

namespace velkara::library {

BlockingTTSStream::BlockingTTSStream() : stream_(std::make_unique<BlockingStream<SpeechChunk>>()) {
  VLOG(1) << "BlockingTTSStream::BlockingTTSStream: Creating blocking TTS stream.";
}

bool BlockingTTSStream::Write(SpeechChunk&& chunk) {
  VLOG(1) << "BlockingTTSStream::Write: Writing element with size " << chunk.waveform.size() << ".";
  return stream_->Write(std::move(chunk));
}

void BlockingTTSStream::Close() {
  VLOG(1) << "BlockingTTSStream::Close: Closing stream.";
  stream_->Close();
}

void BlockingTTSStream::SetMetadata(const nlohmann::json& metadata) {
  VLOG(1) << "BlockingTTSStream::SetMetadata: Setting metadata.";
  metadata_ = metadata;
}

void BlockingTTSStream::SetMetadata(nlohmann::json&& metadata) {
  VLOG(1) << "BlockingTTSStream::SetMetadata: Setting metadata.";
  metadata_ = std::move(metadata);
}

bool BlockingTTSStream::HasNext() {
  VLOG(1) << "BlockingTTSStream::HasNext: Checking if stream has next element.";
  return stream_->HasNext();
}

absl::StatusOr<SpeechChunk> BlockingTTSStream::Read() {
  VLOG(1) << "BlockingTTSStream::Read: Reading element.";
  return stream_->Read();
}

nlohmann::json BlockingTTSStream::GetMetadata() const {
  VLOG(1) << "BlockingTTSStream::GetMetadata: Returning metadata.";
  return metadata_;
}

}  // namespace velkara::library

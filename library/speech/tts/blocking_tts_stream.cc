/*
 * Wraps a blocking queue of speech chunks: Write, Close, HasNext and Read forward to it. Metadata
 * is kept beside the queue, either as plain JSON or as a metrics struct. Each SetMetadata overload
 * clears the other form, so GetMetadata builds the metrics object only while metrics_ is set and
 * otherwise returns the stored JSON.
 */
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
  // Clears earlier metrics, which would otherwise hide the JSON just stored from GetMetadata.
  metrics_.reset();
}

void BlockingTTSStream::SetMetadata(nlohmann::json&& metadata) {
  VLOG(1) << "BlockingTTSStream::SetMetadata: Setting metadata.";
  metadata_ = std::move(metadata);
  metrics_.reset();
}

void BlockingTTSStream::SetMetadata(const SynthesisMetrics& metrics) {
  VLOG(1) << "BlockingTTSStream::SetMetadata: Setting metadata.";
  // Drops the old JSON; GetMetadata ignores it anyway while metrics_ is set.
  metadata_ = nullptr;
  metrics_ = metrics;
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
  // Metrics of 12, 80 and 450 yield {"metrics": {"num_prompt_characters": 12,
  // "first_chunk_latency_ms": 80, "e2e_generation_latency_ms": 450}}. The object is built fresh on
  // every call.
  if (!metrics_.has_value()) return metadata_;
  nlohmann::json metrics = nlohmann::json::object();
  metrics["num_prompt_characters"] = metrics_->num_prompt_characters;
  metrics["first_chunk_latency_ms"] = metrics_->first_chunk_latency_ms;
  metrics["e2e_generation_latency_ms"] = metrics_->e2e_generation_latency_ms;
  nlohmann::json metadata = nlohmann::json::object();
  metadata["metrics"] = std::move(metrics);
  return metadata;
}

}  // namespace velkara::library

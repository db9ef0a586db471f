#ifndef VELKARA_LIBRARY_SPEECH_TTS_BLOCKING_TTS_STREAM_H_
#define VELKARA_LIBRARY_SPEECH_TTS_BLOCKING_TTS_STREAM_H_

// A ready-made stream of speech chunks for synthesisers that produce their audio at once: the
// producer writes the chunks, attaches its measurements as JSON and closes the stream before
// handing it over; the reader sees only the `InputStream<SpeechChunk>` side.
//
// Example:
//   auto stream = std::make_unique<BlockingTTSStream>();
//   stream->Write(std::move(chunk));
//   stream->SetMetadata({{"metrics", {{"num_prompt_characters", 12}}}});
//   stream->Close();
//   return std::unique_ptr<InputStream<SpeechChunk>>(std::move(stream));
//
// Thread-safety: writing, closing, `HasNext` and `Read` may run on different threads; `SetMetadata`
// must not run while another thread calls `GetMetadata`.

#include <cstdint>
#include <memory>
#include <optional>

#include "absl/status/statusor.h"
#include "library/core/blocking_stream.h"
#include "library/core/stream.h"
#include "library/speech/speech_types.h"
#include "nlohmann/json.hpp"

namespace velkara::library {

class BlockingTTSStream : public InputStream<SpeechChunk> {
 public:
  // The measurements of one synthesis, as a synthesiser reports them.
  struct SynthesisMetrics {
    std::uint64_t num_prompt_characters = 0;
    std::int64_t first_chunk_latency_ms = 0;
    std::int64_t e2e_generation_latency_ms = 0;
  };

  BlockingTTSStream();

  // Moves `chunk` into the queue and returns true, or returns false, leaving it alone, once the
  // stream is closed.
  bool Write(SpeechChunk&& chunk);
  // Ends the stream; queued chunks can still be read. A second close does nothing.
  void Close();
  // Replaces the whole metadata by a copy of `metadata`.
  void SetMetadata(const nlohmann::json& metadata);
  // Replaces the whole metadata by `metadata`, taken over.
  void SetMetadata(nlohmann::json&& metadata);
  // Replaces the whole metadata by {"metrics": {"num_prompt_characters": ...,
  // "first_chunk_latency_ms": ..., "e2e_generation_latency_ms": ...}}. Only the numbers are kept:
  // the JSON is made when it is read, so a stream whose metadata nobody reads never builds it.
  void SetMetadata(const SynthesisMetrics& metrics);

  // Waits until a chunk is queued or the stream is closed; true when a chunk can be read.
  bool HasNext() override;
  // The oldest chunk; Internal "Stream is empty." after the last chunk of a closed stream.
  absl::StatusOr<SpeechChunk> Read() override;
  // A copy of the metadata; null until set.
  nlohmann::json GetMetadata() const override;

 private:
  nlohmann::json metadata_;
  // Set instead of `metadata_` by the metrics form of `SetMetadata`.
  std::optional<SynthesisMetrics> metrics_;
  std::unique_ptr<BlockingStream<SpeechChunk>> stream_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_TTS_BLOCKING_TTS_STREAM_H_

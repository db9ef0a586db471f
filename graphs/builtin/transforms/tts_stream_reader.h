#ifndef VELKARA_GRAPHS_BUILTIN_TRANSFORMS_TTS_STREAM_READER_H_
#define VELKARA_GRAPHS_BUILTIN_TRANSFORMS_TTS_STREAM_READER_H_

// Turns a stream of text chunks (usually the sentences of an LLM reply) into a stream of speech:
// one `TTSOutput` per chunk, in chunk order, with the chunk's text, its joined audio and its
// phonemes with their start times. The reader's worker reads the next chunk as soon as the producer
// delivers it and synthesises it while the consumer still takes earlier results, but never runs
// more than three results ahead (the one in progress included).
//
// The workers of all readers run on the process's synthesis threads, one chunk of one reader per
// step. A reader waiting for text holds no thread when its text stream can wake it (the library's
// own streams: blocking and replayed streams, LLM output, the text filters and sentence stream);
// its next step starts once the text has something. On a stream that cannot tell (a host's), the
// step waits in the stream on a thread of its own, and the others go on without it. At most
// `max_threads` chunks are synthesised at once (see `SetMaxThreads`); beyond that a ready chunk
// waits for a synthesis to end, never for text that has not come.
//
// Only the worker calls the text stream, and it does so without the reader's lock: a consumer can
// take a finished result while the producer is still working on the next chunk, and may even write
// the text stream and read the audio on one thread.
//
// Every failure (reading the text, synthesis, an empty synthesis, mixed sample rates) is returned
// by one `Read` at its position after the results before it; the stream then ends. After the end,
// `Read` returns InvalidArgument "Stream is finished.".
//
// Example:
//   absl::StatusOr<std::unique_ptr<TTSStreamReader>> speech = TTSStreamReader::Create(
//       sentences, tts, voice, SpeechSynthesisConfig{}, std::nullopt);
//   while ((*speech)->HasNext()) Play((*speech)->Read());
//
// Thread-safety: `HasNext`, `Read` and `SetMaxThreads` may be called from any thread. Destruction
// returns within one synthesiser chunk: a synthesis in progress is released (a remote call is
// cancelled); a reader waiting for text is freed at once, and a worker still blocked in a text
// stream that cannot wake it is left to end when the stream answers, touching nothing of the reader
// then.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "graphs/schema/data_schema.h"
#include "library/core/stream.h"
#include "library/speech/speech_interfaces.h"
#include "library/speech/speech_types.h"

namespace velkara::graphs {

namespace tts_internal {
struct ReaderState;
}  // namespace tts_internal

class TTSStreamReader : public InputStream<TTSOutput> {
 public:
  // How many results the worker keeps ready ahead of the reader, the one in progress included.
  static constexpr int kMaxResultsAhead = 3;
  // Syntheses at once in the process unless `SetMaxThreads` says otherwise.
  static constexpr std::size_t kDefaultMaxThreads = 64;

  // Sets how many chunks the process synthesises at once at most (0 is taken as 1); readers waiting
  // for text do not count. FailedPrecondition once the first reader has been created, as the
  // threads are made then.
  static absl::Status SetMaxThreads(std::size_t max_threads);

  // Starts the worker. `text_stream` and `tts_client` must not be null (a fatal check names them).
  // Internal "Failed to start the synthesis thread: ..." when the system refuses a thread (a later
  // refusal is read at its position, ending the stream); nothing of the refused step runs later.
  static absl::StatusOr<std::unique_ptr<TTSStreamReader>> Create(
      std::shared_ptr<InputStream<std::string>> text_stream,
      std::shared_ptr<const TTSInterface> tts_client, Voice voice,
      SpeechSynthesisConfig synthesis_config, std::optional<std::string> instruction);

  TTSStreamReader(const TTSStreamReader&) = delete;
  TTSStreamReader& operator=(const TTSStreamReader&) = delete;
  ~TTSStreamReader() override;

  // True iff a result is ready, being synthesised, or will come from text still to arrive; waits
  // until that is known. False once the stream has ended.
  bool HasNext() override;
  // Runs `ready` once a result, a failure or the end is there to read.
  bool NotifyWhenReady(std::function<void()> ready) override;
  // The next result or failure, waiting until it is ready. InvalidArgument "No more text chunks to
  // process." when the text ended with nothing left, then "Stream is finished." on every call.
  absl::StatusOr<TTSOutput> Read() override;

 private:
  explicit TTSStreamReader(std::shared_ptr<tts_internal::ReaderState> state);

  // Shared with the worker, which may outlive the reader while it waits in the text stream.
  const std::shared_ptr<tts_internal::ReaderState> state_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_BUILTIN_TRANSFORMS_TTS_STREAM_READER_H_

#ifndef VELKARA_LIBRARY_SPEECH_SPEECH_INTERFACES_H_
#define VELKARA_LIBRARY_SPEECH_SPEECH_INTERFACES_H_

// The contracts of the speech clients: recognition (`STTInterface`), synthesis (`TTSInterface`),
// voice-activity detection (`VADInterface`) and one streaming recognition call
// (`InputOutputSTTStream`). Factories hand clients out as unique pointers; nodes and the host keep
// them as shared pointers to const interfaces and share them between executions.
//
// Example:
//   absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> speech =
//       tts->SynthesizeSpeech(voice, {.text = "Hello there."}, std::nullopt);
//   while (speech.ok() && (*speech)->HasNext()) Play((*speech)->Read());
//
// Thread-safety: the const operations of a client may be called from several threads at once; the
// voice-activity operations mutate the detector, which serialises them itself.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "library/core/model_interface.h"
#include "library/core/stream.h"
#include "library/speech/speech_types.h"

namespace velkara {

class STTInterface : public ModelInterface {
 public:
  using OptionalConfig = std::optional<std::reference_wrapper<const SpeechRecognitionConfig>>;

  // A stream of transcript pieces whose concatenation is the transcript. Without `config` the
  // client's creation-time settings apply.
  virtual absl::StatusOr<std::unique_ptr<InputStream<std::string>>> RecognizeSpeech(
      AudioChunk&& audio, OptionalConfig config) const = 0;
};

class TTSInterface : public ModelInterface {
 public:
  using OptionalConfig = std::optional<std::reference_wrapper<const SpeechSynthesisConfig>>;

  // A stream of speech chunks that together speak `input`. Without `config` the client's
  // creation-time settings apply.
  virtual absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> SynthesizeSpeech(
      const Voice& voice, const SpeechSynthesisInput& input, OptionalConfig config) const = 0;
};

class VADInterface : public ModelInterface {
 public:
  using OptionalConfig = std::optional<std::reference_wrapper<const VoiceActivityDetectionConfig>>;

  // The sample index of the first detected speech, or -1 when there is none.
  virtual absl::StatusOr<int> DetectVoiceActivity(const AudioChunk& audio,
                                                  OptionalConfig config) = 0;

  // The silent stretches of [begin, end) as [first, end) sample index pairs in increasing order.
  virtual absl::StatusOr<std::vector<std::pair<int, int>>> DetectSilence(
      std::vector<float>::const_iterator begin, std::vector<float>::const_iterator end,
      int sample_rate, OptionalConfig config) = 0;
};

// One streaming recognition call: audio goes in through `Write` and ends with `Close`; transcript
// pieces come out through `Read`; `Cancel` aborts the call.
class InputOutputSTTStream : public InputStream<std::string>, public OutputStream<AudioChunk> {
 public:
  virtual void Cancel() = 0;
};

// A synthesis stream that waits on a call another thread can end: `Cancel`, safe to call from any
// thread while the consumer waits in `HasNext`, ends the call at once; the stream then ends without
// an error of its own. Used to release a synthesis that is still waiting for its service.
class CancellableSpeechStream : public InputStream<SpeechChunk> {
 public:
  virtual void Cancel() = 0;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_SPEECH_SPEECH_INTERFACES_H_

#ifndef VELKARA_EXAMPLES_VOICE_AGENT_AUDIO_FILES_H_
#define VELKARA_EXAMPLES_VOICE_AGENT_AUDIO_FILES_H_

// The voice agent's sound files: lines spoken by the espeak-ng command (the player's lines and the
// default voice sample) and the 16-bit WAV files of the agent's replies.
//
// Example:
//   absl::StatusOr<AudioChunk> line = SpeakLine("Hello there.", work_dir, /*silence_s=*/1.0);
//   absl::Status written = WriteWav16("reply.wav", samples, 24000);
//
// Thread-safety: plain functions; calls on different paths may run at once.

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "library/speech/speech_types.h"

namespace velkara::examples {

// Speaks `text` into the WAV file `path` with the espeak-ng command. The text reaches espeak-ng
// through a file, never its command line, so any text is spoken as it stands. Internal when the
// command cannot run or fails.
absl::Status SpeakToFile(const std::string& text, const std::string& path);

// `text` spoken by espeak-ng with `silence_s` seconds of silence before and after it. `work_dir`
// holds the files made on the way.
absl::StatusOr<AudioChunk> SpeakLine(const std::string& text, const std::string& work_dir,
                                     double silence_s);

// A mono sound file as audio.
absl::StatusOr<AudioChunk> ReadSound(const std::string& path);

// Writes mono `samples` (full scale -1 to 1, clipped) as a 16-bit PCM WAV file.
absl::Status WriteWav16(const std::string& path, const std::vector<float>& samples,
                        int sample_rate);

}  // namespace velkara::examples

#endif  // VELKARA_EXAMPLES_VOICE_AGENT_AUDIO_FILES_H_

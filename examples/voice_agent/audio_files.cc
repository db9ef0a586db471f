/*
 * Makes and stores the voice agent's sound. Spoken lines come from the espeak-ng command, run as a
 * child process that writes a WAV file. That file is read back as mono audio and padded with
 * silence. Replies are written as 16-bit WAV through libsndfile. SpeakLine goes through
 * SpeakToFile and then ReadSound, and every call reuses line.wav in its work folder, so two calls
 * on the same folder at once would write over each other's file.
 */
#include "examples/voice_agent/audio_files.h"

#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "absl/strings/str_cat.h"
#include "library/common/audio_utils.h"

// Handed to the child so it gets this process's environment, including the PATH that posix_spawnp
// searches.
extern char** environ;

namespace velkara::examples {

namespace {

// Runs `argv` (found on PATH) and waits for it; its output goes to this process's.
absl::Status Run(std::vector<std::string> argv) {
  // The char pointers point into argv's own strings, which is why argv is taken by value and not
  // const.
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error number rather than setting errno, hence strerror(spawned).
  const int spawned = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (spawned != 0) {
    return absl::InternalError(absl::StrCat("Cannot run ", argv[0], ": ", std::strerror(spawned)));
  }
  int status = 0;
  // A signal can interrupt waitpid (EINTR); the wait is then retried instead of giving up on the
  // child.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return absl::InternalError(absl::StrCat("Lost ", argv[0], "."));
  }
  // A child killed by a signal, or one that exits non-zero, is an error; the message shows the raw
  // wait status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return absl::InternalError(absl::StrCat(argv[0], " failed with status ", status, "."));
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status SpeakToFile(const std::string& text, const std::string& path) {
  // The text file sits beside the output and is removed afterwards, whether or not espeak-ng
  // succeeded.
  const std::string text_path = path + ".txt";
  {
    std::ofstream out(text_path, std::ios::binary);
    out << text;
    // The check covers the write; the stream closes at the end of this scope, so the text is
    // flushed before espeak-ng reads it.
    if (!out) return absl::InternalError("Cannot write " + text_path + ".");
  }
  absl::Status spoken = Run({"espeak-ng", "-w", path, "-f", text_path});
  std::error_code ignored;
  std::filesystem::remove(text_path, ignored);
  return spoken;
}

absl::StatusOr<AudioChunk> SpeakLine(const std::string& text, const std::string& work_dir,
                                     double silence_s) {
  const std::string path = (std::filesystem::path(work_dir) / "line.wav").string();
  if (absl::Status spoken = SpeakToFile(text, path); !spoken.ok()) return spoken;
  absl::StatusOr<AudioChunk> line = ReadSound(path);
  if (!line.ok()) return line.status();
  // Silence is counted in samples at the file's own rate, e.g. 1.0 s at 22050 Hz puts 22050 zeros
  // before the speech and 22050 after it.
  const auto pad = static_cast<size_t>(silence_s * line->sample_rate);
  std::vector<float> padded(pad, 0.0f);
  padded.insert(padded.end(), line->data.begin(), line->data.end());
  padded.resize(padded.size() + pad, 0.0f);
  line->data = std::move(padded);
  return line;
}

absl::StatusOr<AudioChunk> ReadSound(const std::string& path) {
  absl::StatusOr<std::tuple<std::vector<float>, int>> wav = ReadWavFile(path);
  if (!wav.ok()) return wav.status();
  auto& [samples, rate] = *wav;
  return AudioChunk{.data = std::move(samples), .sample_rate = rate};
}

absl::Status WriteWav16(const std::string& path, const std::vector<float>& samples,
                        int sample_rate) {
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    return absl::InternalError(absl::StrCat("Cannot write ", path, ": ", sf_strerror(nullptr)));
  }
  // Clip rather than let libsndfile wrap samples past full scale.
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const sf_count_t written =
      sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  const int closed = sf_close(file);
  // Both the frame count and the close are checked, because closing is when libsndfile finishes
  // the file.
  if (written != static_cast<sf_count_t>(samples.size()) || closed != 0) {
    return absl::InternalError("Cannot write all of " + path + ".");
  }
  return absl::OkStatus();
}

}  // namespace velkara::examples

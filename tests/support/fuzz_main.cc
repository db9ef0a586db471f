// The driver of every fuzz target: a target defines LLVMFuzzerTestOneInput, as for libFuzzer, and
// this main runs it over a seed corpus, then over random mutations of the seeds for a fixed time.
// The compiler the project builds with has no libFuzzer, so this stands in for it in CI: no
// coverage feedback, but every input the sanitizers would object to stops the run with the input
// written out.
//
// Usage: fuzz_target [--seconds N] [--seed S] [--max-len L] [--input-timeout T]
//                    corpus_dir_or_file ...
// Exit status 0 when every input ran; a crash or sanitizer report ends the process on its own, and
// so does one input running longer than T seconds (default 60), a hang.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Present when a sanitizer runtime is linked in.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

using Bytes = std::vector<uint8_t>;

// The input being run, written out when the process dies on it (a sanitizer report or a fatal
// signal), so that it can be replayed: `fuzz_target fuzz-crash-input`.
const char* kCrashFile = "fuzz-crash-input";
const uint8_t* current_data = nullptr;
size_t current_size = 0;

void WriteCurrentInput() {
  if (current_data == nullptr) return;
  FILE* out = std::fopen(kCrashFile, "wb");
  if (out == nullptr) return;
  std::fwrite(current_data, 1, current_size, out);
  std::fclose(out);
  std::fprintf(stderr, "fuzz: the failing input (%zu bytes) is in %s\n", current_size, kCrashFile);
}

void OnFatalSignal(int signal) {
  WriteCurrentInput();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// A hang: one input ran longer than the input time limit. Ends the run as a crash would.
void OnInputTimeout(int) {
  static constexpr char kMessage[] = "fuzz: an input ran over the input time limit\n";
  (void)!write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
  WriteCurrentInput();
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

unsigned input_timeout_seconds = 60;

void Run(const Bytes& input) {
  // A copy of exactly `size` bytes, so that reading past the end is seen by AddressSanitizer.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(input.size(), 1)]);
  std::copy(input.begin(), input.end(), copy.get());
  current_data = copy.get();
  current_size = input.size();
  alarm(input_timeout_seconds);
  LLVMFuzzerTestOneInput(copy.get(), input.size());
  alarm(0);
  current_data = nullptr;
}

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One random edit of `input`: flip, insert, erase, duplicate a run, splice from another seed, or
// insert a byte that parsers treat specially.
Bytes Mutate(Bytes input, const std::vector<Bytes>& seeds, std::mt19937_64& rng, size_t max_len) {
  auto pick = [&rng](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  static constexpr uint8_t kSpecial[] = {0,    '\n', '\r', '{',  '}', '[', ']',  '"',  '\\', ':',
                                         ',',  '%',  '(',  ')',  '<', '>', 0x7f, 0x80, 0xc3, 0xe0,
                                         0xf0, 0xff, ' ',  '\t', '#', '-', '+',  '.',  '0',  '9'};
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 7) {
      case 0:
        if (!input.empty()) input[pick(input.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        input.insert(input.begin() + pick(input.size() + 1), static_cast<uint8_t>(rng()));
        break;
      case 2:
        input.insert(input.begin() + pick(input.size() + 1), kSpecial[pick(sizeof(kSpecial))]);
        break;
      case 3:
        if (!input.empty()) {
          size_t at = pick(input.size());
          size_t n = 1 + pick(std::min<size_t>(input.size() - at, 16));
          input.erase(input.begin() + at, input.begin() + at + n);
        }
        break;
      case 4:
        if (!input.empty()) {
          size_t at = pick(input.size());
          size_t n = 1 + pick(std::min<size_t>(input.size() - at, 64));
          Bytes run(input.begin() + at, input.begin() + at + n);
          int copies = 1 + static_cast<int>(rng() % 8);
          for (int c = 0; c < copies; ++c) input.insert(input.begin() + at, run.begin(), run.end());
        }
        break;
      case 5:
        if (!seeds.empty()) {
          const Bytes& other = seeds[pick(seeds.size())];
          if (!other.empty()) {
            size_t from = pick(other.size());
            size_t n = 1 + pick(other.size() - from);
            input.insert(input.begin() + pick(input.size() + 1), other.begin() + from,
                         other.begin() + from + n);
          }
        }
        break;
      default:
        if (!input.empty()) input.resize(pick(input.size()));
        break;
    }
  }
  if (input.size() > max_len) input.resize(max_len);
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  uint64_t seed = 1;
  size_t max_len = 4096;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--max-len" && i + 1 < argc) {
      max_len = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--input-timeout" && i + 1 < argc) {
      input_timeout_seconds = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      paths.emplace_back(arg);
    }
  }

  std::vector<Bytes> seeds;
  for (const auto& path : paths) {
    if (std::filesystem::is_directory(path)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());  // the same order, so a seed replays the same run
      for (const auto& file : files) seeds.push_back(ReadFile(file));
    } else if (std::filesystem::is_regular_file(path)) {
      seeds.push_back(ReadFile(path));
    } else {
      std::cerr << "fuzz: no such corpus: " << path << "\n";
      return 2;
    }
  }
  if (seeds.empty()) seeds.emplace_back();

  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(WriteCurrentInput);
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(signal, OnFatalSignal);
  std::signal(SIGALRM, OnInputTimeout);

  for (const Bytes& input : seeds) Run(input);

  std::mt19937_64 rng(seed);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = seeds.size();
  while (std::chrono::steady_clock::now() < deadline) {
    Bytes input = Mutate(seeds[rng() % seeds.size()], seeds, rng, max_len);
    Run(input);
    ++runs;
    // Some mutants become seeds, so edits accumulate over the run.
    if (rng() % 16 == 0 && seeds.size() < 4096) seeds.push_back(std::move(input));
  }
  std::cout << "fuzz: " << runs << " inputs, seed " << seed << "\n";
  return 0;
}

// Rendering each built-in prompt and each template of the differential corpus with JinjaCompiler
// against Python Jinja2 rendering the same template with the same variables, in the same run. Both
// sides compile once and time renders only; the Python side reports the CPU time of its own renders
// (manual time), so the pipe to it is not counted: compare it with the CPU column of our side,
// which times all of `Build` (checking and reading the JSON variables, rendering, the result
// string). CPU time on both sides keeps a loaded machine from skewing the ratio.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "library/common/text/prompts/builtin_prompts_provider.h"
#include "library/common/text/prompts/jinja_compiler.h"
#include "nlohmann/json.hpp"

namespace {

using nlohmann::ordered_json;
using velkara::library::BuiltinPromptsProvider;
using velkara::library::JinjaCompiler;

const char* const kPromptIds[] = {
    "flash_memory_updater", "long_term_memory_updater", "rolling_summary_updater", "goal_detector",
    "intent_matcher",       "state_update_v1",          "state_update_v2"};

ordered_json ReadJson(const char* path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("Cannot read ") + path);
  return ordered_json::parse(in);
}

struct Case {
  std::string name;
  std::string text;
  ordered_json variables;
};

// The built-in prompts with their representative variables, then the differential corpus (cases
// that we refuse on purpose are left out: there is nothing to time).
const std::vector<Case>& Cases() {
  static const std::vector<Case>* cases = [] {
    auto* out = new std::vector<Case>();
    const ordered_json variables = ReadJson(VELKARA_PROMPT_VARIABLES);
    const auto provider = BuiltinPromptsProvider::Create();
    for (const char* id : kPromptIds) {
      out->push_back(
          {std::string("builtin/") + id, *(*provider)->GetPromptTemplate(id), variables[id]});
    }
    for (const auto& c : ReadJson(VELKARA_DIFFERENTIAL_CASES)) {
      if (c.contains("refused")) continue;
      out->push_back({"corpus/" + c["name"].get<std::string>(), c["template"].get<std::string>(),
                      c["variables"]});
    }
    return out;
  }();
  return *cases;
}

// A long-lived Python process that renders on request and reports its own timing.
class PythonRenderer {
 public:
  static PythonRenderer& Get() {
    static PythonRenderer* renderer = new PythonRenderer();
    return *renderer;
  }

  // Seconds Python Jinja2 spent on `iterations` renders, or -1 if it failed; `output` receives
  // the last render.
  double Render(const std::string& text, const ordered_json& variables, int iterations,
                std::string* output) {
    ordered_json command = {
        {"template", text}, {"variables", variables}, {"iterations", iterations}};
    std::string line = command.dump() + "\n";
    if (fwrite(line.data(), 1, line.size(), to_python_) != line.size() || fflush(to_python_) != 0) {
      throw std::runtime_error("Python renderer is gone.");
    }
    std::string reply;
    int c;
    while ((c = fgetc(from_python_)) != EOF && c != '\n') reply.push_back(static_cast<char>(c));
    ordered_json result = ordered_json::parse(reply);
    if (!result.contains("seconds")) return -1;
    if (output != nullptr) *output = result["output"].get<std::string>();
    return result["seconds"].get<double>();
  }

 private:
  PythonRenderer() {
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in_pipe[0], STDIN_FILENO);
      dup2(out_pipe[1], STDOUT_FILENO);
      close(in_pipe[1]);
      close(out_pipe[0]);
      execl("/usr/bin/python3", "python3", VELKARA_JINJA2_RENDER_SERVER,
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_python_ = fdopen(in_pipe[1], "w");
    from_python_ = fdopen(out_pipe[0], "r");
  }

  FILE* to_python_ = nullptr;
  FILE* from_python_ = nullptr;
};

// Seconds per render, or a negative value if Python fails to render.
void BM_JinjaCompiler(benchmark::State& state, const Case& c) {
  auto compiler = JinjaCompiler::Create(c.text);
  std::string expected;
  if (!compiler.ok() || PythonRenderer::Get().Render(c.text, c.variables, 1, &expected) < 0) {
    state.SkipWithError("Not rendered by both sides.");
    return;
  }
  absl::StatusOr<std::string> ours = (*compiler)->Build(c.variables);
  if (!ours.ok() || *ours != expected) {
    state.SkipWithError("Output differs from Python Jinja2.");
    return;
  }
  for (auto _ : state) {
    absl::StatusOr<std::string> text = (*compiler)->Build(c.variables);
    benchmark::DoNotOptimize(text);
  }
}

void BM_PythonJinja2(benchmark::State& state, const Case& c) {
  // Compile and warm up.
  if (PythonRenderer::Get().Render(c.text, c.variables, 10, nullptr) < 0) {
    state.SkipWithError("Python Jinja2 fails to render.");
    return;
  }
  constexpr int kBatch = 20;
  for (auto _ : state) {
    state.SetIterationTime(PythonRenderer::Get().Render(c.text, c.variables, kBatch, nullptr) /
                           kBatch);
  }
}

// The text of `kind` with about `size` bytes: an ordinary prompt (text with a variable every line)
// or one of the hostile inputs (a single comment, identifier, string literal or whitespace run).
std::string CompileInput(const std::string& kind, size_t size) {
  if (kind == "prompt") {
    std::string text;
    while (text.size() < size) text += "Some persona text that goes on. {{ name|trim }}\n";
    return text;
  }
  if (kind == "comment") return "{# " + std::string(size, 'x') + " #}ok";
  if (kind == "identifier") return "{{ " + std::string(size, 'x') + " }}";
  if (kind == "string_literal") return "{{ '" + std::string(size, 'x') + "'|length }}";
  return "{%" + std::string(size, ' ') + "if true %}y{% endif %}";  // whitespace
}

long MinorPageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Keeps freed memory in the process while alive; glibc's initial settings again afterwards.
struct KeepFreedMemory {
  KeepFreedMemory() {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
  }
  ~KeepFreedMemory() {
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
  }
};

// `Create` alone: compile time must grow linearly with the input (compare the rows of one kind
// ten times apart: 100 KB and 1 MB, 400 KB and 4 MB). All sizes are timed alike, on memory the
// process already holds: after one compile of the same text, and with freed memory kept in the
// process. Otherwise glibc hands the pages of a large tree back to the kernel once it is freed and
// the next run faults them in again, depending on thresholds that move with the sizes seen, while
// a small row reuses what it freed; on a virtual machine a page fault can cost tens of
// microseconds, more than the compile work on the page. Page faults per run are reported beside
// the time.
void BM_JinjaCompilerCreate(benchmark::State& state, const std::string& kind) {
  KeepFreedMemory keep_freed_memory;
  const std::string text = CompileInput(kind, static_cast<size_t>(state.range(0)));
  if (!JinjaCompiler::Create(text).ok()) {
    state.SkipWithError("Not compiled.");
    return;
  }
  const long faults_before = MinorPageFaults();
  for (auto _ : state) {
    auto compiler = JinjaCompiler::Create(text);
    if (!compiler.ok()) {
      state.SkipWithError(std::string(compiler.status().message()).c_str());
      return;
    }
    benchmark::DoNotOptimize(compiler);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["page_faults"] = benchmark::Counter(
      static_cast<double>(MinorPageFaults() - faults_before), benchmark::Counter::kAvgIterations);
}

const bool kRegistered = [] {
  for (const char* kind : {"prompt", "comment", "identifier", "string_literal", "whitespace"}) {
    benchmark::RegisterBenchmark((std::string("BM_JinjaCompilerCreate/") + kind).c_str(),
                                 BM_JinjaCompilerCreate, std::string(kind))
        ->Arg(100 << 10)
        ->Arg(400 << 10)
        ->Arg(1 << 20)
        ->Arg(4 << 20)
        ->Unit(benchmark::kMillisecond);
  }
  for (const Case& c : Cases()) {
    benchmark::RegisterBenchmark(("BM_JinjaCompiler/" + c.name).c_str(), BM_JinjaCompiler, c);
    benchmark::RegisterBenchmark(("BM_PythonJinja2/" + c.name).c_str(), BM_PythonJinja2, c)
        ->UseManualTime();
  }
  return true;
}();

}  // namespace

// Rendering each built-in prompt with JinjaCompiler against Python Jinja2 rendering the same
// template with the same variables, in the same run. Both sides compile once and time renders only;
// the Python side reports its own render time (manual time), so the pipe to it is not counted. Our
// side times all of `Build`: checking and reading the JSON variables, rendering, the result string.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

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

const ordered_json& Variables() {
  static const ordered_json* variables = [] {
    std::ifstream in(VELKARA_PROMPT_VARIABLES);
    if (!in) throw std::runtime_error("Cannot read " VELKARA_PROMPT_VARIABLES);
    return new ordered_json(ordered_json::parse(in));
  }();
  return *variables;
}

std::string TemplateText(const std::string& id) {
  static const auto provider = BuiltinPromptsProvider::Create();
  return *(*provider)->GetPromptTemplate(id);
}

// A long-lived Python process that renders on request and reports its own timing.
class PythonRenderer {
 public:
  static PythonRenderer& Get() {
    static PythonRenderer* renderer = new PythonRenderer();
    return *renderer;
  }

  // Seconds Python Jinja2 spent on `iterations` renders; `output` receives the last render.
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

void BM_JinjaCompiler(benchmark::State& state, const std::string& id) {
  auto compiler = JinjaCompiler::Create(TemplateText(id));
  const ordered_json& variables = Variables()[id];
  std::string expected;
  PythonRenderer::Get().Render(TemplateText(id), variables, 1, &expected);
  if (*(*compiler)->Build(variables) != expected) {
    state.SkipWithError("Output differs from Python Jinja2.");
    return;
  }
  for (auto _ : state) {
    absl::StatusOr<std::string> text = (*compiler)->Build(variables);
    benchmark::DoNotOptimize(text);
  }
}

void BM_PythonJinja2(benchmark::State& state, const std::string& id) {
  const std::string text = TemplateText(id);
  const ordered_json& variables = Variables()[id];
  PythonRenderer::Get().Render(text, variables, 10, nullptr);  // Compile and warm up.
  constexpr int kBatch = 20;
  for (auto _ : state) {
    state.SetIterationTime(PythonRenderer::Get().Render(text, variables, kBatch, nullptr) / kBatch);
  }
}

const bool kRegistered = [] {
  for (const char* id : kPromptIds) {
    benchmark::RegisterBenchmark((std::string("BM_JinjaCompiler/") + id).c_str(), BM_JinjaCompiler,
                                 std::string(id));
    benchmark::RegisterBenchmark((std::string("BM_PythonJinja2/") + id).c_str(), BM_PythonJinja2,
                                 std::string(id))
        ->UseManualTime();
  }
  return true;
}();

}  // namespace

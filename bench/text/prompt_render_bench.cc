// Rendering chat templates over short and 41-message conversations, each built-in prompt and each
// template of the differential corpus with JinjaCompiler against Python Jinja2 rendering the same
// template with the same variables, interleaved in one run. Both sides work alike: each compiles
// once, then every benchmark iteration renders a batch of `kBatch` on our side and then a batch of
// `kBatch` in Python, each batch timed alone by the rendering thread's CPU clock. Our time covers
// all of `Build` (checking and reading the JSON variables, rendering, the result string); Python's
// covers its renders only, with the command's pipe, its JSON decoding and the reply outside the
// clock, as the JSON text and its parsing are outside ours. Both processes are bound to the CPU the
// benchmark starts on, so that they alternate on one core with the same caches and clock speed.
//
// Read the counter `vs_python`: Python's time over ours for the same renders (above 1: faster than
// Python). `us_ours` and `us_python` are the microseconds per render of each side.

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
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

// Renders per timed batch, on each side.
constexpr int kBatch = 20;

const char* const kPromptIds[] = {
    "flash_memory_updater", "long_term_memory_updater", "rolling_summary_updater", "goal_detector",
    "intent_matcher",       "state_update_v1",          "state_update_v2"};

// Chat templates of the differential corpus, rendered over longer conversations as well.
const char* const kCorpusChatTemplates[][2] = {{"chatml", "chat_chatml_plain"},
                                               {"llama3", "chat_llama3_plain"},
                                               {"alternating", "chat_alternating_plain"},
                                               {"system_prefix", "chat_system_prefix_plain"}};

// The Llama 3.1 template of the remote completion client: one `set` of a `+` chain per message.
constexpr char kLlama31ConcatTemplate[] =
    "{% set loop_messages = messages %}{% for message in loop_messages %}{% set content = "
    "'<|start_header_id|>' + message['role'] + '<|end_header_id|>\n\n'+ message['content'] | trim "
    "+ '<|eot_id|>' %}{% if loop.index0 == 0 %}{% set content = bos_token + content %}{% endif "
    "%}{{ content }}{% endfor %}{% if add_generation_prompt %}{{ "
    "'<|start_header_id|>assistant<|end_header_id|>\n\n' }}{% endif %}";

// ChatML with a default system message and trimmed contents.
constexpr char kChatmlDefaultSystemTemplate[] =
    "{%- if messages[0]['role'] == 'system' %}"
    "{{- '<|im_start|>system\\n' + messages[0]['content'] | trim + '<|im_end|>\\n' }}"
    "{%- set loop_messages = messages[1:] %}"
    "{%- else %}{{- '<|im_start|>system\\nYou are a helpful assistant.<|im_end|>\\n' }}"
    "{%- set loop_messages = messages %}{%- endif %}\n"
    "{%- for message in loop_messages %}"
    "{{- '<|im_start|>' + message['role'] + '\\n' + message['content'] | trim + '<|im_end|>\\n' }}"
    "{%- endfor %}\n"
    "{%- if add_generation_prompt %}{{- '<|im_start|>assistant\\n' }}{%- endif %}";

ordered_json ReadJson(const char* path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("Cannot read ") + path);
  return ordered_json::parse(in);
}

// A system message and `turns` messages alternating user and assistant, of the lengths and mix of
// scripts and surrounding whitespace that chats have.
ordered_json Conversation(int turns) {
  const char* const kSentences[] = {
      "Grüße! Wie spät ist es in 東京? 🌍",
      "The train leaves at nine, so we should be at the station by half past eight.",
      "Es ist 9 Uhr — «bonjour».",
      "Could you summarise the last chapter in two or three sentences?",
      "Sure: the crew reaches the harbour, finds the ship gone and decides to follow it north.",
      "Und in São Paulo?",
      "I would pack a warm coat; the forecast says it will be cold and windy all week.",
      "Thanks, that helps a lot."};
  ordered_json messages = ordered_json::array();
  messages.push_back({{"role", "system"},
                      {"content",
                       "You are Torvel, a ship's cook who answers briefly and kindly. "
                       "Réponds dans la langue de l'utilisateur."}});
  for (int i = 0; i < turns; ++i) {
    const bool user = i % 2 == 0;
    std::string content = i % 3 == 0 ? "  " : "";
    const int sentences = user ? 1 + i % 2 : 3 + i % 3;
    for (int s = 0; s < sentences; ++s) {
      if (s > 0) content += ' ';
      content += kSentences[(i * 3 + s) % std::size(kSentences)];
    }
    if (i % 4 == 1) content += "\n";
    messages.push_back({{"role", user ? "user" : "assistant"}, {"content", content}});
  }
  return messages;
}

struct Case {
  std::string name;
  std::string text;
  ordered_json variables;
};

// The chat templates over the corpus' short chat and over a 41-message one, the built-in prompts
// with their representative variables, then the differential corpus (cases that we refuse on
// purpose are left out: there is nothing to time).
const std::vector<Case>& Cases() {
  static const std::vector<Case>* cases = [] {
    auto* out = new std::vector<Case>();
    const ordered_json corpus = ReadJson(VELKARA_DIFFERENTIAL_CASES);
    auto corpus_case = [&](const std::string& name) -> const ordered_json& {
      for (const auto& c : corpus) {
        if (c["name"] == name) return c;
      }
      throw std::runtime_error("No corpus case " + name);
    };
    std::vector<std::pair<std::string, std::string>> chat_templates;
    for (const auto& [name, corpus_name] : kCorpusChatTemplates) {
      chat_templates.emplace_back(name, corpus_case(corpus_name)["template"].get<std::string>());
    }
    chat_templates.emplace_back("llama31_concat", kLlama31ConcatTemplate);
    chat_templates.emplace_back("chatml_default_trim", kChatmlDefaultSystemTemplate);
    const ordered_json short_chat = corpus_case("chat_chatml_plain")["variables"];
    for (const auto& [name, text] : chat_templates) {
      out->push_back({"chat/" + name + "/4_messages", text, short_chat});
      ordered_json long_chat = short_chat;
      long_chat["messages"] = Conversation(40);
      out->push_back({"chat/" + name + "/41_messages", text, long_chat});
    }
    const ordered_json variables = ReadJson(VELKARA_PROMPT_VARIABLES);
    const auto provider = BuiltinPromptsProvider::Create();
    for (const char* id : kPromptIds) {
      out->push_back(
          {std::string("builtin/") + id, *(*provider)->GetPromptTemplate(id), variables[id]});
    }
    for (const auto& c : corpus) {
      if (c.contains("refused")) continue;
      out->push_back({"corpus/" + c["name"].get<std::string>(), c["template"].get<std::string>(),
                      c["variables"]});
    }
    return out;
  }();
  return *cases;
}

// A long-lived Python process that renders on request and reports its own timing, on the same CPU
// as the benchmark.
class PythonRenderer {
 public:
  static PythonRenderer& Get() {
    static PythonRenderer* renderer = new PythonRenderer();
    return *renderer;
  }

  // Thread CPU seconds Python Jinja2 spent on `iterations` renders, or -1 if it failed; `output`,
  // if not null, receives the last render.
  double Render(const std::string& text, const ordered_json& variables, int iterations,
                std::string* output) {
    ordered_json command = {{"template", text},
                            {"variables", variables},
                            {"iterations", iterations},
                            {"output", output != nullptr}};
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
    // The child inherits the binding.
    const int cpu = sched_getcpu();
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof(set), &set);
    }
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

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Seconds of our side for one batch of renders of `c` with `compiler`.
double RenderBatch(JinjaCompiler& compiler, const Case& c) {
  const double start = ThreadCpuSeconds();
  for (int i = 0; i < kBatch; ++i) {
    absl::StatusOr<std::string> text = compiler.Build(c.variables);
    benchmark::DoNotOptimize(text);
  }
  return ThreadCpuSeconds() - start;
}

// One iteration: a batch on our side, then the same batch in Python. The iteration's time is ours.
void BM_Render(benchmark::State& state, const Case& c) {
  PythonRenderer& python = PythonRenderer::Get();
  auto compiler = JinjaCompiler::Create(c.text);
  std::string expected;
  if (!compiler.ok() || python.Render(c.text, c.variables, 1, &expected) < 0) {
    state.SkipWithError("Not rendered by both sides.");
    return;
  }
  absl::StatusOr<std::string> ours = (*compiler)->Build(c.variables);
  if (!ours.ok() || *ours != expected) {
    state.SkipWithError("Output differs from Python Jinja2.");
    return;
  }
  // Warm both sides up alike.
  RenderBatch(**compiler, c);
  python.Render(c.text, c.variables, kBatch, nullptr);
  double ours_seconds = 0, python_seconds = 0;
  for (auto _ : state) {
    const double ours_batch = RenderBatch(**compiler, c);
    const double python_batch = python.Render(c.text, c.variables, kBatch, nullptr);
    if (python_batch < 0) {
      state.SkipWithError("Python Jinja2 fails to render.");
      return;
    }
    ours_seconds += ours_batch;
    python_seconds += python_batch;
    state.SetIterationTime(ours_batch / kBatch);
  }
  const double renders = static_cast<double>(state.iterations()) * kBatch;
  state.counters["us_ours"] = ours_seconds / renders * 1e6;
  state.counters["us_python"] = python_seconds / renders * 1e6;
  state.counters["vs_python"] = ours_seconds > 0 ? python_seconds / ours_seconds : 0;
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
    benchmark::RegisterBenchmark(("BM_Render/" + c.name).c_str(), BM_Render, c)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  std::ifstream loadavg("/proc/loadavg");
  std::string load;
  std::getline(loadavg, load);
  benchmark::AddCustomContext("loadavg_at_start", load);
  return true;
}();

}  // namespace

#include "graphs/internal/graphviz.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"

namespace velkara::graphs::graphviz_internal {
namespace {

// The wait status that a shell reports for a command it cannot find (exit code 127).
constexpr int kCommandNotFoundStatus = 127 << 8;

// Used when the host has no PATH at all, as a POSIX shell would.
constexpr char kDefaultPath[] = "/usr/local/bin:/usr/bin:/bin";

bool HasNodeWithId(const absl::flat_hash_set<std::shared_ptr<Node>>& nodes, const std::string& id) {
  return std::any_of(nodes.begin(), nodes.end(),
                     [&id](const std::shared_ptr<Node>& node) { return node->id() == id; });
}

template <typename Map>
std::vector<const typename Map::value_type*> SortedByKey(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

std::string FindProgram(const std::string& path_value, const std::string& name) {
  for (absl::string_view dir : absl::StrSplit(path_value, ':')) {
    // An empty PATH element names the current directory.
    std::string candidate = absl::StrCat(dir.empty() ? "." : std::string(dir), "/", name);
    struct stat info;
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// Blocks SIGPIPE for the calling thread while it lives, so that writing to a pipe whose reader is
// gone fails with EPIPE instead of killing the process. A SIGPIPE raised meanwhile is consumed
// before the old mask returns, unless one was already pending for someone else.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &old_mask_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

  ~ScopedSigpipeBlock() {
    if (raised_ && !was_pending_) {
      const struct timespec no_wait = {0, 0};
      while (sigtimedwait(&sigpipe_, nullptr, &no_wait) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  // Records that a write failed with EPIPE, which also raised SIGPIPE for this thread.
  void NoteRaised() { raised_ = true; }

 private:
  sigset_t sigpipe_;
  sigset_t old_mask_;
  bool was_pending_ = false;
  bool raised_ = false;
};

enum class WriteResult { kOk, kBrokenPipe, kError };

WriteResult WriteAll(int fd, const std::string& text, int* error) {
  ScopedSigpipeBlock block;
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n >= 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    *error = errno;
    if (errno == EPIPE) {
      block.NoteRaised();
      return WriteResult::kBrokenPipe;
    }
    return WriteResult::kError;
  }
  return WriteResult::kOk;
}

int WaitForChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) return -1;
  }
  return status;
}

absl::Status CannotStartError() {
  return absl::InternalError("Failed to execute Graphviz command. Please install Graphviz.");
}

absl::Status ConversionFailedError(int status) {
  return absl::InternalError(absl::StrCat("Graphviz conversion failed with status: ", status));
}

}  // namespace

std::string EscapeDotString(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
        escaped += "\\\"";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string BuildDotText(const std::string& id,
                         const absl::flat_hash_map<std::string, std::shared_ptr<Node>>& nodes,
                         const absl::flat_hash_set<std::shared_ptr<Node>>& start_nodes,
                         const absl::flat_hash_set<std::shared_ptr<Node>>& end_nodes,
                         const absl::flat_hash_map<std::string, std::vector<Edge>>& edges) {
  std::ostringstream dot;
  dot << "digraph \"" << EscapeDotString(id) << "\" {\n";
  dot << "  rankdir=LR;\n";
  dot << "  node [shape=box, style=filled, fillcolor=lightblue];\n";
  for (const auto* entry : SortedByKey(nodes)) {
    const std::string& node_id = entry->first;
    const std::string escaped = EscapeDotString(node_id);
    const bool is_start = HasNodeWithId(start_nodes, node_id);
    const bool is_end = HasNodeWithId(end_nodes, node_id);
    dot << "  \"" << escaped << "\" [label=\"" << escaped;
    if (is_start && is_end) {
      dot << "\\nSTART\\nEND\", fillcolor=green];\n";
    } else if (is_start) {
      dot << "\\nSTART\", fillcolor=green];\n";
    } else if (is_end) {
      dot << "\\nEND\", fillcolor=orange];\n";
    } else {
      dot << "\"];\n";
    }
  }
  for (const auto* entry : SortedByKey(edges)) {
    const std::string& from_id = entry->first;
    for (const Edge& edge : entry->second) {
      std::string attributes;
      if (edge.condition.has_value()) attributes = "color=blue, label=\"has condition\"";
      if (!edge.is_required) {
        attributes += attributes.empty() ? "style=dashed" : ", style=dashed";
      }
      dot << "  \"" << EscapeDotString(from_id) << "\" -> \"" << EscapeDotString(edge.to_node->id())
          << "\"";
      if (!attributes.empty()) dot << " [" << attributes << "]";
      dot << ";\n";
    }
  }
  dot << "}\n";
  return dot.str();
}

absl::Status RenderPng(const std::string& dot_text, const std::string& output_path) {
  const std::filesystem::path parent = std::filesystem::path(output_path).parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) {
      return absl::InvalidArgumentError(
          absl::StrCat("Failed to create output directory: ", error.message()));
    }
  }

  const char* host_path = std::getenv("PATH");
  const std::string path_value = host_path != nullptr ? host_path : kDefaultPath;
  const std::string dot_program = FindProgram(path_value, "dot");
  if (dot_program.empty()) return ConversionFailedError(kCommandNotFoundStatus);

  // The output path travels as one argument and never through a shell, so no character of it is
  // interpreted. The child sees PATH only: the host's environment may hold secrets.
  std::string arg0 = "dot", arg1 = "-Tpng", arg2 = "-o", arg3 = output_path;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};
  std::string path_entry = absl::StrCat("PATH=", path_value);
  char* envp[] = {path_entry.data(), nullptr};

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return CannotStartError();
  if (fds[0] == STDIN_FILENO) {
    // A host without standard input got the read end as descriptor 0; duplicating it onto itself
    // would leave it close-on-exec, so move it out of the way first.
    const int moved = fcntl(fds[0], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fds[0]);
    if (moved < 0) {
      close(fds[1]);
      return CannotStartError();
    }
    fds[0] = moved;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves the new descriptor open across exec; every other descriptor of the pipe closes.
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  pid_t pid = 0;
  const int spawn_error = posix_spawn(&pid, dot_program.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (spawn_error != 0) {
    close(fds[1]);
    return CannotStartError();
  }

  int write_error = 0;
  const WriteResult written = WriteAll(fds[1], dot_text, &write_error);
  close(fds[1]);
  const int status = WaitForChild(pid);
  if (status != 0) return ConversionFailedError(status);
  switch (written) {
    case WriteResult::kOk:
      return absl::OkStatus();
    case WriteResult::kBrokenPipe:
      return absl::InternalError("Graphviz conversion failed: dot stopped reading its input.");
    case WriteResult::kError:
      break;
  }
  return absl::InternalError(
      absl::StrCat("Failed to write to the Graphviz command: ",
                   std::error_code(write_error, std::generic_category()).message()));
}

}  // namespace velkara::graphs::graphviz_internal

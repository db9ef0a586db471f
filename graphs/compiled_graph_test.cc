/*
 * Tests CompiledGraph lookups on a hand-built graph, the dot text made by the Graphviz helpers,
 * and Visualize run against the real dot or a fake shell script. MakeSampleGraph calls the
 * constructor directly and skips the compiler. DotText rebuilds the dot text from the public
 * lookups so expected output can be derived from a graph. The rendering tests change process-wide
 * PATH and the working directory, so the fixture saves and restores them around each test.
 */
#include "graphs/compiled_graph.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "graphs/internal/graphs_for_testing.h"
#include "graphs/internal/graphviz.h"
#include "gtest/gtest.h"

namespace velkara::graphs {
namespace {

namespace fs = std::filesystem;
using test_graphs::MakeNode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using NodeMap = absl::flat_hash_map<std::string, std::shared_ptr<Node>>;
using NodeSet = absl::flat_hash_set<std::shared_ptr<Node>>;
using EdgeMap = absl::flat_hash_map<std::string, std::vector<Edge>>;

// A present condition whose result never matters here: the dot text marks conditional edges by
// presence alone.
const std::function<bool(const BaseData&)> kAlways = [](const BaseData&) { return true; };

// A graph with every kind of node and edge line: S (start), M, E (end), B (start and end).
std::unique_ptr<CompiledGraph> MakeSampleGraph(const std::string& id = "sample") {
  auto s = MakeNode("S"), m = MakeNode("M"), e = MakeNode("E"), b = MakeNode("B");
  // M carries one edge of each style (conditional, conditional optional, loop, optional) and S
  // two, while E and B have none. Parent lists hold one entry per incoming edge, so E lists M
  // twice.
  EdgeMap edges = {
      {"S", {Edge{.to_node = m}, Edge{.to_node = e, .is_required = false}}},
      {"M",
       {Edge{.to_node = e, .condition = kAlways},
        Edge{.to_node = s, .condition = kAlways, .is_required = false},
        Edge{.to_node = m, .is_loop_edge = true}, Edge{.to_node = e, .is_required = false}}},
  };
  // B is in both the start and the end set, giving the node that is both.
  return std::make_unique<CompiledGraph>(id, NodeMap{{"S", s}, {"M", m}, {"E", e}, {"B", b}},
                                         NodeSet{s, b}, NodeSet{e, b}, edges,
                                         absl::flat_hash_map<std::string, std::vector<std::string>>{
                                             {"E", {"S", "M", "M"}}, {"M", {"S", "M"}}},
                                         absl::flat_hash_map<std::string, Loop>{});
}

std::string DotText(const CompiledGraph& graph, const std::string& id) {
  // Only nodes that have edges get an entry, so the edge map has the same keys as the sample's
  // own.
  NodeMap nodes = graph.Nodes();
  EdgeMap edges;
  for (const auto& [node_id, node] : nodes) {
    if (!graph.Edges(node_id).empty()) edges[node_id] = graph.Edges(node_id);
  }
  return graphviz_internal::BuildDotText(id, nodes, graph.StartNodes(), graph.EndNodes(), edges);
}

TEST(CompiledGraphTest, QueriesOfUnknownIdsReturnTheSameEmptyObjects) {
  auto graph = MakeSampleGraph();
  EXPECT_THAT(graph->Edges("nobody"), IsEmpty());
  // Equal addresses prove the shared static vector is returned, not merely some empty one.
  EXPECT_EQ(&graph->Edges("nobody"), &graph->Edges("other"));
  EXPECT_THAT(graph->ParentNodeIds("nobody"), IsEmpty());
  EXPECT_EQ(&graph->ParentNodeIds("nobody"), &graph->ParentNodeIds("other"));
  EXPECT_FALSE(graph->GetNode("nobody").has_value());
  EXPECT_FALSE(graph->GetEdge("nobody", "E").has_value());
  // The two misses take different routes: E has no entry in the edge map, while S has edges but
  // none to B.
  EXPECT_FALSE(graph->GetEdge("E", "S").has_value());
  EXPECT_FALSE(graph->GetEdge("S", "B").has_value());
}

TEST(CompiledGraphTest, QueriesReturnTheStoredObjects) {
  auto graph = MakeSampleGraph();
  EXPECT_EQ(graph->id(), "sample");
  ASSERT_TRUE(graph->GetNode("M").has_value());
  EXPECT_EQ(*graph->GetNode("M"), graph->Nodes().at("M"));
  // The first of two edges between one pair, by reference.
  auto edge = graph->GetEdge("M", "E");
  ASSERT_TRUE(edge.has_value());
  // The address check shows the result refers into the stored vector, and Edges("M")[0] is the
  // conditional edge, the first of the two from M to E.
  EXPECT_EQ(&edge->get(), &graph->Edges("M")[0]);
  EXPECT_TRUE(edge->get().condition.has_value());
  EXPECT_THAT(graph->ParentNodeIds("E"), ElementsAre("S", "M", "M"));
}

// Eight threads each run 200 rounds of every lookup against one graph whose fields are never
// written after construction.
TEST(CompiledGraphTest, QueriesFromManyThreads) {
  auto graph = MakeSampleGraph();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&graph] {
      for (int j = 0; j < 200; ++j) {
        EXPECT_EQ(graph->Edges("M").size(), 4u);
        EXPECT_TRUE(graph->GetEdge("S", "E").has_value());
        EXPECT_TRUE(graph->GetNode("B").has_value());
        EXPECT_EQ(graph->ParentNodeIds("E").size(), 3u);
        EXPECT_TRUE(graph->Edges("none").empty());
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(DotTextTest, PinnedTexts) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  auto lonely = MakeNode("lonely");
  // Nodes come out sorted by id (B, E, M, S). Edges are grouped by source in sorted order but keep
  // commit order within a source, as M's four lines show. Conditions turn an edge blue, optional
  // edges are dashed, and the loop edge gets no attributes.
  const Case kCases[] = {
      {"every kind of node and edge", DotText(*MakeSampleGraph(), "sample"),
       "digraph \"sample\" {\n"
       "  rankdir=LR;\n"
       "  node [shape=box, style=filled, fillcolor=lightblue];\n"
       "  \"B\" [label=\"B\\nSTART\\nEND\", fillcolor=green];\n"
       "  \"E\" [label=\"E\\nEND\", fillcolor=orange];\n"
       "  \"M\" [label=\"M\"];\n"
       "  \"S\" [label=\"S\\nSTART\", fillcolor=green];\n"
       "  \"M\" -> \"E\" [color=blue, label=\"has condition\"];\n"
       "  \"M\" -> \"S\" [color=blue, label=\"has condition\", style=dashed];\n"
       "  \"M\" -> \"M\";\n"
       "  \"M\" -> \"E\" [style=dashed];\n"
       "  \"S\" -> \"M\";\n"
       "  \"S\" -> \"E\" [style=dashed];\n"
       "}\n"},
      {"no edges", graphviz_internal::BuildDotText("", NodeMap{{"lonely", lonely}}, {}, {}, {}),
       "digraph \"\" {\n"
       "  rankdir=LR;\n"
       "  node [shape=box, style=filled, fillcolor=lightblue];\n"
       "  \"lonely\" [label=\"lonely\"];\n"
       "}\n"},
      {"ids are escaped",
       graphviz_internal::BuildDotText("g\"1", NodeMap{{"a\"b\\c\nd", lonely}}, {}, {},
                                       EdgeMap{{"a\"b\\c\nd", {Edge{.to_node = MakeNode("x\\")}}}}),
       "digraph \"g\\\"1\" {\n"
       "  rankdir=LR;\n"
       "  node [shape=box, style=filled, fillcolor=lightblue];\n"
       "  \"a\\\"b\\\\c\\nd\" [label=\"a\\\"b\\\\c\\nd\"];\n"
       "  \"a\\\"b\\\\c\\nd\" -> \"x\\\\\";\n"
       "}\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.text, c.expected) << c.name;
}

// Each pair here would escape to the same text if backslashes themselves were not escaped, for
// example a backslash followed by n versus a real newline.
TEST(DotTextTest, EscapingIsInjective) {
  const std::vector<std::string> kIds = {"a\\nb", "a\nb", "a\\\"", "a\"", "a\\", "a\\\\", "a\r"};
  std::set<std::string> escaped;
  for (const auto& id : kIds) escaped.insert(graphviz_internal::EscapeDotString(id));
  EXPECT_EQ(escaped.size(), kIds.size());
}

// Reads at most eight bytes, so a shorter or missing file gives a gcount below eight and false.
bool HasPngSignature(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  char signature[8] = {};
  file.read(signature, sizeof(signature));
  return file.gcount() == 8 && std::string(signature, 8) == "\x89PNG\r\n\x1a\n";
}

// Sorted so ElementsAre can compare against a fixed order.
std::vector<std::string> ListDirectory(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets an empty scratch directory and may replace PATH; both are restored afterwards.
class VisualizeTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, hence the writable buffer; on a null return the
  // assertion ends SetUp before dir_ is set.
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "visualize_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const char* path = getenv("PATH");
    // An unset PATH is saved as empty, so TearDown sets it to an empty string rather than
    // unsetting it.
    saved_path_ = path != nullptr ? path : "";
    saved_cwd_ = fs::current_path();
  }

  // The working directory is restored before dir_ is removed, since some tests change into it;
  // removal errors are ignored.
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    fs::current_path(saved_cwd_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Puts a `dot` made of `script` first on PATH.
  void InstallFakeDot(const std::string& script) {
    fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    // The script gets a shell shebang and is made executable for its owner.
    std::ofstream(bin / "dot") << "#!/bin/sh\n" << script << "\n";
    fs::permissions(bin / "dot", fs::perms::owner_all);
    // Prepending rather than replacing keeps the usual tools reachable for the script's own
    // commands.
    setenv("PATH", absl::StrCat(bin.string(), ":", saved_path_).c_str(), 1);
  }

  // Builds about one megabyte of dot text, more than a pipe buffer usually holds, so a dot that
  // exits without reading leaves the writer facing a closed pipe.
  static std::string LargeDotText() {
    std::string text = "digraph \"big\" {\n";
    while (text.size() < 1 << 20) text += "  \"" + std::string(100, 'n') + "\";\n";
    return text + "}\n";
  }

  // SIGPIPE must be neither blocked nor pending on this thread after rendering, so the renderer's
  // handling of a closed pipe leaves nothing behind.
  static void ExpectNoSigpipeLeft() {
    sigset_t mask, pending;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  }

  fs::path dir_;
  std::string saved_path_;
  fs::path saved_cwd_;
};

TEST_F(VisualizeTest, RendersPngAndCreatesMissingDirectories) {
  // Two directory levels are missing and must be created before dot writes.
  fs::path image = dir_ / "one" / "two" / "graph.png";
  ASSERT_EQ(MakeSampleGraph()->Visualize(image.string()), absl::OkStatus());
  EXPECT_TRUE(HasPngSignature(image));
}

TEST_F(VisualizeTest, PathWithoutDirectoryIsRelativeToTheWorkingDirectory) {
  fs::current_path(dir_);
  ASSERT_EQ(MakeSampleGraph()->Visualize("graph.jpg"), absl::OkStatus());
  // The only entry in the working directory is the image, so the bare name was resolved against
  // it.
  EXPECT_THAT(ListDirectory(dir_), ElementsAre("graph.jpg"));
  EXPECT_TRUE(HasPngSignature(dir_ / "graph.jpg"));  // PNG whatever the extension.
}

TEST_F(VisualizeTest, ShellMetacharactersInThePathAreJustCharacters) {
  fs::current_path(dir_);
  // The name holds separators, substitutions, quotes, redirections and a glob. The listing must
  // show only this one entry, so none of the embedded touch commands ran and the path reached dot
  // as a plain argument.
  const std::string name = "a b;touch pwned1;$(touch pwned2)`touch pwned3`|&'\"><*.png";
  ASSERT_EQ(MakeSampleGraph()->Visualize((dir_ / name).string()), absl::OkStatus());
  EXPECT_THAT(ListDirectory(dir_), ElementsAre(name));
  EXPECT_TRUE(HasPngSignature(dir_ / name));
}

TEST_F(VisualizeTest, AnyIdYieldsValidDot) {
  auto odd = MakeNode("quote\" back\\slash \\\"\nline");
  auto end = MakeNode("end\\");
  // Built directly so the graph id and node ids carry quotes, backslashes and a newline, which the
  // real dot must still parse.
  CompiledGraph graph("g\"\\", NodeMap{{odd->id(), odd}, {end->id(), end}}, NodeSet{odd},
                      NodeSet{end}, EdgeMap{{odd->id(), {Edge{.to_node = end}}}}, {}, {});
  fs::path image = dir_ / "odd.png";
  EXPECT_EQ(graph.Visualize(image.string()), absl::OkStatus());
  EXPECT_TRUE(HasPngSignature(image));
}

TEST_F(VisualizeTest, DirectoryThatCannotBeCreated) {
  // A regular file stands where a directory is needed, so directory creation fails, and the
  // message carries the system error text.
  std::ofstream(dir_ / "file") << "x";
  EXPECT_EQ(MakeSampleGraph()->Visualize((dir_ / "file" / "sub" / "g.png").string()),
            absl::InvalidArgumentError("Failed to create output directory: Not a directory"));
}

TEST_F(VisualizeTest, MissingDotReportsTheShellsNotFoundStatus) {
  fs::create_directories(dir_ / "empty");
  // PATH names only an empty directory, so no dot can be found.
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  EXPECT_EQ(MakeSampleGraph()->Visualize((dir_ / "g.png").string()),
            absl::InternalError("Graphviz conversion failed with status: 32512"));
  // Only the PATH directory remains, so no image file was created.
  EXPECT_THAT(ListDirectory(dir_), ElementsAre("empty"));
}

TEST_F(VisualizeTest, DotGetsItsArgumentsThePipedTextAndOnlyPath) {
  // The fake dot writes its arguments, then its environment, then its standard input into the file
  // named by its third argument, which is the value after -o.
  InstallFakeDot("printf '%s\\n' \"$@\" > \"$3\"; env >> \"$3\"; cat >> \"$3\"");
  // This variable is set in the test process; dot's environment must not contain it, while it must
  // contain PATH.
  setenv("VELKARA_TEST_SECRET", "hunter2", 1);
  fs::path out = dir_ / "out.png";
  ASSERT_EQ(MakeSampleGraph("piped")->Visualize(out.string()), absl::OkStatus());
  unsetenv("VELKARA_TEST_SECRET");
  std::stringstream content;
  content << std::ifstream(out).rdbuf();
  EXPECT_THAT(content.str(),
              ::testing::StartsWith(absl::StrCat("-Tpng\n-o\n", out.string(), "\n")));
  EXPECT_THAT(content.str(), HasSubstr(absl::StrCat("PATH=", getenv("PATH"), "\n")));
  EXPECT_THAT(content.str(), Not(HasSubstr("hunter2")));
  // The tail must equal the dot text for a graph with the id "piped", so dot received the whole
  // input.
  EXPECT_THAT(content.str(), ::testing::EndsWith(DotText(*MakeSampleGraph(), "piped")));
}

// Both scripts exit without reading a megabyte of input. A non-zero exit is reported as the raw
// wait status, so exit 3 shows as 768. A zero exit still fails because the input was not all
// taken. In neither case may SIGPIPE end the process.
TEST_F(VisualizeTest, DotThatStopsReadingIsAFailureNotASignal) {
  struct Case {
    std::string script;
    absl::Status expected;
  };
  const Case kCases[] = {
      {"exit 3", absl::InternalError("Graphviz conversion failed with status: 768")},
      {"exit 0", absl::InternalError("Graphviz conversion failed: dot stopped reading its input.")},
  };
  for (const auto& c : kCases) {
    InstallFakeDot(c.script);
    // RenderPng is called directly so it can be fed LargeDotText rather than a graph's text.
    EXPECT_EQ(graphviz_internal::RenderPng(LargeDotText(), (dir_ / "g.png").string()), c.expected)
        << c.script;
    ExpectNoSigpipeLeft();
  }
}

// Four renders of one graph run at once, each to its own file, and each must produce its own PNG.
TEST_F(VisualizeTest, SeveralThreadsRenderAtOnce) {
  auto graph = MakeSampleGraph();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      fs::path image = dir_ / absl::StrCat("g", i, ".png");
      EXPECT_EQ(graph->Visualize(image.string()), absl::OkStatus());
      EXPECT_TRUE(HasPngSignature(image));
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace velkara::graphs

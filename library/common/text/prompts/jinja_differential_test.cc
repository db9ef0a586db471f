// Renders a table of templates with JinjaCompiler and with Python Jinja2 (default settings) and
// requires byte-identical output, or a failure on both sides.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/text/prompts/builtin_prompts_provider.h"
#include "library/common/text/prompts/jinja_compiler.h"
#include "nlohmann/json.hpp"

namespace velkara::library {
namespace {

using nlohmann::ordered_json;

ordered_json ReadJsonFile(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  return ordered_json::parse(in);
}

// Runs the Python reference over `cases` and returns one result per case.
ordered_json RenderWithPython(const ordered_json& cases) {
  std::string input_path = ::testing::TempDir() + "velkara_jinja_cases_XXXXXX";
  int fd = mkstemp(input_path.data());
  EXPECT_GE(fd, 0);
  std::string text = cases.dump();
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::string command =
      std::string("/usr/bin/python3 ") + VELKARA_JINJA_ORACLE + " < " + input_path;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << output;
  unlink(input_path.c_str());
  return ordered_json::parse(output);
}

ordered_json AllCases() {
  ordered_json cases =
      ReadJsonFile(std::string(VELKARA_PROMPTS_TESTDATA) + "/differential_cases.json");
  // The built-in prompts with representative variables, and with the optional parts left out.
  ordered_json variables =
      ReadJsonFile(std::string(VELKARA_PROMPTS_TESTDATA) + "/builtin_prompt_variables.json");
  auto provider = BuiltinPromptsProvider::Create();
  EXPECT_TRUE(provider.ok());
  for (const auto& [id, vars] : variables.items()) {
    std::string text = *(*provider)->GetPromptTemplate(id);
    cases.push_back({{"name", id}, {"template", text}, {"variables", vars}});
    ordered_json sparse = vars;
    for (const char* optional :
         {"long_term_memory_item", "scene_description", "interaction_history",
          "has_goals_with_activation_conditions", "goals_graph"}) {
      sparse.erase(optional);
    }
    cases.push_back({{"name", id + "_sparse"}, {"template", text}, {"variables", sparse}});
    ordered_json one_turn = vars;
    if (one_turn.contains("interaction_history")) {
      one_turn["interaction_history"] = ordered_json::array({vars["interaction_history"][0]});
      cases.push_back({{"name", id + "_one_turn"}, {"template", text}, {"variables", one_turn}});
    }
  }
  return cases;
}

// Renders each of `cases` with us and with Python: the same bytes, or a failure on both sides.
void ExpectRendersAsPython(const ordered_json& cases) {
  ordered_json expected = RenderWithPython(cases);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const ordered_json& c = cases[i];
    SCOPED_TRACE(c.value("name", c["template"].get<std::string>()));
    auto compiler = JinjaCompiler::Create(c["template"].get<std::string>());
    // A feature we do not offer must be refused when the template is compiled, with a message
    // that names it, never rendered differently.
    if (c.contains("refused")) {
      ASSERT_FALSE(compiler.ok()) << "compiled a template that should be refused";
      EXPECT_THAT(std::string(compiler.status().message()),
                  ::testing::HasSubstr(c["refused"].get<std::string>()));
      continue;
    }
    absl::StatusOr<std::string> ours =
        compiler.ok() ? (*compiler)->Build(c["variables"]) : compiler.status();
    if (expected[i]["ok"].get<bool>()) {
      if (!ours.ok()) {
        ADD_FAILURE() << ours.status() << "\nPython rendered: " << expected[i]["output"];
        continue;
      }
      EXPECT_EQ(*ours, expected[i]["output"].get<std::string>());
    } else {
      EXPECT_FALSE(ours.ok()) << "Python failed with " << expected[i]["error"]
                              << "\nwe rendered: " << *ours;
    }
  }
}

TEST(JinjaDifferentialTest, MatchesPythonJinja2ByteForByte) { ExpectRendersAsPython(AllCases()); }

// Random texts over the characters that decide where a line may break (letters, digits, "_",
// hyphens, punctuation, ASCII and Unicode spaces, a combining mark, line breaks), wrapped with
// every setting at small widths.
TEST(JinjaDifferentialTest, WordWrapMatchesPythonOnRandomTexts) {
  const char* const kPieces[] = {"a", "b",  "Z", "\u00e9", "\u6771", "1",      "_",
                                 "-", "-",  "-", " ",      " ",      "\t",     ",",
                                 "!", "\"", ".", "\u00a0", "\u3000", "\u0301", "\n"};
  std::mt19937 random(23);
  ordered_json cases = ordered_json::array();
  for (int i = 0; i < 400; ++i) {
    std::string text;
    for (int length = static_cast<int>(random() % 40); length > 0; --length) {
      text += kPieces[random() % std::size(kPieces)];
    }
    const std::string template_text = "{{ t|wordwrap(" + std::to_string(1 + random() % 8) + ", " +
                                      (random() % 4 != 0 ? "true" : "false") + ", '|', " +
                                      (random() % 4 != 0 ? "true" : "false") + ") }}";
    cases.push_back({{"template", template_text}, {"variables", {{"t", text}}}});
  }
  ExpectRendersAsPython(cases);
}

}  // namespace
}  // namespace velkara::library

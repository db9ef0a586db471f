/*
 * Checks that the direct renderer either gives up or writes the engine's text byte for byte.
 * Compile parses once, builds the direct renderer from the untouched tree, and only then
 * instruments the engine's tree, the order DirectRenderer::Create requires. The tests compare both
 * renders over Variables() for hand-written cases, check that uncovered constructs yield no direct
 * renderer, compare both on seeded random templates from TemplateWriter, and check the built-in
 * prompts and the differential cases read from test data.
 */
#include "library/common/text/prompts/internal/direct_renderer.h"

#include <cstdint>
#include <exception>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "gtest/gtest.h"
#include "library/common/text/prompts/builtin_prompts_provider.h"
#include "library/common/text/prompts/internal/template_guard.h"
#include "minja.hpp"
#include "nlohmann/json.hpp"

namespace velkara::library::template_internal {
namespace {

using Json = nlohmann::ordered_json;

struct Outcome {
  // False when the engine threw; `text` then holds the exception's message.
  bool ok = false;
  std::string text;  // the render, or the engine's error
};

// A template compiled both ways, from one parse.
struct Compiled {
  std::unique_ptr<DirectRenderer> direct;
  std::shared_ptr<minja::TemplateNode> engine;
};

Compiled Compile(const std::string& text) {
  Compiled out;
  out.engine = minja::Parser::parse(text, minja::Options{});
  out.direct = DirectRenderer::Create(*out.engine);
  // Must follow Create, which reads the tree as parsed.
  Instrument(out.engine);
  return out;
}

// Variables that are not a JSON object are passed as null, meaning no variables.
const Json* Members(const Json& variables) { return variables.is_object() ? &variables : nullptr; }

Outcome RenderWithEngine(const Compiled& compiled, const Json& variables) {
  try {
    return {true, RenderInstrumented(*compiled.engine, Members(variables), 0)};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

// Renders directly; false if the direct renderer gave up.
bool RenderDirectly(const Compiled& compiled, const Json& variables, std::string& out) {
  // False both when the template is not covered and when the render gives up.
  return compiled.direct != nullptr && compiled.direct->Render(Members(variables), out);
}

// `u` is UINT64_MAX, which the direct renderer reads as -1; `big` is INT64_MAX for the overflow
// cases; `xs` mixes kinds and quote characters for repr; `q` holds a tab, a two-byte UTF-8
// character and a backslash; `s100`, written 100000 times, trips the output limit.
Json Variables() {
  return {{"s", "x"},
          {"i", -3},
          {"u", UINT64_MAX},
          {"f", 2.5},
          {"t", true},
          {"n", nullptr},
          {"big", INT64_MAX},
          {"xs", Json::array({1, "it's", "a\"b", nullptr, true, 2.5, Json::array()})},
          {"d", {{"k", "v"}, {"n", {{"x", 1}}}}},
          {"e", Json::object()},
          {"q", Json::array({"tab\t", "h\xC3\xA9", "\\"})},
          {"rows", Json::array({Json::array({1, 2}), Json::array(), Json::array({3})})},
          {"s100", std::string(100, 'y')}};
}

// Templates the direct renderer covers, each rendered both ways with `Variables()`. Where the
// direct renderer renders, its text must be the engine's; where it must give up, the engine
// decides.
TEST(DirectRendererTest, RendersAsTheEngineOrGivesUp) {
  // kGivesUp checks only that the direct render returns false; the engine's outcome is not
  // compared.
  enum Expect { kRenders, kGivesUp };
  struct Case {
    const char* name;
    const char* text;
    Expect expect;
  };
  const Case cases[] = {
      {"scalars", "a{{ s }}b{{ i }}{{ u }}{{ f }}{{ t }}{{ n }}{{ missing }}{{ 'lit' }}{{ 1.0 }}",
       kRenders},
      {"containers", "{{ xs }}|{{ d }}|{{ e }}|{{ q }}|{{ rows }}", kRenders},
      {"truth",
       "{% if e %}E{% endif %}{% if not e %}!E{% endif %}{{ e is true }}{{ xs is false }}"
       "{{ 0.0 is true }}{% if s and xs %}Y{% endif %}{% if e and s %}N{% endif %}{{ e or 'or' }}"
       "{{ s or 'no' }}{{ 'yes' if d else 'no' }}[{{ 'yes' if e }}]{{ not not xs }}",
       kRenders},
      {"tests",
       "{{ i is integer }}{{ u is integer }}{{ f is float }}{{ i is number }}{{ t is boolean }}"
       "{{ s is string }}{{ d is mapping }}{{ xs is sequence }}{{ s is iterable }}{{ n is none }}"
       "{{ missing is defined }}{{ n is defined }}{{ d.k is not defined }}{{ t is number }}",
       kRenders},
      {"comparisons",
       "{{ i == -3 }}{{ i == -3.0 }}{{ 9223372036854775807 == big }}{{ 1 < 1.5 }}{{ t == 1 }}{{ n "
       "== missing }}{{ s != 'x' }}{{ i < 2.5 }}"
       "{{ 'a' < 'b' }}{{ f >= 2.5 }}{{ f <= 1 }}{{ 'b' > 'a' }}{{ s == 1 }}{% if i > -4 %}gt"
       "{% elif i > -10 %}mid{% else %}lt{% endif %}",
       kRenders},
      {"subscripts",
       "{{ xs[0] }}{{ xs[-1] }}{{ xs['a'] }}{{ xs[t] }}{{ xs[1.0] }}{{ d['k'] }}{{ d.k }}{{ d[1] }}"
       "{{ d.n.x }}{{ s.x }}{{ i.x }}{{ d.missing }}{{ rows[0][1] }}{{ xs[i + 4] }}",
       kRenders},
      {"loop counters",
       "{% for x in xs %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}"
       "{{ loop.first }}{{ loop.last }}{{ loop.length }}:{{ x }};{% endfor %}",
       kRenders},
      {"mappings and ranges",
       "{% for k in d %}{{ k }}={{ d[k] }};{% endfor %}{% for i in range(5, -5, -3) %}{{ i }},"
       "{% endfor %}{% for i in range(3) %}{{ i }}{% endfor %}{% for i in range(2, 4) %}{{ i }}"
       "{% endfor %}{% for i in range(0) %}x{% else %}none{% endfor %}{% for x in missing %}x"
       "{% else %}undefined{% endfor %}{% for x in e %}x{% endfor %}",
       kRenders},
      {"nested loops",
       "{% for row in rows %}{% for c in row %}{{ loop.index }}{{ c }}{% else %}[{{ loop.index }}]"
       "{% endfor %}{{ loop.last }}|{% endfor %}",
       kRenders},
      {"scopes",
       "{% set a = 1 %}{% for x in xs %}{% if loop.first %}{% set b = x %}{% endif %}{{ b }}"
       "{% set a = 2 %}{{ a }}{% set x = 'shadow' %}{{ x }}{% endfor %}{{ a }}[{{ b }}]"
       "{% set s = 'reset' %}{{ s }}{% set xs = 1 %}{{ xs }}{% for i in range(2) %}{{ xs }}"
       "{% endfor %}{% set r = range(2) %}{% for i in r %}{{ i }}{% endfor %}{{ r|length }}",
       kRenders},
      {"loop outside loops", "[{{ loop }}]", kRenders},
      {"length and arithmetic",
       "{{ s|length }}{{ q|length }}{{ xs|length }}{{ d|count }}{{ 'h\xC3\xA9'|length }}{{ i + 2 }}"
       "{{ i - 2 }}{{ i * 4 }}{{ -i }}{{ -f }}{{ +s }}{{ -(-i) }}{{ xs|length - 1 }}{% set n2 = "
       "xs|length %}{{ range(n2)|length }}"
       "{{ e|length }}",
       kRenders},
      // Everything below is the engine's to render or to refuse.
      {"filter named by a variable", "{{ s|length }}{% set length = 3 %}{{ s|length }}", kGivesUp},
      {"range named by a variable", "{% set range = 3 %}{% for i in range(2) %}{% endfor %}",
       kGivesUp},
      {"built-in as a value", "{{ range }}", kGivesUp},
      {"index out of range", "{{ xs[10] }}", kGivesUp},
      {"overflow", "{{ big + 1 }}", kGivesUp},
      {"negated minimum", "{{ -(-big - 1) }}", kGivesUp},
      {"negated string", "{{ -s }}", kGivesUp},
      {"string addition", "{{ s + 'x' }}", kGivesUp},
      {"float arithmetic", "{{ f + 1 }}", kGivesUp},
      {"string iteration", "{% for c in s %}{{ c }}{% endfor %}", kGivesUp},
      {"attribute of none", "{{ n.x }}", kGivesUp},
      {"attribute of undefined", "{{ missing.x }}", kGivesUp},
      {"loop counter outside loops", "{{ loop.index }}", kGivesUp},
      {"mixed ordering", "{{ 'a' < 1 }}", kGivesUp},
      {"container equality", "{{ xs == xs }}", kGivesUp},
      {"range output", "{{ range(3) }}", kGivesUp},
      {"non-iterable loop", "{% for x in i %}{% endfor %}", kGivesUp},
      {"boolean range bound", "{% for x in range(t) %}{{ x }}{% endfor %}", kGivesUp},
      {"range too big", "{% for x in range(1000000) %}{% endfor %}", kGivesUp},
      {"too many steps",
       "{% for i in range(100000) %}{% for j in range(100) %}{% endfor %}{% endfor %}", kGivesUp},
      {"output too long", "{% for i in range(100000) %}{{ s100 }}{% endfor %}", kGivesUp},
  };
  // Each case must compile to a direct renderer; otherwise a failure is recorded and the case
  // skipped.
  const Json variables = Variables();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Compiled compiled = Compile(c.text);
    if (compiled.direct == nullptr) {
      ADD_FAILURE() << "not covered";
      continue;
    }
    // The engine renders first so its text or error can explain a direct failure.
    const Outcome engine = RenderWithEngine(compiled, variables);
    std::string direct;
    const bool rendered = RenderDirectly(compiled, variables, direct);
    if (c.expect == kGivesUp) {
      EXPECT_FALSE(rendered) << direct;
      continue;
    }
    // A covered case must render both ways, succeed in the engine and match exactly.
    ASSERT_TRUE(rendered) << "engine: " << engine.text;
    ASSERT_TRUE(engine.ok) << engine.text;
    EXPECT_EQ(direct, engine.text);
  }
}

TEST(DirectRendererTest, LeavesUncoveredTemplatesToTheEngine) {
  // Each text uses something outside the direct renderer's subset, so Create must return null.
  const char* const kUncovered[] = {
      "{% macro m() %}x{% endmacro %}{{ m() }}",
      "{{ s|upper }}",
      "{{ s|length|string }}",
      "{{ s[1:] }}",
      "{% for x in xs %}{{ loop.cycle('a', 'b') }}{% endfor %}",
      "{% for x in xs %}{{ loop.previtem }}{% endfor %}",
      "{% for x in xs %}{{ loop }}{% endfor %}",
      "{% for x in xs if x %}{{ x }}{% endfor %}",
      "{% for k, v in d %}{{ k }}{% endfor %}",
      "{% for loop in xs %}{% endfor %}",
      "{% set ns = namespace(a=1) %}{% set ns.a = 2 %}",
      "{% set a, b = xs %}",
      "{% set x %}block{% endset %}",
      "{% filter upper %}x{% endfilter %}",
      "{% for x in xs %}{% break %}{% endfor %}",
      "{{ s ~ s }}",
      "{{ i / 2 }}",
      "{{ i // 2 }}",
      "{{ [1, 2] }}",
      "{{ 18446744073709551615 }}",
      "{{ {'a': 1} }}",
      "{{ 'a' in s }}",
      "{{ s.upper() }}",
      "{{ 2 * s|length }}",
  };
  for (const char* text : kUncovered) {
    EXPECT_EQ(Compile(text).direct, nullptr) << text;
  }
}

// Writes random templates from the covered constructs, over the names of `Variables()`.
class TemplateWriter {
 public:
  // A fixed seed makes the generated templates the same on every run.
  explicit TemplateWriter(uint32_t seed) : random_(seed) {}

  std::string Template() {
    std::string out;
    Statements(out, 0, 0);
    return out;
  }

 private:
  // Uniform over [0, n - 1]; every caller passes n of at least 1.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  template <size_t N>
  const char* OneOf(const char* const (&options)[N]) {
    return options[Pick(N)];
  }

  void Statements(std::string& out, int depth, int loops) {
    // The top level gets 1 to 5 statements; nested bodies get 1 to 3.
    const size_t count = 1 + Pick(depth == 0 ? 5 : 3);
    for (size_t i = 0; i < count; ++i) Statement(out, depth, loops);
  }

  void Statement(std::string& out, int depth, int loops) {
    // At depth 3 only text, output and set can be picked, so blocks nest at most three deep; below
    // that, kinds 4 and 5 both become loops, making loops twice as likely as ifs.
    switch (Pick(depth < 3 ? 6 : 3)) {
      case 0:
        out += OneOf({"a", " ", "\n", "-", "text "});
        return;
      case 1:
        out += "{{ " + Expr(2, loops) + " }}";
        return;
      case 2:
        out +=
            std::string("{% set ") + OneOf({"a", "b", "s", "x"}) + " = " + Expr(2, loops) + " %}";
        return;
      case 3:
        out += "{% if " + Expr(2, loops) + " %}";
        Statements(out, depth + 1, loops);
        if (Pick(2) == 0) {
          out += "{% elif " + Expr(2, loops) + " %}";
          Statements(out, depth + 1, loops);
        }
        if (Pick(2) == 0) {
          out += "{% else %}";
          Statements(out, depth + 1, loops);
        }
        out += "{% endif %}";
        return;
      default:
        out += std::string("{% for ") + OneOf({"x", "y", "k"}) + " in " +
               OneOf({"xs", "rows", "d", "e", "q", "range(3)", "range(i + 5, -2, -2)", "missing",
                      "x", "rows[0]", "d.n"}) +
               " %}";
        // The body counts one more loop so it may use loop counters; the else branch keeps the
        // outer count.
        Statements(out, depth + 1, loops + 1);
        if (Pick(3) == 0) {
          out += "{% else %}";
          Statements(out, depth + 1, loops);
        }
        out += "{% endfor %}";
        return;
    }
  }

  std::string Expr(int depth, int loops) {
    // At depth 0 only literals, names and loop counters are picked, so each expression nests at
    // most two levels.
    const size_t kinds = depth > 0 ? 12 : 3;
    switch (Pick(kinds)) {
      case 0:
        return OneOf({"0", "1", "-2", "2.5", "'s'", "''", "true", "false", "none", "'x'"});
      case 1:
        return OneOf({"s", "i", "u", "f", "t", "n", "xs", "d", "e", "q", "rows", "missing", "x",
                      "y", "k", "a", "b", "big", "loop"});
      case 2:
        // Loop counters are written only inside a loop body; elsewhere this kind yields `s`.
        if (loops > 0) {
          return std::string("loop.") +
                 OneOf({"index", "index0", "revindex", "revindex0", "first", "last", "length"});
        }
        return "s";
      case 3:
        return std::string(OneOf({"xs", "d", "rows", "q", "e", "d.n", "rows[0]", "x"})) +
               OneOf({"[0]", "[-1]", "[1]", ".k", "['n']", ".x", "[i + 3]", "[x]", "[t]"});
      case 4:
        return "not " + Expr(depth - 1, loops);
      case 5:
        return "(" + Expr(depth - 1, loops) + OneOf({" and ", " or "}) + Expr(depth - 1, loops) +
               ")";
      case 6:
        return Expr(depth - 1, loops) + OneOf({" is ", " is not "}) +
               OneOf({"defined", "none", "string", "number", "integer", "float", "mapping",
                      "sequence", "iterable", "boolean", "true", "false"});
      case 7:
        return "(" + Expr(depth - 1, loops) +
               OneOf({" == ", " != ", " < ", " > ", " <= ", " >= "}) + Expr(depth - 1, loops) + ")";
      case 8:
        return "(" + Expr(depth - 1, loops) + OneOf({" + ", " - ", " * "}) +
               Expr(depth - 1, loops) + ")";
      case 9:
        return Expr(depth - 1, loops) + OneOf({"|length", "|count"});
      case 10:
        return "(" + Expr(depth - 1, loops) + " if " + Expr(depth - 1, loops) + " else " +
               Expr(depth - 1, loops) + ")";
      default:
        // Pick value 11 gives unary minus or plus.
        return OneOf({"-", "+"}) + Expr(depth - 1, loops);
    }
  }

  std::mt19937 random_;
};

// Random templates of the covered constructs: wherever the direct renderer renders, the engine
// renders the same text.
TEST(DirectRendererTest, RandomTemplatesRenderAsTheEngine) {
  constexpr int kTemplates = 400;
  TemplateWriter writer(20261213);
  const Json variables = Variables();
  int rendered = 0;
  for (int t = 0; t < kTemplates; ++t) {
    const std::string text = writer.Template();
    SCOPED_TRACE(text);
    Compiled compiled;
    try {
      // Texts the engine's parser refuses are skipped.
      compiled = Compile(text);
    } catch (const std::exception&) {
      continue;
    }
    std::string direct;
    // Only direct renders are compared; give-ups are left to the engine.
    if (!RenderDirectly(compiled, variables, direct)) continue;
    ++rendered;
    const Outcome engine = RenderWithEngine(compiled, variables);
    // Whenever the direct renderer renders, the engine must succeed too and write the same text.
    ASSERT_TRUE(engine.ok) << engine.text << "\ndirect: " << direct;
    ASSERT_EQ(direct, engine.text);
  }
  // Random templates often meet what only the engine handles (or refuses); enough render.
  EXPECT_GT(rendered, kTemplates / 10);
}

Json ReadJsonFile(const std::string& path) {
  std::ifstream in(path);
  // EXPECT reports the path; Json::parse then throws if the stream cannot be parsed.
  EXPECT_TRUE(in.good()) << path;
  return Json::parse(in);
}

// The built-in prompts render directly, with every variant of their variables, exactly as the
// engine renders them; so does every covered template of the differential cases.
TEST(DirectRendererTest, AgreesWithTheEngineOnPromptsAndDifferentialCases) {
  auto provider = BuiltinPromptsProvider::Create();
  ASSERT_TRUE(provider.ok());
  const Json prompt_variables =
      ReadJsonFile(std::string(VELKARA_PROMPTS_TESTDATA) + "/builtin_prompt_variables.json");
  for (const auto& [id, full] : prompt_variables.items()) {
    SCOPED_TRACE(id);
    // Every built-in prompt must be covered by the direct renderer.
    Compiled compiled = Compile(*(*provider)->GetPromptTemplate(id));
    ASSERT_NE(compiled.direct, nullptr);
    // The sparse variant drops the optional keys, exercising the undefined-variable paths.
    Json sparse = full;
    for (const char* optional : {"long_term_memory_item", "scene_description",
                                 "interaction_history", "has_goals_with_activation_conditions",
                                 "has_goals_with_completion_conditions", "goals_graph"}) {
      sparse.erase(optional);
    }
    Json one_turn = full;
    // The one-turn variant keeps only the first history entry, so its loop has one item.
    if (full.contains("interaction_history"))
      one_turn["interaction_history"] = Json::array({full["interaction_history"][0]});
    // All three variants must render directly and match the engine exactly.
    for (const Json& variables : {full, sparse, one_turn}) {
      const Outcome engine = RenderWithEngine(compiled, variables);
      ASSERT_TRUE(engine.ok) << engine.text;
      std::string direct;
      ASSERT_TRUE(RenderDirectly(compiled, variables, direct)) << variables;
      EXPECT_EQ(direct, engine.text) << variables;
    }
  }
  const Json cases =
      ReadJsonFile(std::string(VELKARA_PROMPTS_TESTDATA) + "/differential_cases.json");
  for (const Json& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Compiled compiled;
    try {
      // Cases the engine's parser refuses are skipped.
      compiled = Compile(c["template"].get<std::string>());
    } catch (const std::exception&) {
      continue;  // The engine refuses the text.
    }
    std::string direct;
    // Cases the direct renderer gives up on are skipped; the rest must match the engine.
    if (!RenderDirectly(compiled, c["variables"], direct)) continue;
    const Outcome engine = RenderWithEngine(compiled, c["variables"]);
    ASSERT_TRUE(engine.ok) << engine.text;
    EXPECT_EQ(direct, engine.text);
  }
}

}  // namespace
}  // namespace velkara::library::template_internal

/*
 * Tests `JinjaCompiler` end to end. They check how JSON kinds render, the exact status code and
 * message for bad variables and templates, and the warning logged on failure. They also cover
 * Python-like operator and filter results and the bounds that make hostile templates fail instead
 * of exhausting resources. Most tests build a compiler through the `Compile` helper and compare
 * `Build` output or status.
 */
#include "library/common/text/prompts/jinja_compiler.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/log_capture.h"

namespace velkara::library {
namespace {

using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A failed create is reported through `EXPECT` and returns null instead of aborting. Tests that
// must not go on without a compiler use `ASSERT_NE` on the result.
std::unique_ptr<JinjaCompiler> Compile(const std::string& text) {
  auto compiler = JinjaCompiler::Create(text);
  EXPECT_TRUE(compiler.ok()) << compiler.status();
  return compiler.ok() ? *std::move(compiler) : nullptr;
}

TEST(JinjaCompilerTest, RendersVariables) {
  auto compiler = Compile("Hello {{ name }}!");
  // The braced list converts to an `ordered_json` object with one member.
  EXPECT_EQ(*compiler->Build({{"name", "world"}}), "Hello world!");
}

TEST(JinjaCompilerTest, ConvertsEveryJsonKind) {
  auto compiler = Compile(
      "{{ v[0] is integer }} {{ v[1] is float }} {{ v[2] is boolean }} {{ v[3] is none }} "
      "{{ v[4] is string }} {{ v[5] is mapping }} {{ v[5].b }} [{{ v[3] }}] {{ v[0] + v[5].b }} {{ "
      "v[1] }}");
  // `v[0] + v[5].b` is 1 + 3, so 4.
  ordered_json variables = {
      {"v", ordered_json::array({1, 2.5, true, nullptr, "text", {{"b", 3}}})}};
  // JSON null is Python's None: defined, and printed as "None".
  EXPECT_EQ(*compiler->Build(variables), "True True True True True True 3 [None] 4 2.5");
}

TEST(JinjaCompilerTest, UnsignedIntegersRenderAsSigned64Bit) {
  auto compiler = Compile("{{ u }} {{ small }}");
  // 2^64−1 is read as a signed 64-bit value and prints -1; values that fit, like 42, print
  // unchanged.
  ordered_json variables = {{"u", uint64_t{18446744073709551615u}}, {"small", uint64_t{42}}};
  EXPECT_EQ(*compiler->Build(variables), "-1 42");
}

TEST(JinjaCompilerTest, RejectsUnsupportedValuesAtAnyDepth) {
  const ordered_json binary = ordered_json::binary({1, 2, 3});
  const ordered_json discarded(ordered_json::value_t::discarded);
  struct Case {
    const char* name;
    ordered_json variables;
    const char* message;
  };
  // The binary value sits at depth 1 in the first case and depth 3 in the second (object, then
  // list). The discarded value sits at depth 2.
  const Case cases[] = {
      {"top-level binary", {{"ok", 1}, {"b", binary}}, "Unsupported variable type: binary"},
      {"binary in a list in a map",
       {{"a", {{"list", ordered_json::array({1, binary})}}}},
       "Unsupported variable type: binary"},
      {"discarded in a list",
       {{"a", ordered_json::array({discarded})}},
       "Unsupported variable type: discarded"},
  };
  auto compiler = Compile("{{ ok }}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::string> result = compiler->Build(c.variables);
    // Compared with the whole status, so both the code and the exact text must match.
    EXPECT_EQ(result.status(), absl::InvalidArgumentError(c.message));
  }
  // Nothing of a failed call remains.
  EXPECT_EQ(*compiler->Build({{"ok", 7}}), "7");
}

TEST(JinjaCompilerTest, EmptyTemplateFailsAtCreate) {
  EXPECT_EQ(JinjaCompiler::Create("").status(),
            absl::InvalidArgumentError("Prompt template is empty!"));
}

TEST(JinjaCompilerTest, NonObjectVariables) {
  auto compiler = Compile("[{{ x }}]");
  // Null, `{}` and `[]` all render `x` as empty, because an undefined variable prints nothing.
  for (const ordered_json& none : {ordered_json(), ordered_json::object(), ordered_json::array()}) {
    EXPECT_EQ(*compiler->Build(none), "[]");
  }
  // A non-empty array, a string, a number and a boolean each fail as `InvalidArgument`.
  for (const ordered_json& bad :
       {ordered_json::array({1}), ordered_json("text"), ordered_json(3), ordered_json(true)}) {
    EXPECT_EQ(compiler->Build(bad).status().code(), absl::StatusCode::kInvalidArgument) << bad;
  }
}

TEST(JinjaCompilerTest, LoadFailureIsInternalAndLogged) {
  // Built before `Create`, so the warning it logs is captured.
  testing::LogCapture logs;
  absl::StatusOr<std::unique_ptr<JinjaCompiler>> compiler =
      JinjaCompiler::Create("{% if x %}unclosed");
  ASSERT_EQ(compiler.status().code(), absl::StatusCode::kInternal);
  // The status holds the engine text; the log line adds the "Failed to load template: " prefix and
  // carries the row and column.
  EXPECT_THAT(std::string(compiler.status().message()), StartsWith("Unterminated if"));
  EXPECT_THAT(logs.Messages(google::GLOG_WARNING),
              ::testing::Contains(
                  StartsWith("Failed to load template: Unterminated if at row 1, column 1:")));
}

TEST(JinjaCompilerTest, RenderFailureIsInternalLoggedAndRecoverable) {
  // `//` is integer division, so a later render with d=3 gives 3.
  auto compiler = Compile("{{ 10 // d }}");
  testing::LogCapture logs;
  absl::StatusOr<std::string> failed = compiler->Build({{"d", 0}});
  ASSERT_EQ(failed.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(failed.status().message()),
              StartsWith("integer division or modulo by zero"));
  EXPECT_THAT(logs.Messages(google::GLOG_WARNING),
              ::testing::Contains(
                  StartsWith("Failed to render template: integer division or modulo by zero")));
  // The same compiler renders correctly right after a failed render.
  EXPECT_EQ(*compiler->Build({{"d", 3}}), "3");
}

// `+` and `~` chains give each operator's Python result in turn, and fail as the operator that
// fails, at its place; strings read from the variables and values the template builds from them
// render alike.
TEST(JinjaCompilerTest, ConcatenationChainsKeepResultsAndErrors) {
  struct Case {
    const char* text;
    const char* output;  // null: the render fails with `error`
    const char* error;
  };
  // Error positions are 1-based columns of the failing operator. In "{{ 'a' + s + 1 }}", `'a' + s`
  // gives "ab", and the second `+` at column 12 fails on "ab" + 1. In the `~` cases, `+` binds
  // first, so `big + big` (10,000,000 bytes) fails before `'a' ~` applies.
  const Case cases[] = {
      {"{{ 'a' + s + 'c' }}", "abc", nullptr},
      {"{{ '<' + m.role + '>' + m.content|trim + '</' ~ m.role ~ '>' }}", "<user>hi</user>",
       nullptr},
      {"{{ (1 + 2) ~ 'x' + 'y' }}|{{ 1 + 2 + 3 }}|{{ xs + [3] + [] }}", "3xy|6|[1, 2, 3]", nullptr},
      {"{{ 1 ~ 2.5 ~ none ~ true ~ missing ~ xs }}", "12.5NoneTrue[1, 2]", nullptr},
      {"{% set c = 'a' + s %}{% set d = {'k': c + s} %}{{ c ~ d.k ~ (c + s) }}", "ababbabb",
       nullptr},
      {"{% set n = 2 %}{{ n + 1.5 + n }}", "5.5", nullptr},
      {"{{ 'a' + s + 1 }}", nullptr,
       "can only concatenate str (not another type) to str at row 1, column 12:\n{{ 'a' + s + 1 "
       "}}\n"
       "           ^"},
      {"{{ 'a' + missing + s }}", nullptr,
       "Undefined value used in '+': an undefined variable or member. at row 1, column 8:\n"
       "{{ 'a' + missing + s }}\n       ^"},
      {"{{ 1 + 2 + s }}", nullptr,
       "can only concatenate str (not another type) to str at row 1, column 10:\n{{ 1 + 2 + s }}\n"
       "         ^"},
      {"{{ 'x' ~ (1 + none) }}", nullptr,
       "unsupported operand type(s) for +: 'int' and 'NoneType' at row 1, column 13:\n"
       "{{ 'x' ~ (1 + none) }}\n            ^"},
      {"{% set big = 'x' * 5000000 %}{{ 'a' ~ big + big }}", nullptr,
       "String too long: a template may build at most 8388608 bytes. at row 1, column 43:\n set "
       "big = 'x' * 5000000 %}{{ 'a' ~ big + big }}\n                                        ^"},
      {"{% set big = 'x' * 5000000 %}{% set c = s + big + big %}", nullptr,
       "String too long: a template may build at most 8388608 bytes. at row 1, column 49:\nig = "
       "'x' * 5000000 %}{% set c = s + big + big %}\n                                        ^"},
  };
  // Shared by every case. `m.content` has surrounding whitespace so that `trim` visibly changes
  // it.
  const ordered_json variables = {{"s", "b"},
                                  {"xs", ordered_json::array({1, 2})},
                                  {"m", {{"role", "user"}, {"content", "  hi\n"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case compiles its own template and renders with the same variables.
    absl::StatusOr<std::string> text = Compile(c.text)->Build(variables);
    if (c.output != nullptr) {
      EXPECT_EQ(text.value_or("<failed>"), c.output) << text.status();
    } else {
      // The streamed `*text` is evaluated only when the assertion fails, that is, when the render
      // succeeded and has a value.
      ASSERT_FALSE(text.ok()) << *text;
      EXPECT_EQ(std::string(text.status().message()), c.error);
    }
  }
}

TEST(JinjaCompilerTest, TrimKeepsPythonResults) {
  auto compiler = Compile(
      "[{{ a|trim }}][{{ b|trim }}][{{ c|trim }}][{{ d|trim('xy') }}][{{ 5|trim }}][{{ e|trim }}]");
  // `\x1f` counts as whitespace for `trim`, as in Python's `strip`. `trim('xy')` removes x and y
  // from both ends, so "xyxinnerxy" becomes "inner". The integer 5 is turned into text.
  ordered_json variables = {
      {"a", " \t\npadded \x1f"}, {"b", "bare"}, {"c", " \n "}, {"d", "xyxinnerxy"}, {"e", ""}};
  EXPECT_EQ(*compiler->Build(variables), "[padded][bare][][inner][5][]");
}

// Host-supplied templates must not crash the process or exhaust memory, stack or time.
TEST(JinjaCompilerTest, HostileTemplatesFailWithInternal) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"huge range", "{% for i in range(1000000000) %}{% endfor %}", "Range too big"},
      {"huge string repetition", "{{ 'x' * 1000000000 }}", "String too long"},
      {"repetition on the left", "{{ 1000000000 * 'x' }}", "String too long"},
      {"string doubling",
       "{% set ns = namespace(s='xx') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% "
       "endfor %}",
       "String too long"},
      {"list doubling",
       "{% set ns = namespace(l=[1]) %}{% for i in range(64) %}{% set ns.l = ns.l + ns.l %}{% "
       "endfor %}",
       "List too long"},
      {"replace growth", "{{ ('a' * 1000000)|replace('', 'xxxxxxxxxx') }}", "String too long"},
      {"replace method growth", "{{ ('a' * 1000000).replace('a', 'xxxxxxxxxx') }}",
       "String too long"},
      {"format width", "{{ '%999999999s'|format('x') }}", "format width or precision above"},
      {"indent width", "{{ 'a\nb'|indent(1000000000) }}", "indent width above"},
      {"infinite recursion", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}",
       "nested too deeply"},
      {"too many steps",
       "{% for i in range(100000) %}{% for j in range(100) %}{% endfor %}{% endfor %}",
       "exceeded 2000000 steps"},
      {"huge output", "{% for i in range(100000) %}{{ 'x' * 100 }}{% endfor %}",
       "Rendered text too long"},
      {"integer division by zero", "{{ 1 // 0 }}", "integer division or modulo by zero"},
      {"modulo by zero", "{{ 1 % 0 }}", "integer division or modulo by zero"},
      {"true division by zero", "{{ 1 / 0 }}", "division by zero"},
      {"float modulo by zero", "{{ 1.5 % 0.0 }}", "float modulo"},
      {"minimum divided by -1", "{{ (-9223372036854775807 - 1) // -1 }}", "integer overflow"},
      {"addition overflow", "{{ 9223372036854775807 + 1 }}", "integer overflow"},
      {"big int arithmetic", "{{ -(-9223372036854775807 - 1) - 1 }}", "beyond 64 bits"},
      {"power overflow", "{{ 2 ** 64 }}", "integer overflow"},
      {"float infinity to int", "{{ (1e308 * 10)|int }}", "cannot convert float infinity"},
      {"list holding itself", "{% set l = [] %}{{ l.append(l) }}{{ l }}", "inside itself"},
      {"list holding itself through another",
       "{% set a = [] %}{% set b = [a] %}{{ a.append(b) }}{{ a }}", "inside itself"},
      {"namespace holding itself", "{% set ns = namespace() %}{% set ns.x = ns %}{{ ns }}",
       "inside itself"},
      {"namespace member wrapped deeply",
       "{% set ns = namespace(x=1) %}{% for i in range(100000) %}{% set ns.x = {'a': ns.x} %}"
       "{% endfor %}{{ ns.x }}",
       "nested more than 256 levels"},
      {"list wrapped deeply",
       "{% set ns = namespace(x=1) %}{% for i in range(100000) %}{% set ns.x = [ns.x] %}"
       "{% endfor %}{{ ns.x == ns.x }}",
       "nested more than 256 levels"},
      {"many copies of a large string", "{{ ([s] * 300)|length }}", "bytes of values"},
  };
  // One megabyte: 300 copies of it pass the bound on all the bytes a render builds.
  const ordered_json variables = {{"s", std::string(1 << 20, 'x')}};
  // Each case gets a fresh compiler, so no limit state carries over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto compiler = Compile(c.text);
    ASSERT_NE(compiler, nullptr);
    // Only the repetition case reads `s`; the others render with an empty object.
    const bool uses_s = c.text.find("[s]") != std::string::npos;
    absl::StatusOr<std::string> result =
        compiler->Build(uses_s ? variables : ordered_json::object());
    // Every hostile case must fail as `Internal`; only a substring of the message is checked.
    ASSERT_EQ(result.status().code(), absl::StatusCode::kInternal) << result.status();
    EXPECT_THAT(std::string(result.status().message()), HasSubstr(c.message));
  }
}

TEST(JinjaCompilerTest, HostileInputsFailBeforeRendering) {
  // 1000 nested parentheses are refused at `Create`.
  std::string deep = "{{ " + std::string(1000, '(') + "1" + std::string(1000, ')') + " }}";
  EXPECT_EQ(JinjaCompiler::Create(deep).status().code(), absl::StatusCode::kInternal);

  // 1000 arrays around 1 put the innermost value at depth 1001 under `v`. `Build`'s depth check
  // rejects it as `InvalidArgument` before any rendering.
  ordered_json nested = 1;
  for (int i = 0; i < 1000; ++i) nested = ordered_json::array({nested});
  auto compiler = Compile("{{ v }}");
  EXPECT_EQ(compiler->Build({{"v", nested}}).status().code(), absl::StatusCode::kInvalidArgument);
}

// What used to overflow the stack or take quadratic time at `Create` is refused or compiled in
// linear time; failures of deep expressions carry a bounded error text.
TEST(JinjaCompilerTest, CompilesLargeTemplatesAndRefusesDeepExpressions) {
  // 20000 member accesses exceed the 500-operator limit and are refused at `Create`.
  std::string chain = "{{ d";
  for (int i = 0; i < 20000; ++i) chain += ".a";
  chain += " }}";
  absl::Status chain_status = JinjaCompiler::Create(chain).status();
  EXPECT_EQ(chain_status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(chain_status.message()), HasSubstr("more than 500 operators"));
  // 20000 prefix `not`s are refused at `Create` as well.
  std::string negations = "{{ ";
  for (int i = 0; i < 20000; ++i) negations += "not ";
  EXPECT_EQ(JinjaCompiler::Create(negations + "x }}").status().code(), absl::StatusCode::kInternal);

  // An ordinary 100 KB prompt with 2,000 variables, and 30 KB of tiny expressions.
  std::string prompt;
  while (prompt.size() < 100000) prompt += "Some persona text that goes on. {{ name }}\n";
  // About 2,300 repeats of a 44-byte line reach 100 KB and compile normally.
  auto compiler = Compile(prompt);
  ASSERT_NE(compiler, nullptr);
  EXPECT_THAT(*compiler->Build({{"name", "Ada"}}), HasSubstr("goes on. Ada\n"));
  std::string tiny;
  while (tiny.size() < 30000) tiny += "x{{1}}";
  ASSERT_NE(Compile(tiny), nullptr);

  // An undefined variable at the bottom of a deep member chain.
  std::string deep = "{{ missing";
  // 400 accesses stay under the 500-operator limit, so this compiles. The render fails on the
  // undefined root, and the test bounds the error text below 4 times the template size.
  for (int i = 0; i < 400; ++i) deep += ".a";
  deep += " }}";
  auto deep_compiler = Compile(deep);
  ASSERT_NE(deep_compiler, nullptr);
  absl::Status deep_status = deep_compiler->Build(ordered_json::object()).status();
  EXPECT_EQ(deep_status.code(), absl::StatusCode::kInternal);
  EXPECT_LT(deep_status.message().size(), 4 * deep.size());
}

TEST(JinjaCompilerTest, StringOperationsWorkOnBytes) {
  // Two megabytes: one engine value per character would take hundreds of megabytes and seconds.
  auto compiler = Compile(
      "{{ s|length }} {{ s[0:3] }} {{ s[-2:] }} {{ s|first }} {{ s|last }} {{ (s|reverse)[0:2] }} "
      "{{ s[1:2097140]|length }} {{ s[::1048576] }}");
  // The layout is 'h', 'é' (2 bytes), 2097146 'x', 'y', 'ö' (2 bytes), 2097152 bytes in all.
  // `length` counts characters, so it gives 2097150. The step slice takes characters 0 and
  // 1048576, 'h' and 'x'.
  std::string s = "h\xc3\xa9" + std::string((2 << 20) - 6, 'x') + "y\xc3\xb6";
  EXPECT_EQ(*compiler->Build({{"s", s}}),
            "2097150 h\xc3\xa9x y\xc3\xb6 h \xc3\xb6 \xc3\xb6y 2097139 hx");
}

TEST(JinjaCompilerTest, SlicesNeverReadOutOfRange) {
  auto compiler =
      Compile("[{{ s[10::2] }}][{{ s[-10::3] }}][{{ s[10:0:-1] }}][{{ xs[-100:100] }}]");
  // On "abc", `[10::2]` starts past the end and gives nothing, and `[-10::3]` clamps the start to
  // 0 and gives "a". `[10:0:-1]` clamps the start to the last character and gives "cb", and
  // `[-100:100]` gives the whole list.
  EXPECT_EQ(*compiler->Build({{"s", "abc"}, {"xs", {1, 2}}}), "[][a][cb][[1, 2]]");
}

TEST(JinjaCompilerTest, RecursionWithinTheLimitWorks) {
  auto compiler = Compile(
      "{% macro down(n) %}{% if n > 0 %}{{ down(n - 1) }}{% else %}done{% endif %}{% endmacro %}"
      "{{ down(depth) }}");
  // Depth 20 stays well inside the nesting limit that stops the unbounded recursion case.
  EXPECT_EQ(*compiler->Build({{"depth", 20}}), "done");
}

}  // namespace
}  // namespace velkara::library

namespace velkara::library {
namespace {

// Inputs that once overflowed the stack, took quadratic time or were refused for text outside any
// tag: each compiles (and renders what Python renders) or is refused with a short message.
TEST(JinjaCompilerTest, HostileInputsCompileOrAreRefusedWithAShortMessage) {
  constexpr size_t kMegabyte = 1 << 20;
  auto nested = [](const std::string& open, const std::string& close, int levels) {
    std::string text = "{{ ";
    for (int i = 0; i < levels; ++i) text += open;
    text += "1";
    for (int i = 0; i < levels; ++i) text += close;
    return text + " }}";
  };
  struct Case {
    std::string name;
    std::string text;
    // Empty: refused at `Create`.
    std::optional<std::string> rendered;
  };
  const std::string letters(kMegabyte, 'x');
  // `kMegabyte / 3` is 349525, so this is 1048575 bytes of "ab-".
  std::string hyphenated;
  for (size_t i = 0; i < kMegabyte / 3; ++i) hyphenated += "ab-";
  // Cases with a value must compile and render exactly that value with no variables. Cases with
  // `nullopt` must be refused at `Create` with a message shorter than 400 bytes. The parentheses
  // case works because text outside tags is output as it stands.
  const std::vector<Case> cases = {
      {"comment", "{# " + letters + " #}ok", "ok"},
      {"identifier", "[{{ " + letters + " }}]", "[]"},
      {"string_literal", "{{ '" + letters + "'|length }}", std::to_string(kMegabyte)},
      {"whitespace_in_statement", "{%" + std::string(kMegabyte, ' ') + "if true %}y{% endif %}",
       "y"},
      {"whitespace_in_output", "{{" + std::string(kMegabyte, '\n') + "1 }}", "1"},
      {"raw_text", "{% raw %}" + letters + "{% endraw %}", letters},
      {"unmatched_parentheses_in_text", std::string(129, '(') + "{{ 1 }}",
       std::string(129, '(') + "1"},
      // Items of a literal are not operators: a long list is not refused.
      {"long_list",
       "{{ [" +
           [] {
             std::string items = "0";
             for (int i = 1; i < 100000; ++i) items += ", " + std::to_string(i % 10);
             return items;
           }() +
           "]|length }}",
       "100000"},
      // Wrapping scans each character a bounded number of times, hyphens and dashes included.
      {"wordwrap_of_hyphens", "{{ '" + std::string(kMegabyte, '-') + "'|wordwrap(10)|length }}",
       "1153433"},
      {"wordwrap_of_hyphenated_words", "{{ '" + hyphenated + "'|wordwrap(7)|length }}", "1223337"},
      {"wordwrap_of_a_dash_run", "{{ 'a" + std::string(kMegabyte, '-') + "b'|wordwrap(7)|length }}",
       "1198374"},
      {"unterminated_comment", "{# " + letters, std::nullopt},
      // Integers have as many digits as Python converts to text, whatever the base.
      {"integer_literal", "{{ " + std::string(kMegabyte, '9') + " }}", std::nullopt},
      {"hexadecimal_literal", "{{ 0x" + std::string(kMegabyte, 'f') + " }}", std::nullopt},
      {"unterminated_string", "{{ '" + letters + " }}", std::nullopt},
      {"unterminated_raw", "{% raw %}" + letters, std::nullopt},
      {"parentheses", nested("(", ")", 10000), std::nullopt},
      {"lists", nested("[", "]", 10000), std::nullopt},
      {"sets_of_braces", nested("{", "}", 10000), std::nullopt},
      {"dicts", nested("{'a': ", "}", 10000), std::nullopt},
      {"blocks",
       [] {
         std::string text;
         for (int i = 0; i < 10000; ++i) text += "{% if true %}";
         return text;
       }(),
       std::nullopt},
      {"negations",
       "{{ " +
           [] {
             std::string text;
             for (int i = 0; i < 10000; ++i) text += "not ";
             return text;
           }() +
           "x }}",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::unique_ptr<JinjaCompiler>> compiler = JinjaCompiler::Create(c.text);
    // A refusal must be `Internal` and short; `continue` skips rendering for these cases.
    if (!c.rendered.has_value()) {
      ASSERT_EQ(compiler.status().code(), absl::StatusCode::kInternal);
      EXPECT_LT(compiler.status().message().size(), 400u) << compiler.status().message();
      continue;
    }
    // Failure output is cut to 400 bytes because templates and messages can be megabytes long.
    ASSERT_TRUE(compiler.ok()) << compiler.status().message().substr(0, 400);
    // An empty object leaves every variable undefined, which is why the identifier case renders
    // "[]".
    absl::StatusOr<std::string> text = (*compiler)->Build(ordered_json::object());
    ASSERT_TRUE(text.ok()) << text.status().message().substr(0, 400);
    EXPECT_EQ(*text, *c.rendered);
  }
}

}  // namespace
}  // namespace velkara::library

// One compiler rendering on many threads at once (also run under ThreadSanitizer).

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "library/common/text/prompts/jinja_compiler.h"

namespace velkara::library {
namespace {

using nlohmann::ordered_json;

TEST(JinjaCompilerTest, BuildsConcurrentlyFromOneCompiler) {
  // Uses namespace assignment, macros, `caller`, `loop.changed` and a filter block, all of which
  // keep state during a render that must not leak between threads.
  auto created = JinjaCompiler::Create(
      "{% set ns = namespace(total=0) %}{% for x in xs %}{% set ns.total = ns.total + x %}{% "
      "endfor %}"
      "{% macro tag(v) %}<{{ v }}>{% endmacro %}{{ name|upper }}:{{ ns.total }}{{ tag(name) }}{{ "
      "xs|sort|join(',') }}"
      "{% macro wrap() %}[{{ caller() }}]{% endmacro %}{% call wrap() %}{% for x in xs %}"
      "{% if loop.changed(x > 0) %}+{% endif %}{% endfor %}{% endcall %}"
      "{% filter upper %}{{ name }}{% endfilter %}");
  ASSERT_TRUE(created.ok()) << created.status();
  JinjaCompiler* compiler = created->get();
  constexpr int kThreads = 8;
  constexpr int kRendersPerThread = 200;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRendersPerThread; ++i) {
        std::string name = "n" + std::to_string(t);
        // With `xs = [i, t, 1]`, `ns.total` is expected to be `i + t + 1`; for example t=2, i=5
        // gives 8.
        ordered_json variables = {{"name", name}, {"xs", {i, t, 1}}};
        std::vector<int> sorted = {i, t, 1};
        std::sort(sorted.begin(), sorted.end());
        std::string expected = "N" + std::to_string(t) + ":" + std::to_string(i + t + 1) + "<" +
                               name + ">" + std::to_string(sorted[0]) + "," +
                               std::to_string(sorted[1]) + "," + std::to_string(sorted[2]);
        // `loop.changed` keeps its state per render: '+' at the first item and at each change.
        const bool positive[] = {i > 0, t > 0, true};
        expected += "[";
        for (int k = 0; k < 3; ++k) {
          // Take t=0, i=5: positive is {true, false, true}, so '+' is added at k=0 and at both
          // changes, giving "+++". Take t=0, i=0: {false, false, true} gives '+' at k=0 and k=2,
          // "++".
          if (k == 0 || positive[k] != positive[k - 1]) expected += "+";
        }
        expected += "]N" + std::to_string(t);
        absl::StatusOr<std::string> result = compiler->Build(variables);
        // Each thread writes only its own `failures[t]` slot, so no locking is needed.
        if (!result.ok() || *result != expected) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Read only after every thread has joined.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace velkara::library

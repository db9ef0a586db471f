// Entity scan throughput with 1,000 and 10,000 surface forms: `ExtractEntities` against the
// plainest loop that collects the same matches: RE2 over the alternation of every form without
// groups, and a hash table from the lower-cased form to its rule (enough for this dictionary, which
// is ASCII). `BM_Create` shows the compile time of the dictionary.
#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "benchmark/benchmark.h"
#include "library/primitives/entity_recognition/regex_ner.h"
#include "re2/re2.h"

namespace {

// Text length per dictionary size.
std::size_t TextBytes(std::size_t forms) { return forms > 1000 ? 64 << 10 : 256 << 10; }

using velkara::DictionaryRule;
using velkara::Entity;
using velkara::EntityMatch;

// A made-up word for a number: distinct numbers give distinct words.
std::string Word(std::size_t n) {
  static const char* kSyllables[] = {"ka", "lo", "mi", "ru", "te", "sa", "no", "vi",
                                     "de", "po", "gu", "ze", "ba", "fi", "ho", "ny"};
  std::string word;
  do {
    word += kSyllables[n % 16];
    n /= 16;
  } while (n > 0);
  return word + "x";
}

// `forms` forms as rules of two forms each, spread over entities of 50 rules.
std::vector<Entity> Dictionary(std::size_t forms) {
  std::vector<Entity> entities;
  for (std::size_t i = 0; i < forms / 2; ++i) {
    if (i % 50 == 0) entities.push_back({absl::StrCat("entity", i / 50), {}});
    DictionaryRule rule;
    rule.name = absl::StrCat("rule", i);
    rule.display_name = Word(2 * i);
    rule.synonyms = {Word(2 * i + 1) + " " + Word(i)};
    entities.back().rules.push_back(std::move(rule));
  }
  return entities;
}

// About `TextBytes(forms)` of words; one word in 20 is a display name of the dictionary.
const std::string& Text(std::size_t forms) {
  static std::string texts[2];
  std::string& text = texts[forms > 1000 ? 1 : 0];
  if (text.empty()) {
    std::mt19937 random(7);
    while (text.size() < TextBytes(forms)) {
      if (random() % 20 == 0) {
        text += Word(2 * (random() % (forms / 2)));
      } else {
        text += Word(forms * 4 + random() % 5000);
      }
      text += random() % 12 == 0 ? ". " : " ";
    }
  }
  return text;
}

std::unique_ptr<velkara::library::RegexNER> Make(std::size_t forms) {
  auto ner = velkara::library::RegexNER::Create(Dictionary(forms));
  return ner.ok() ? *std::move(ner) : nullptr;
}

void BM_Create(benchmark::State& state) {
  const std::vector<Entity> entities = Dictionary(state.range(0));
  for (auto _ : state) {
    auto ner = velkara::library::RegexNER::Create(entities);
    if (!ner.ok()) {
      state.SkipWithError(std::string(ner.status().message()).c_str());
      return;
    }
    benchmark::DoNotOptimize(ner);
  }
}

void BM_ExtractEntities(benchmark::State& state) {
  auto ner = Make(state.range(0));
  if (ner == nullptr) return state.SkipWithError("refused");
  const std::string& text = Text(state.range(0));
  // RE2 builds the states of its DFA on first use.
  benchmark::DoNotOptimize(ner->ExtractEntities(text));
  std::size_t found = 0;
  for (auto _ : state) {
    auto matches = ner->ExtractEntities(text);
    found = matches->size();
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = found;
  state.SetBytesProcessed(state.iterations() * text.size());
}

// The same scan written directly: one search for the span of each match, and the rule of the
// span's text from a table (the first rule that lists the form, as at one position the earlier rule
// wins). The expression is the library's alternation of every form, in the same order.
void BM_PlainRe2Loop(benchmark::State& state) {
  const std::vector<Entity> entities = Dictionary(state.range(0));
  std::vector<std::string> alternatives;
  absl::flat_hash_map<std::string, EntityMatch> rule_of_form;
  for (const Entity& entity : entities) {
    for (const DictionaryRule& rule : entity.rules) {
      for (const std::string& form : velkara::library::GetUniqueNames(rule)) {
        alternatives.push_back(absl::StrCat("\\b", RE2::QuoteMeta(form), "(?:s|es)?\\b"));
        rule_of_form.try_emplace(form, EntityMatch{entity.name, rule.name, ""});
      }
    }
  }
  // With the library's memory budget: within RE2's default one the DFA gives up on this expression.
  const std::string pattern = absl::StrCat("(?i)", absl::StrJoin(alternatives, "|"));
  RE2::Options options(RE2::Quiet);
  options.set_max_mem(velkara::library::ExpressionMemoryBudget(pattern.size()));
  const RE2 regex(pattern, options);
  if (!regex.ok()) return state.SkipWithError("refused");
  const std::string& text = Text(state.range(0));
  benchmark::DoNotOptimize(RE2::PartialMatch(text, regex));  // As for `ExtractEntities`.
  std::size_t found = 0;
  for (auto _ : state) {
    std::vector<EntityMatch> matches;
    re2::StringPiece span;
    std::size_t position = 0;
    while (regex.Match(text, position, text.size(), RE2::UNANCHORED, &span, 1)) {
      const std::string lower = absl::AsciiStrToLower(absl::string_view(span.data(), span.size()));
      auto rule = rule_of_form.find(lower);
      for (std::size_t plural = 1; rule == rule_of_form.end() && plural <= 2; ++plural) {
        rule = rule_of_form.find(absl::string_view(lower).substr(0, lower.size() - plural));
      }
      EntityMatch match = rule->second;
      match.text = std::string(span.data(), span.size());
      matches.push_back(std::move(match));
      position = span.data() - text.data() + span.size();
    }
    found = matches.size();
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = found;
  state.SetBytesProcessed(state.iterations() * text.size());
}

BENCHMARK(BM_Create)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractEntities)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRe2Loop)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

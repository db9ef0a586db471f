// Entity scan throughput with 1,000 and 10,000 surface forms: `ExtractEntities` against a plain RE2
// loop over the same compiled expression that collects the same matches. `BM_Create` shows the
// compile time of the dictionary.
//
// With dictionaries this large, RE2's default memory budget is too small for its DFA, and each
// search falls back to the NFA over the rest of the text: the scan runs at kilobytes per second.
// The texts are therefore `TextBytes` long instead of the megabyte a faster scan would take.
#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "library/primitives/entity_recognition/regex_ner.h"
#include "re2/re2.h"

namespace {

// Text length per dictionary size.
std::size_t TextBytes(std::size_t forms) { return forms > 1000 ? 2 << 10 : 16 << 10; }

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
  std::size_t found = 0;
  for (auto _ : state) {
    auto matches = ner->ExtractEntities(text);
    found = matches->size();
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = found;
  state.SetBytesProcessed(state.iterations() * text.size());
}

// The same scan written directly against RE2, with the group table built once outside the loop.
void BM_PlainRe2Loop(benchmark::State& state) {
  auto ner = Make(state.range(0));
  if (ner == nullptr) return state.SkipWithError("refused");
  const RE2 regex(ner->pattern(), RE2::Quiet);  // The options `RegexNER` uses.
  const int groups = regex.NumberOfCapturingGroups();
  std::vector<EntityMatch> table(groups + 1);
  for (const auto& [name, index] : regex.NamedCapturingGroups()) {
    table[index] = {name.substr(0, name.find("__")), name.substr(name.find("__") + 2), ""};
  }
  const std::string& text = Text(state.range(0));
  std::vector<re2::StringPiece> captured(groups + 1);
  std::size_t found = 0;
  for (auto _ : state) {
    std::vector<EntityMatch> matches;
    std::size_t position = 0;
    while (regex.Match(text, position, text.size(), RE2::UNANCHORED, captured.data(), groups + 1)) {
      for (int i = 1; i <= groups; ++i) {
        if (captured[i].empty()) continue;
        EntityMatch match = table[i];
        match.text = std::string(captured[i].data(), captured[i].size());
        matches.push_back(std::move(match));
        break;
      }
      position = captured[0].data() - text.data() + captured[0].size();
      if (captured[0].empty()) ++position;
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

// `MapToJson` and `MapFromJson` over a belief state of 1,000 entries (numbers, strings, booleans
// and small objects with lists), against protobuf's own JSON printer and parser plus an nlohmann
// parse or print doing the same conversion. Both sides run in turn within each iteration; the
// counters "ours_us" and "baseline_us" are their mean times and "speedup" is baseline / ours (the
// target is at least 1).
#include <chrono>
#include <string>

#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "google/protobuf/struct.pb.h"
#include "google/protobuf/util/json_util.h"
#include "library/internal/orvak/value_json_conversion.h"

namespace {

using ::velkara::library::MapFromJson;
using ::velkara::library::MapToJson;
using ::velkara::library::ValueMap;
using Clock = std::chrono::steady_clock;

nlohmann::json BeliefJson() {
  nlohmann::json values = nlohmann::json::object();
  for (int i = 0; i < 1000; ++i) {
    const std::string key = absl::StrCat("key_", i);
    switch (i % 4) {
      case 0:
        values[key] = i * 1.5;
        break;
      case 1:
        values[key] = absl::StrCat("value number ", i);
        break;
      case 2:
        values[key] = i % 3 == 0;
        break;
      default:
        values[key] = {{"count", i}, {"tags", {"red", "green"}}, {"name", "entity"}};
    }
  }
  return values;
}

void Report(benchmark::State& state, Clock::duration ours, Clock::duration baseline) {
  const double iterations = static_cast<double>(state.iterations());
  const double ours_us = std::chrono::duration<double, std::micro>(ours).count() / iterations;
  const double baseline_us =
      std::chrono::duration<double, std::micro>(baseline).count() / iterations;
  state.counters["ours_us"] = ours_us;
  state.counters["baseline_us"] = baseline_us;
  state.counters["speedup"] = baseline_us / ours_us;
}

void BM_MapToJson(benchmark::State& state) {
  google::protobuf::Struct belief;
  if (!MapFromJson(BeliefJson(), belief.mutable_fields()).ok()) state.SkipWithError("fill");
  Clock::duration ours{0};
  Clock::duration baseline{0};
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    absl::StatusOr<nlohmann::json> json = MapToJson(belief.fields());
    benchmark::DoNotOptimize(json);
    const Clock::time_point middle = Clock::now();
    std::string text;
    (void)google::protobuf::util::MessageToJsonString(belief, &text);
    nlohmann::json parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed);
    const Clock::time_point end = Clock::now();
    ours += middle - start;
    baseline += end - middle;
    if (parsed.size() != json->size()) state.SkipWithError("The two sides disagree.");
  }
  Report(state, ours, baseline);
}
BENCHMARK(BM_MapToJson)->Unit(benchmark::kMicrosecond);

void BM_MapFromJson(benchmark::State& state) {
  const nlohmann::json belief = BeliefJson();
  Clock::duration ours{0};
  Clock::duration baseline{0};
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    ValueMap map;
    absl::Status status = MapFromJson(belief, &map);
    benchmark::DoNotOptimize(map);
    const Clock::time_point middle = Clock::now();
    google::protobuf::Struct parsed;
    (void)google::protobuf::util::JsonStringToMessage(belief.dump(), &parsed);
    benchmark::DoNotOptimize(parsed);
    const Clock::time_point end = Clock::now();
    ours += middle - start;
    baseline += end - middle;
    if (!status.ok() || parsed.fields_size() != static_cast<int>(map.size())) {
      state.SkipWithError("The two sides disagree.");
    }
  }
  Report(state, ours, baseline);
}
BENCHMARK(BM_MapFromJson)->Unit(benchmark::kMicrosecond);

}  // namespace

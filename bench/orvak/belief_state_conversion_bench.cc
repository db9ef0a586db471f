// `MapToJson` and `MapFromJson` over a belief state of 1,000 entries (numbers, strings, booleans
// and small objects with lists), against protobuf's own JSON printer and parser plus an nlohmann
// parse or print doing the same conversion. Both sides run in turn within each iteration; the
// counters "ours_us" and "baseline_us" are their mean times and "speedup" is baseline / ours (the
// target is at least 1).
#include <string>

#include "absl/strings/str_cat.h"
#include "bench/orvak/side_by_side.h"
#include "benchmark/benchmark.h"
#include "google/protobuf/struct.pb.h"
#include "google/protobuf/util/json_util.h"
#include "library/internal/orvak/value_json_conversion.h"

namespace {

using ::velkara::library::MapFromJson;
using ::velkara::library::MapToJson;
using ::velkara::library::ValueMap;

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

void BM_MapToJson(benchmark::State& state) {
  google::protobuf::Struct belief;
  if (!MapFromJson(BeliefJson(), belief.mutable_fields()).ok()) state.SkipWithError("fill");
  velkara::bench::SideBySide timing;
  for (auto _ : state) {
    timing.StartOurs();
    absl::StatusOr<nlohmann::json> json = MapToJson(belief.fields());
    benchmark::DoNotOptimize(json);
    timing.StartBaseline();
    std::string text;
    (void)google::protobuf::util::MessageToJsonString(belief, &text);
    nlohmann::json parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed);
    timing.Stop();
    if (parsed.size() != json->size()) state.SkipWithError("The two sides disagree.");
  }
  timing.Report(state, "speedup", /*inverse=*/true);
}
BENCHMARK(BM_MapToJson)->Unit(benchmark::kMicrosecond);

void BM_MapFromJson(benchmark::State& state) {
  const nlohmann::json belief = BeliefJson();
  velkara::bench::SideBySide timing;
  for (auto _ : state) {
    timing.StartOurs();
    ValueMap map;
    absl::Status status = MapFromJson(belief, &map);
    benchmark::DoNotOptimize(map);
    timing.StartBaseline();
    google::protobuf::Struct parsed;
    (void)google::protobuf::util::JsonStringToMessage(belief.dump(), &parsed);
    benchmark::DoNotOptimize(parsed);
    timing.Stop();
    if (!status.ok() || parsed.fields_size() != static_cast<int>(map.size())) {
      state.SkipWithError("The two sides disagree.");
    }
  }
  timing.Report(state, "speedup", /*inverse=*/true);
}
BENCHMARK(BM_MapFromJson)->Unit(benchmark::kMicrosecond);

}  // namespace

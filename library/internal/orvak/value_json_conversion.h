#ifndef VELKARA_LIBRARY_INTERNAL_ORVAK_VALUE_JSON_CONVERSION_H_
#define VELKARA_LIBRARY_INTERNAL_ORVAK_VALUE_JSON_CONVERSION_H_

// Conversions between protobuf's dynamic values (`google.protobuf.Value` and string-keyed maps of
// them) and JSON values, as the goal state machine's belief state travels in both forms.
//
// Empty structs, lists and maps become JSON null. A whole number inside the signed 64-bit range
// becomes a JSON integer, every other number a JSON float. Values nested deeper than
// `kMaxValueNestingDepth` structs, lists, objects and arrays are refused, so that a belief state
// from a host or a model answer cannot exhaust the stack.
//
// Example:
//   absl::StatusOr<nlohmann::json> json = MapToJson(belief_state.values());
//   google::protobuf::Map<std::string, google::protobuf::Value> values;
//   absl::Status status = MapFromJson(*json, &values);
//
// Thread-safety: the functions are re-entrant and keep no state.

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "google/protobuf/map.h"
#include "google/protobuf/struct.pb.h"
#include "library/common/json_nesting.h"
#include "nlohmann/json.hpp"

namespace velkara::library {

// The most containers (structs, lists, maps, objects, arrays) that may enclose one another in a
// converted value; a map counts as one level. The limit of all JSON crossing a boundary, so that a
// belief state that converts also renders in the goals' template expressions.
inline constexpr int kMaxValueNestingDepth = kMaxJsonNestingDepth;

using ValueMap = google::protobuf::Map<std::string, google::protobuf::Value>;

// The JSON form of `value`. A value with no kind set, or nested too deeply, is `InvalidArgument`;
// on failure nothing is returned but the status.
absl::StatusOr<nlohmann::json> ValueToJson(const google::protobuf::Value& value);

// The JSON object of the map's entries, null for an empty map; fails as `ValueToJson`.
absl::StatusOr<nlohmann::json> MapToJson(const ValueMap& map);

// Writes `json` into `*value`. An object merges into a struct that `*value` already holds and an
// array appends to a list it already holds; any other kind replaces what it held. Binary and
// discarded JSON values, and values nested too deeply, are `InvalidArgument`; what was written
// before the failure stays in `*value`.
absl::Status ValueFromJson(const nlohmann::json& json, google::protobuf::Value* value);

// Adds the items of `json` to `*map`: an object's members, an array's elements under the keys "0",
// "1", ..., any other non-null value under the empty key. An entry already in the map keeps its
// value. Fails as `ValueFromJson`; the entries added before the failure stay.
absl::Status MapFromJson(const nlohmann::json& json, ValueMap* map);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_INTERNAL_ORVAK_VALUE_JSON_CONVERSION_H_

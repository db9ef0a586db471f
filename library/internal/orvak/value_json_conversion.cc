/*
 * Converts between protobuf dynamic values and nlohmann JSON in both directions by recursive
 * descent. A depth argument counts the containers that enclose the value being converted. ToJson
 * and FieldsToJson call each other for lists and structs, and FromJson recurses on itself. The
 * four public functions only choose the starting depth: 0 for a lone value and 1 for a map, which
 * counts as its own level. Each container case checks its depth before descending, so recursion
 * stops one level past kMaxValueNestingDepth however deep the input is. On any failure the
 * recursion unwinds at once and returns the first failing status.
 */
#include "library/internal/orvak/value_json_conversion.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"

namespace velkara::library {
namespace {

using ::google::protobuf::Value;

// 2^63, exactly representable as a double.
constexpr double kTwoToThe63 = 9223372036854775808.0;

// Shared by every container check, so each depth failure carries the same message.
absl::Status TooDeep() {
  return absl::InvalidArgumentError(
      absl::StrCat("Value nesting exceeds the maximum depth of ", kMaxValueNestingDepth, "."));
}

absl::StatusOr<nlohmann::json> ToJson(const Value& value, int depth);

// Converts the entries of a struct or map, which sits at nesting level `depth`.
absl::StatusOr<nlohmann::json> FieldsToJson(const ValueMap& fields, int depth) {
  // `depth` already counts this struct or map, because callers pass depth + 1 and MapToJson passes
  // 1. This matches the list case's depth + 1 test: with a limit of 256, a struct whose own depth
  // is 255 passes and one at 256 fails.
  if (depth > kMaxValueNestingDepth) return TooDeep();
  // An empty struct or map yields null rather than {}, so an empty object does not survive a round
  // trip.
  if (fields.empty()) return nullptr;
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, field] : fields) {
    // Fields stay at `depth`, because they sit inside this container and `depth` already counts
    // it.
    absl::StatusOr<nlohmann::json> converted = ToJson(field, depth);
    if (!converted.ok()) return converted.status();
    object[key] = *std::move(converted);
  }
  return object;
}

// `depth` counts the containers enclosing `value`.
absl::StatusOr<nlohmann::json> ToJson(const Value& value, int depth) {
  switch (value.kind_case()) {
    case Value::kNullValue:
      return nullptr;
    case Value::kNumberValue: {
      const double x = value.number_value();
      // Only whole numbers that int64 can hold become integers; the range test also keeps the
      // infinities (and NaN, which fails the floor test) floats.
      if (std::floor(x) == x && x >= -kTwoToThe63 && x < kTwoToThe63) {
        // The cast is exact here. -2^63 passes and becomes the lowest int64, while 2^63 is
        // excluded because it would overflow. For example, 42.0 becomes 42, -0.0 becomes 0, and
        // 42.5 stays a float.
        return static_cast<int64_t>(x);
      }
      return x;
    }
    case Value::kStringValue:
      return value.string_value();
    case Value::kBoolValue:
      return value.bool_value();
    case Value::kStructValue:
      return FieldsToJson(value.struct_value().fields(), depth + 1);
    case Value::kListValue: {
      if (depth + 1 > kMaxValueNestingDepth) return TooDeep();
      const auto& items = value.list_value().values();
      // As with structs, an empty list becomes null.
      if (items.empty()) return nullptr;
      nlohmann::json array = nlohmann::json::array();
      for (const Value& item : items) {
        // A failing item discards the whole array, so no partial JSON is returned.
        absl::StatusOr<nlohmann::json> converted = ToJson(item, depth + 1);
        if (!converted.ok()) return converted.status();
        array.push_back(*std::move(converted));
      }
      return array;
    }
    case Value::KIND_NOT_SET:
      break;
  }
  // Reached for a value with no kind set or a kind this switch does not name. The message carries
  // the numeric kind case, for example "Invalid value type: 0" for an unset value.
  return absl::InvalidArgumentError(
      absl::StrCat("Invalid value type: ", static_cast<int>(value.kind_case())));
}

absl::Status FromJson(const nlohmann::json& json, Value* value, int depth) {
  switch (json.type()) {
    case nlohmann::json::value_t::null:
      value->set_null_value(google::protobuf::NULL_VALUE);
      return absl::OkStatus();
    case nlohmann::json::value_t::boolean:
      value->set_bool_value(json.get<bool>());
      return absl::OkStatus();
    case nlohmann::json::value_t::number_integer:
      // A double holds integers exactly only up to 2^53, so larger ones are rounded; for example,
      // 9007199254740993 becomes 9007199254740992.
      value->set_number_value(static_cast<double>(json.get<int64_t>()));
      return absl::OkStatus();
    case nlohmann::json::value_t::number_unsigned:
      value->set_number_value(static_cast<double>(json.get<uint64_t>()));
      return absl::OkStatus();
    case nlohmann::json::value_t::number_float:
      value->set_number_value(json.get<double>());
      return absl::OkStatus();
    case nlohmann::json::value_t::string:
      value->set_string_value(json.get_ref<const std::string&>());
      return absl::OkStatus();
    case nlohmann::json::value_t::object: {
      if (depth + 1 > kMaxValueNestingDepth) return TooDeep();
      // mutable_struct_value keeps a struct the value already holds, and operator[] reuses an
      // existing key, so members merge into what was there.
      auto* fields = value->mutable_struct_value()->mutable_fields();
      for (const auto& [key, member] : json.items()) {
        absl::Status status = FromJson(member, &(*fields)[key], depth + 1);
        if (!status.ok()) return status;
      }
      return absl::OkStatus();
    }
    case nlohmann::json::value_t::array: {
      if (depth + 1 > kMaxValueNestingDepth) return TooDeep();
      auto* list = value->mutable_list_value();
      for (const nlohmann::json& element : json) {
        // The element is appended before it is converted, so an element that fails stays in the
        // list after the ones before it.
        absl::Status status = FromJson(element, list->add_values(), depth + 1);
        if (!status.ok()) return status;
      }
      return absl::OkStatus();
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      break;
  }
  // Binary and discarded values land here. The replace handler substitutes invalid UTF-8 instead
  // of throwing while the message is built.
  return absl::InvalidArgumentError(absl::StrCat(
      "Invalid value type: ", json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

}  // namespace

absl::StatusOr<nlohmann::json> ValueToJson(const Value& value) { return ToJson(value, 0); }

// Starts at 1 because the map itself is a container level.
absl::StatusOr<nlohmann::json> MapToJson(const ValueMap& map) { return FieldsToJson(map, 1); }

absl::Status ValueFromJson(const nlohmann::json& json, Value* value) {
  return FromJson(json, value, 0);
}

absl::Status MapFromJson(const nlohmann::json& json, ValueMap* map) {
  // The map itself is the first level.
  auto add = [map](const std::string& key, const nlohmann::json& item) -> absl::Status {
    Value value;
    // Each item converts into a local Value first, so a failing item adds nothing to the map.
    absl::Status status = FromJson(item, &value, 1);
    if (!status.ok()) return status;
    // An existing key keeps its value, but the item was still converted, so its conversion errors
    // still fail the call.
    if (map->find(key) == map->end()) (*map)[key] = std::move(value);
    return absl::OkStatus();
  };
  // Null adds no entries and succeeds.
  if (json.is_null()) return absl::OkStatus();
  if (json.is_object()) {
    for (const auto& [key, member] : json.items()) {
      absl::Status status = add(key, member);
      if (!status.ok()) return status;
    }
    return absl::OkStatus();
  }
  if (json.is_array()) {
    for (size_t i = 0; i < json.size(); ++i) {
      // Array elements are keyed by their index written as a decimal string.
      absl::Status status = add(std::to_string(i), json[i]);
      if (!status.ok()) return status;
    }
    return absl::OkStatus();
  }
  // Any other scalar goes under the empty key.
  return add("", json);
}

}  // namespace velkara::library
